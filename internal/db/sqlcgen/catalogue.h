#pragma once
// The catalogue of every statement of the query layer, generated from the
// statement files: name, group, shape, text, and the fields and types of its
// parameters and results. Tests prepare every entry against the schema; the
// store partitions the statements into its scopes by group.

#include <cstdint>
#include <span>
#include <string_view>

namespace kestramar::sqlcgen {

enum class Shape { kExec, kRows, kOne, kMany };
enum class FieldType { kText, kOptText, kInt, kOptInt, kBytes, kAny };

struct CatalogueField {
  std::string_view name;
  FieldType type;
};

struct CatalogueStatement {
  std::string_view name;
  std::string_view group;
  Shape shape;
  std::string_view sql;
  std::span<const CatalogueField> params;   // in parameter-number order
  std::span<const CatalogueField> results;  // in select order; empty for exec and rows
  std::string_view record;         // result record name: a table record or "<Name>Row"; empty for a plain value
  std::string_view params_record;  // "<Name>Params", or empty for none or a plain argument
  // The statement's place in the connections' statement tables, as the
  // query layer's own calls give it (db::Statement's group and index).
  std::uint16_t group_no = 0;
  std::uint16_t index_no = 0;
};

// A table record: one field per column of `table`, in table order.
struct CatalogueRecord {
  std::string_view name;
  std::string_view table;
  std::span<const CatalogueField> fields;
};

// Every statement, group by group in file order.
std::span<const CatalogueStatement> Statements();
// Every table record, by name.
std::span<const CatalogueRecord> TableRecords();

std::string_view ShapeName(Shape shape);      // "exec", "rows", "one", "many"
std::string_view TypeName(FieldType type);    // "text", "?text", "int", "?int", "bytes", "any"

}  // namespace kestramar::sqlcgen
