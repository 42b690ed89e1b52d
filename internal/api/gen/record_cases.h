#pragma once
// The records as test cases: two fixtures per record (generated: every
// field set, or only the required ones; one element per list) and the
// round trip that the tests run on each. For the tests and the fixture
// dumper only. The checks are written once, over the type-erased functions
// of each case, so that 162 records do not instantiate them 162 times.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/gen/json.h"
#include "internal/api/gen/records/fixtures.h"

namespace kestramar::apigen::testing {

// Distinct times for the fields of a fixture, a third of them with a
// fraction of milliseconds and a third with nanoseconds.
inline Time FixtureTime(int n) {
  const std::chrono::nanoseconds fractions[] = {std::chrono::nanoseconds(0), std::chrono::milliseconds(250),
                                                std::chrono::nanoseconds(123'456'789)};
  return Time(std::chrono::seconds(1'714'564'800 + n * 3'661) + fractions[n % 3]);
}

inline Email FixtureEmail() { return Email::Parse("ann@example.com").value(); }

// A record with every field set, or (optionals false) only the required
// ones, recursively.
template <class T>
T Fixture(bool optionals) {
  T v;
  MakeFixture(v, optionals);
  return v;
}

struct RecordCase {
  std::string_view schema;
  // The JSON of the record's full or minimal fixture.
  std::string (*encode_fixture)(bool optionals);
  // The JSON decoded into the record and written again.
  base::Result<std::string> (*reencode)(std::string_view json);
  // The same for a list, for the records that have a list decoder; or null.
  base::Result<std::string> (*reencode_list)(std::string_view json);
};

// Empty when both fixtures, alone and (where the record has a list decoder)
// in a list, decode to what was encoded: the writers are deterministic and
// the fixtures' values distinct, so equal text means equal records.
// Otherwise what went wrong.
std::string RoundTrip(const RecordCase& c);

template <class T>
base::Result<std::string> Reencode(std::string_view json) {
  T v;
  KM_TRY(DecodeJson(json, v));
  return EncodeJson(v);
}

template <class T>
constexpr RecordCase Case(std::string_view schema) {
  RecordCase c{schema, [](bool optionals) { return EncodeJson(Fixture<T>(optionals)); }, &Reencode<T>, nullptr};
  if constexpr (requires(std::vector<T>& list) { DecodeJson(std::string_view(), list); })
    c.reencode_list = &Reencode<std::vector<T>>;
  return c;
}

// Every record, in the document's order (generated).
std::span<const RecordCase> RecordCases();

}  // namespace kestramar::apigen::testing
