# Helpers that keep every package's CMakeLists.txt short and alike.
#
#   km_library(NAME <target> SOURCES ... [DEPS ...] [PCH ...])
#       a static library for one package; include paths are rooted at the
#       checkout, so code includes "internal/config/config.h".
#   km_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [PCH ...])
#       a GoogleTest executable registered with CTest; without PCH it
#       shares one precompiled GoogleTest and GoogleMock with every other
#       test program, with PCH it precompiles those headers and the named
#       ones (a package's test fixture) for itself.
#   km_test(NAME <target> PLAIN SOURCES ... [DEPS ...])
#       the same compiled optimised and without sanitizers, for work the
#       sanitizers make too slow; it can link none of our libraries (they
#       carry the sanitizers), so SOURCES name every file of ours it runs.
#   km_unity(<target> [BATCH n] [EXCLUDE file...])
#       compiles a program's files n at a time as one unit each.
#   km_executable(NAME <target> SOURCES ... [DEPS ...])
#   km_fuzz(NAME <target> SOURCES ... [DEFINES ...] [LIBS ...])
#       a libFuzzer target, when clang's fuzzer run-time is installed.

# km_apply_flags(<target> [FLAGS...]): the build type's compile flags (or
# FLAGS, or with PLAIN those of KM_PLAIN_CXX_FLAGS and no sanitizer's link
# flags), warnings, link flags and the checkout's include paths. In the test
# build a warning in our own code stops the build (a dropped result among
# them); sources generated into the build tree keep their warnings as
# warnings.
function(km_apply_flags target)
  set(flags ${KM_CXX_FLAGS})
  set(link ${KM_LINK_FLAGS})
  if(ARGN STREQUAL "PLAIN")
    set(flags ${KM_PLAIN_CXX_FLAGS})
    set(link)
  elseif(ARGN)
    set(flags ${ARGN})
  endif()
  set(werror)
  if(KM_BUILD_TYPE STREQUAL "test")
    set(werror -Werror)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" generated)
      if(generated)
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
      endif()
    endforeach()
  endif()
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${flags} ${KM_WARNINGS} ${werror}>)
  target_link_options(${target} PRIVATE ${link})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  # After the rest of the folder's CMakeLists.txt, which adds definitions.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL km_build_paths [[${target}]])")
endfunction()

