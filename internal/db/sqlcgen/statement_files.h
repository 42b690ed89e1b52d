#pragma once
// Test support: the statements as the annotated files in queries/ declare
// them, read with a few lines of text matching, independently of the
// generator. Tests compare the generated catalogue and the store's scopes
// against it, so that a statement the generator drops, or files under the
// wrong group or shape, is caught, and one added to a file is no false alarm.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestramar::sqlcgen::testing {

// The value of an annotation line "-- <key>: <value>", trimmed, or false
// when the line is not one.
inline bool Annotation(const std::string& line, std::string_view key, std::string& value) {
  std::string_view rest(line);
  if (!rest.starts_with("--")) return false;
  rest.remove_prefix(2);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.starts_with(key) || rest.substr(key.size(), 1) != ":") return false;
  rest.remove_prefix(key.size() + 1);
  const auto first = rest.find_first_not_of(" \t");
  const auto last = rest.find_last_not_of(" \t\r");
  value = first == std::string_view::npos ? "" : std::string(rest.substr(first, last - first + 1));
  return true;
}

struct DeclaredStatement {
  std::string group;  // the file's name without ".sql"
  std::string name;
  std::string shape;  // "exec", "rows", "one" or "many"
  int params = 0;     // entries of the params line
  std::string result; // the result line as written; empty when there is none
};

// Every statement of queries/*.sql, files in name order, statements in file
// order. Fails the test when the folder cannot be read.
inline std::vector<DeclaredStatement> DeclaredStatements() {
  const char* root = std::getenv("KM_SOURCE_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(root && *root ? root : ".") / "internal/db/sqlcgen/queries";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  }
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
  EXPECT_FALSE(files.empty()) << "no statement files in " << dir;
  std::sort(files.begin(), files.end());

  std::vector<DeclaredStatement> out;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    bool in_block = false;  // between a name line and the statement text
    while (std::getline(in, line)) {
      std::string value;
      if (Annotation(line, "name", value)) {
        // "<Name> :<shape>"
        std::istringstream words(value);
        std::string name, shape;
        words >> name >> shape;
        EXPECT_TRUE(shape.starts_with(":")) << file << ": " << line;
        out.push_back({file.stem().string(), name, shape.empty() ? "" : shape.substr(1), 0, ""});
        in_block = true;
      } else if (in_block && Annotation(line, "params", value)) {
        out.back().params = static_cast<int>(std::count(value.begin(), value.end(), ',')) + 1;
      } else if (in_block && Annotation(line, "result", value)) {
        out.back().result = value;
      } else if (line.find_first_not_of(" \t\r") != std::string::npos && !line.starts_with("--")) {
        in_block = false;  // the statement's text; blank lines may sit between annotations
      }
    }
  }
  return out;
}

}  // namespace kestramar::sqlcgen::testing
