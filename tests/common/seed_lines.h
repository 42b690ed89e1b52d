#pragma once
// The "name=value" lines a data-directory preparing tool prints, as a map.

#include <map>
#include <sstream>
#include <string>

namespace kestramar::testutil {

inline std::map<std::string, std::string> SeedLines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace kestramar::testutil
