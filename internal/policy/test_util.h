#pragma once
// Helpers shared by the package's tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/controlproto/json.h"
#include "internal/controlproto/time.h"
#include "internal/policy/builder.h"
#include "internal/policy/compiler.h"
#include "internal/policy/fixture.h"
#include "internal/policy/live.h"
#include "platform/base/testing/read_file.h"

namespace kestramar::policy::testing {

inline TimePoint T(std::string_view rfc3339) {
  auto t = controlproto::ParseTime(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : TimePoint{};
}

inline const TimePoint kNow = T("2026-03-01T12:00:00Z");

// A file under the package's testdata directory. ctest runs in the source
// directory and also names the checkout in KM_SOURCE_DIR.
inline std::string DataPath(std::string_view name) {
  const char* root = std::getenv("KM_SOURCE_DIR");
  return (root && *root ? std::string(root) + "/internal/policy/testdata/" : std::string("testdata/")) +
         std::string(name);
}

using base::testutil::ReadFile;

inline std::shared_ptr<OrgState> Load(std::string_view json) {
  auto s = LoadFixture(json);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

inline controlproto::Netmap MapOf(const OrgState& s, const std::string& id, TimePoint now = kNow) {
  std::vector<std::string> ids{id};
  Compiled c = Compile(s, now, &ids);
  auto it = c.maps.find(id);
  EXPECT_NE(it, c.maps.end()) << id;
  return it == c.maps.end() ? controlproto::Netmap{} : it->second;
}

template <class T>
std::string J(const T& v) {
  return controlproto::ToJSON(v);
}

// The JSON texts of a list of records, comma-separated, for compact checks.
template <class List>
std::string JList(const List& v) {
  std::string out;
  for (const auto& e : v) {
    if (!out.empty()) out += ",";
    out += controlproto::ToJSON(e);
  }
  return out;
}

inline std::string Prefixes(const std::vector<Prefix>& v) {
  std::string out;
  for (const Prefix& p : v) {
    if (!out.empty()) out += " ";
    out += p.ToString();
  }
  return out;
}

// The maps of a compilation as CompileLive's previous maps.
inline PreviousMap PreviousIn(const Compiled& c) {
  return [&c](const std::string& id) -> const controlproto::Netmap* {
    auto it = c.maps.find(id);
    return it == c.maps.end() ? nullptr : &it->second;
  };
}

}  // namespace kestramar::policy::testing
