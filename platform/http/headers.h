#pragma once
// An ordered list of header fields with case-insensitive names.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestramar::http {

bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty text when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of `name` with one field.
  void Set(std::string_view name, std::string_view value);
  // Adds one more field of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace kestramar::http