function(km_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  km_apply_flags(${A_NAME})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  if(A_PCH)
    target_precompile_headers(${A_NAME} PRIVATE ${A_PCH})
  endif()
endfunction()

# SHARDS n registers the program as n tests, each running every n-th test of
# it (GoogleTest's sharding), so a long suite spreads over the cores and each
# part stays well inside the time-out on a slow machine.
function(km_test)
  cmake_parse_arguments(A "PLAIN" "NAME;TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS;PCH" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(A_PLAIN)
    # Without precompiled headers: the shared ones carry the build type's
    # flags.
    km_apply_flags(${A_NAME} PLAIN)
  else()
    km_apply_flags(${A_NAME})
  endif()
  if(A_PLAIN)
  elseif(A_PCH)
    target_precompile_headers(${A_NAME} PRIVATE ${KM_TEST_PCH_HEADERS} ${A_PCH})
  else()
    km_test_shared_pch()
    target_precompile_headers(${A_NAME} REUSE_FROM km_test_pch)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # ThreadSanitizer runs a program five to fifteen times slower, and the
  # tsan build is -O1: its limits grow by as much, so that they still only
  # stop a hung test.
  if(CMAKE_BUILD_TYPE STREQUAL "tsan")
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 5")
  endif()
  set(env "KM_SOURCE_DIR=${PROJECT_SOURCE_DIR};KM_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" ENVIRONMENT "${env}")
    return()
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${A_NAME}_${shard} COMMAND ${A_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${A_NAME}_${shard} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# The headers every test program parses: GoogleTest, GoogleMock and the
# standard library parts they bring, and the lookup of the build's paths
# (km_build_paths). Precompiled once, in km_test_pch, for the test programs
# that name no fixture of their own.
set(KM_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <string> <string_view> <vector> <memory>
  <optional> <map> <functional> <chrono> <tests/common/build_paths.h>)

# km_build_paths(<target>): run for each program (and each benchmark's
# objects) once its folder's CMakeLists.txt is read. Each of its compile
# definitions whose value is a path of the checkout or of the build tree
# (NAME="<path>", a program's $<TARGET_FILE:...> among them) becomes
# NAME=BuildPath("NAME"), and the paths go into a small source of the
# program's own (tests/common/build_paths.h, which a target without a
# precompiled header includes before its sources). In the compile commands
# the paths would key every object of the program, and its precompiled
# header, to the folder it was built in: ccache's base directory rewrites
# paths in options, not in macros, so a second clone would compile every
# such object anew. A library keeps its definitions: the programs it is
# linked into have their own lookup.
function(km_build_paths target)
  get_target_property(type ${target} TYPE)
  get_target_property(definitions ${target} COMPILE_DEFINITIONS)
  if(NOT definitions OR type MATCHES "^(STATIC|SHARED|MODULE)_LIBRARY$")
    return()
  endif()
  set(kept)
  set(lookups)
  foreach(definition IN LISTS definitions)
    if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(\".*\")$")
      set(name ${CMAKE_MATCH_1})
      set(value ${CMAKE_MATCH_2})
      string(FIND "${value}" "${PROJECT_SOURCE_DIR}" in_source)
      string(FIND "${value}" "${PROJECT_BINARY_DIR}" in_build)
      string(FIND "${value}" "$<TARGET_FILE" built)
      if(NOT in_source EQUAL -1 OR NOT in_build EQUAL -1 OR NOT built EQUAL -1)
        list(APPEND kept "${name}=::kestramar::testutil::BuildPath(\"${name}\")")
        string(APPEND lookups "  if (std::strcmp(name, \"${name}\") == 0) return ${value};\n")
        continue()
      endif()
    endif()
    list(APPEND kept "${definition}")
  endforeach()
  if(NOT lookups)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS "${kept}")
  get_target_property(folder ${target} BINARY_DIR)
  set(source ${folder}/build_paths/${target}.cpp)
  file(GENERATE OUTPUT ${source} CONTENT "// Written by the build (km_build_paths in cmake/kestramar.cmake).
#include \"tests/common/build_paths.h\"

#include <cstdlib>
#include <cstring>

namespace kestramar::testutil {

const char* BuildPath(const char* name) {
${lookups}  std::abort();  // the build defines a name only with its path
}

}  // namespace kestramar::testutil
")
  target_sources(${target} PRIVATE ${source})
  get_target_property(pch ${target} PRECOMPILE_HEADERS)
  get_target_property(pch_from ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT pch AND NOT pch_from)
    target_compile_options(${target} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/common/build_paths.h")
  endif()
  set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
    GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS -Wno-error)
endfunction()

function(km_test_shared_pch)
  if(TARGET km_test_pch)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/km_test_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The object that carries the test programs' shared precompiled headers.\n")
  endif()
  add_library(km_test_pch OBJECT ${source})
  km_apply_flags(km_test_pch)
  target_link_libraries(km_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(km_test_pch PRIVATE ${KM_TEST_PCH_HEADERS})
endfunction()

# km_unity(<target> [BATCH n] [EXCLUDE file...]): compiles the target's
# C++ sources of this checkout n at a time (8 by default) as one unit each,
# so that the headers, fixtures and templates they share are parsed and
# emitted once per unit instead of once per file. For test programs whose
# files share a fixture this is most of their compile time. The units name
# their files relative to the checkout (found on the include path), so ccache
# still finds them compiled in another clone. A file with compile settings
# of its own (a precompiled header skipped among them), or named in EXCLUDE,
# is compiled alone. Names a file keeps in
# its anonymous namespace must not clash with those of its unit's others.
# With OWN_MAIN each file is a program of its own, compiled only: its main is
# renamed within the unit (a macro around its inclusion), so that the unit
# holds one function of that name per file.
function(km_unity target)
  cmake_parse_arguments(A "OWN_MAIN" "BATCH" "EXCLUDE" ${ARGN})
  if(NOT A_BATCH)
    set(A_BATCH 8)
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(units)
  set(content)
  set(count 0)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" ours)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" generated)
    get_source_file_property(defines ${source} COMPILE_DEFINITIONS)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(no_pch ${source} SKIP_PRECOMPILE_HEADERS)
    cmake_path(GET path FILENAME name)
    if(NOT path MATCHES "\\.cpp$" OR NOT ours OR generated OR defines OR options OR no_pch OR name IN_LIST A_EXCLUDE)
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(A_OWN_MAIN)
      string(APPEND content "#define main km_unit_main_${count}\n#include \"${relative}\"\n#undef main\n")
    else()
      string(APPEND content "#include \"${relative}\"\n")
    endif()
    math(EXPR count "${count} + 1")
    list(LENGTH units index)
    if(count EQUAL A_BATCH)
      km_unity_write(${target} ${index} "${content}" unit)
      list(APPEND units ${unit})
      set(content)
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    list(LENGTH units index)
    km_unity_write(${target} ${index} "${content}" unit)
    list(APPEND units ${unit})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  # GCC takes a file included into a unit for a header, and a header's
  # class with a member of a type local to the file for a fault.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()

# Writes unit <index> of <target> (only when its text changes, so that a
# reconfiguration rebuilds nothing) and sets <var> to its path.
function(km_unity_write target index content var)
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
  set(text "// Compiled as one unit: see km_unity in cmake/kestramar.cmake.\n${content}")
  if(EXISTS ${unit})
    file(READ ${unit} old)
  else()
    set(old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${unit} "${text}")
  endif()
  set(${var} ${unit} PARENT_SCOPE)
endfunction()

function(km_executable)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  km_apply_flags(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
endfunction()

# Adds every immediate subdirectory of <root> that holds a CMakeLists.txt.
function(km_add_package_dirs root)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${root} ${PROJECT_SOURCE_DIR}/${root}/*)
  list(SORT children)
  foreach(child ${children})
    km_add_dir_if_selected(${root}/${child})
  endforeach()
endfunction()

function(km_add_dir_if_selected dir)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    return()
  endif()
  if(KM_ONLY_PACKAGES AND NOT "${dir}" IN_LIST KM_ONLY_PACKAGES)
    return()
  endif()
  add_subdirectory(${dir})
endfunction()

# km_npm_deps(<var> <folder> <name>): the folder in the dependency cache
# where scripts/setup.sh installs the npm packages of <folder>'s lock file
# (<name>-<first 12 hex digits of its SHA-256>), set in <var>; a changed
# lock file reconfigures.
function(km_npm_deps var folder name)
  file(SHA256 ${folder}/package-lock.json sha)
  string(SUBSTRING "${sha}" 0 12 sha)
  if(DEFINED ENV{KESTRAMAR_DEPS_DIR})
    set(dir $ENV{KESTRAMAR_DEPS_DIR})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(dir $ENV{XDG_CACHE_HOME}/kestramar)
  else()
    set(dir $ENV{HOME}/.cache/kestramar)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folder}/package-lock.json)
  set(${var} ${dir}/${name}-${sha} PARENT_SCOPE)
endfunction()

# libFuzzer targets. The tree's C++ needs libstdc++ 12, which clang 14
# cannot compile, so they are compiled by g++ with comparison tracing
# (-fsanitize-coverage=trace-cmp, which libFuzzer's value profile reads) and
# linked with the fuzzer run-time that clang ships; without that run-time
# there are none. Their own flags, whatever the build type: the fuzzers run
# the parsers with the sanitizers at -O1.
file(GLOB KM_FUZZER_RUNTIME /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
if(KM_FUZZER_RUNTIME)
  list(SORT KM_FUZZER_RUNTIME)
  list(GET KM_FUZZER_RUNTIME -1 KM_FUZZER_RUNTIME)
endif()

# km_fuzz(NAME <target> [OUTPUT <file name>] SOURCES ... [DEFINES ...]
# [LIBS ...]): the program <target> (or <file name>) in this folder's build
# directory's fuzz/, where the package's fuzz/run.sh runs it. The sources
# outside a fuzz/ folder are the libraries under test, which several targets
# compile alike: each is compiled once for every target with the same LIBS
# (km_fuzz_objects) and shared. A target with DEFINES compiles all of its
# sources itself, as those may read them.
function(km_fuzz)
  cmake_parse_arguments(A "" "NAME;OUTPUT" "SOURCES;DEFINES;LIBS" ${ARGN})
  if(NOT KM_FUZZER_RUNTIME)
    return()
  endif()
  set(own)
  set(shared)
  foreach(source IN LISTS A_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    if(A_DEFINES OR path MATCHES "/fuzz/[^/]*$")
      list(APPEND own ${source})
    else()
      km_fuzz_objects(${path} "${A_LIBS}" objects)
      list(APPEND shared $<TARGET_OBJECTS:${objects}>)
    endif()
  endforeach()
  add_executable(${A_NAME} ${own} ${shared})
  km_fuzz_flags(${A_NAME} "${A_LIBS}")
  target_compile_definitions(${A_NAME} PRIVATE ${A_DEFINES})
  target_link_options(${A_NAME} PRIVATE -fsanitize=address,undefined)
  target_link_libraries(${A_NAME} PRIVATE ${KM_FUZZER_RUNTIME} fmt::fmt Threads::Threads ${A_LIBS})
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  if(A_OUTPUT)
    set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME ${A_OUTPUT})
  endif()
endfunction()

# The fuzz targets' compile settings, whatever the build type, with the
# include paths and usage requirements of <libs>.
function(km_fuzz_flags target libs)
  target_compile_options(${target} PRIVATE -O1 -g ${KM_DEBUG_PREFIX} -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fsanitize-coverage=trace-cmp ${KM_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE fmt::fmt ${libs})
endfunction()

# km_fuzz_objects(<source> <libs> <var>): the object library that compiles
# <source> (an absolute path) with the fuzz targets' settings and what
# <libs> give a source compiled against them, made by the first target that
# needs it; its name is set in <var>. Targets whose libraries give the same
# (most of this checkout's libraries give only its include paths) share it.
function(km_fuzz_objects path libs var)
  cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
  string(MAKE_C_IDENTIFIER "km_fuzz_${relative}" name)
  km_fuzz_usage("${libs}" usage)
  if(usage)
    string(SHA1 key "${usage}")
    string(SUBSTRING ${key} 0 8 key)
    string(APPEND name _${key})
  endif()
  if(NOT TARGET ${name})
    add_library(${name} OBJECT ${path})
    km_fuzz_flags(${name} "${libs}")
  endif()
  set(${var} ${name} PARENT_SCOPE)
endfunction()

# km_fuzz_usage(<libs> <var>): the compile definitions, include directories
# and compile options that <libs> and what they bring in turn give a source
# compiled against them, sorted, set in <var>.
function(km_fuzz_usage libs var)
  set(todo ${libs})
  set(seen)
  set(usage)
  while(todo)
    list(POP_FRONT todo lib)
    if(lib IN_LIST seen OR lib MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    list(APPEND seen ${lib})
    if(NOT TARGET ${lib})
      # A library file or a link flag gives nothing to compile with; a
      # target not made yet is kept by its name.
      if(NOT lib MATCHES "^-" AND NOT lib MATCHES "/")
        list(APPEND usage "${lib}")
      endif()
      continue()
    endif()
    foreach(property INTERFACE_COMPILE_DEFINITIONS INTERFACE_INCLUDE_DIRECTORIES
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES)
      get_target_property(values ${lib} ${property})
      if(values)
        foreach(value IN LISTS values)
          # The compiler's own include directories are left off its command.
          if(NOT property MATCHES "INCLUDE" OR NOT value IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
            list(APPEND usage "${property}:${value}")
          endif()
        endforeach()
      endif()
    endforeach()
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES usage)
  list(SORT usage)
  set(${var} "${usage}" PARENT_SCOPE)
endfunction()

# km_fuzz_test(NAME <test> [SECONDS n]): runs this folder's fuzz/run.sh for
# n seconds per target (20 by default) on the targets km_fuzz built.
function(km_fuzz_test)
  cmake_parse_arguments(A "" "NAME;SECONDS" "" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  add_test(NAME ${A_NAME}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run.sh ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/fuzz ${A_SECONDS})
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
