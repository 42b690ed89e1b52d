# Build types: "release" (-O2, what the run command builds), "test"
# (-O0 -g1 with AddressSanitizer and UndefinedBehaviorSanitizer) and "tsan"
# (-O1 -g with ThreadSanitizer, which cannot be combined with the others; see
# scripts/tsan.sh).
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE release)
endif()
string(TOLOWER "${CMAKE_BUILD_TYPE}" KM_BUILD_TYPE)
if(NOT KM_BUILD_TYPE MATCHES "^(release|test|tsan)$")
  message(FATAL_ERROR "CMAKE_BUILD_TYPE must be release, test or tsan, not ${CMAKE_BUILD_TYPE}")
endif()

set(KM_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
# Debug information names the checkout as "."; without it ccache keys every
# object with debug information by the folder it was compiled in, so a
# fresh clone in another folder would compile everything anew.
set(KM_DEBUG_PREFIX -fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
if(KM_BUILD_TYPE STREQUAL "test")
  # Line tables only (-g1): the sanitizers' reports and the debugger's
  # backtraces name file, line and function, and the objects are a fraction
  # of the size with full debug information, which was a large part of
  # each compile and the link's whole input.
  set(KM_CXX_FLAGS -O0 -g1 ${KM_DEBUG_PREFIX} ${KM_SANITIZE_FLAGS})
  # Test programs are linked without position independence: the sanitizers'
  # per-check records would otherwise each carry a run-time relocation.
  set(KM_LINK_FLAGS -fsanitize=address,undefined -no-pie)
  # Benchmarks are compiled, not run, by the test command (so none rots):
  # without sanitizers or debug information, which only cost compile time
  # there. They still link with the sanitizers' run-times, which the
  # libraries they call need.
  set(KM_BENCH_CXX_FLAGS -O0)
elseif(KM_BUILD_TYPE STREQUAL "tsan")
  # -Wno-tsan: Asio's handler completion has memory fences, which the
  # sanitizer does not model (GCC warns at every use); the handlers
  # themselves pass through Asio's queues under mutexes, which it does.
  # BOOST_ASIO_DISABLE_STD_ATOMIC: Asio's reference counts (those of its
  # type-erased executors, for one) otherwise drop with a release decrement
  # and an acquire fence, so that freeing the last copy on one thread after
  # another thread let go of its own looked like a race; without it they
  # are Boost's counts, whose decrements the sanitizer follows.
  set(KM_CXX_FLAGS -O1 -g ${KM_DEBUG_PREFIX} -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan
      -DBOOST_ASIO_DISABLE_STD_ATOMIC)
  set(KM_LINK_FLAGS -fsanitize=thread)
  set(KM_BENCH_CXX_FLAGS ${KM_CXX_FLAGS})
else()
  set(KM_CXX_FLAGS -O2 -DNDEBUG)
  set(KM_LINK_FLAGS)
  set(KM_BENCH_CXX_FLAGS ${KM_CXX_FLAGS})
endif()
# Designated initializers that leave members to their defaults are how
# options and inputs are written here; GCC's -Wextra would flag each one.
set(KM_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# With optimisation GCC inlines Asio's allocation of a coroutine frame (its
# recycling allocator over aligned_alloc) into every coroutine of ours and
# then takes the frame's sized operator delete at the coroutine's closing
# brace for a mismatch: a known false positive of the compiler, reported at
# our own line, so treating Asio as a system header cannot hide it. The test
# build (-O0) keeps the warning, as an error, and AddressSanitizer checks
# every allocation's matching deallocation when the tests run.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT KM_BUILD_TYPE STREQUAL "test")
  list(APPEND KM_WARNINGS -Wno-mismatched-new-delete)
endif()
# Test programs whose work is too long under the sanitizers (km_test's
# PLAIN) are compiled optimised without them in every build type; assertions
# stay on. The same false positive as above applies there.
set(KM_PLAIN_CXX_FLAGS -O2)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KM_PLAIN_CXX_FLAGS -Wno-mismatched-new-delete)
endif()

find_program(KM_CCACHE ccache)
if(KM_CCACHE)
  # ccache caches what is compiled with a precompiled header only when told
  # that the build defines no macro the header could see differently and
  # uses no __DATE__ or __TIME__ (neither is used here).
  set(km_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros ${KM_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${km_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${km_launcher})
endif()
# Static libraries are thin archives: an index and the paths of their
# objects, which stay in the build tree beside them. The linker reads the
# objects from there; a full archive would copy every object once more (in
# the test build some 1.7 GB, written again each time one of its objects
# changes), and no library is installed or used outside the tree.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
find_program(KM_MOLD mold)
if(KM_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
option(KM_BUILD_BENCHMARKS "build the benchmarks in bench/" ON)
