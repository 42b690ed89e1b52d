# Writes a C++ source holding every migration script of DIR as text, so the
# scripts are part of the executable. Run as: cmake -DDIR=.. -DOUT=.. -P this
file(GLOB files RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT files)
set(body "")
foreach(f IN LISTS files)
  file(READ ${DIR}/${f} text)
  string(FIND "${text}" ")kmsql\"" bad)
  if(NOT bad EQUAL -1)
    message(FATAL_ERROR "${f} holds the text delimiter )kmsql\"")
  endif()
  string(APPEND body "    {\"${f}\", R\"kmsql(${text})kmsql\"},\n")
endforeach()
set(source "// Generated from internal/db/migrations by embed_migrations.cmake; do not edit.
#include \"internal/db/migrate.h\"

namespace kestramar::db {
namespace {
const EmbeddedFile kFiles[] = {
${body}};
}  // namespace

std::span<const EmbeddedFile> EmbeddedMigrationFiles() { return kFiles; }

}  // namespace kestramar::db
")
file(WRITE ${OUT}.tmp "${source}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
