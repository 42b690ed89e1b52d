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
#include <regex>
#include <string>
#include <vector>

namespace kestramar::sqlcgen::testing {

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

  static const std::regex name_line(R"(^--\s*name:\s*(\S+)\s+:(\S+)\s*$)");
  static const std::regex params_line(R"(^--\s*params:\s*(.*?)\s*$)");
  static const std::regex result_line(R"(^--\s*result:\s*(.*?)\s*$)");
  std::vector<DeclaredStatement> out;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    bool in_block = false;  // between a name line and the statement text
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, name_line)) {
        out.push_back({file.stem().string(), m[1], m[2], 0, ""});
        in_block = true;
      } else if (in_block && std::regex_match(line, m, params_line)) {
        out.back().params = static_cast<int>(std::count(line.begin(), line.end(), ',')) + 1;
      } else if (in_block && std::regex_match(line, m, result_line)) {
        out.back().result = m[1];
      } else if (line.find_first_not_of(" \t\r") != std::string::npos && !line.starts_with("--")) {
        in_block = false;  // the statement's text; blank lines may sit between annotations
      }
    }
  }
  return out;
}

}  // namespace kestramar::sqlcgen::testing
