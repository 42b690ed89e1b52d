/*
 * Reports result rows that do not fit the expected fields as failed statuses, and gives the text
 * names of query shapes and field types.
 */
#include "internal/db/sqlcgen/runtime.h"

#include <fmt/format.h>

#include "internal/db/sqlcgen/catalogue.h"

namespace kestramar::sqlcgen {

namespace rt {

// The count must match exactly, so surplus columns fail just as missing ones do.
Status Columns(const db::Row& row, int want) {
  if (row.ColumnCount() == want) return base::Ok();
  return base::Fail(fmt::format("sql: expected {} result columns, got {}", want, row.ColumnCount()));
}

Status NullColumn(int column) {
  return base::Fail(fmt::format("sql: result column {} is NULL but its field cannot be absent", column));
}

}  // namespace rt

std::string_view ShapeName(Shape shape) {
  switch (shape) {
    case Shape::kExec: return "exec";
    case Shape::kRows: return "rows";
    case Shape::kOne: return "one";
    case Shape::kMany: return "many";
  }
  // A value matching no case yields an empty name, not an error.
  return "";
}

std::string_view TypeName(FieldType type) {
  switch (type) {
    case FieldType::kText: return "text";
    // The leading question mark sets optional types apart from their required forms.
    case FieldType::kOptText: return "?text";
    case FieldType::kInt: return "int";
    case FieldType::kOptInt: return "?int";
    case FieldType::kBytes: return "bytes";
    case FieldType::kAny: return "any";
  }
  return "";
}

}  // namespace kestramar::sqlcgen
