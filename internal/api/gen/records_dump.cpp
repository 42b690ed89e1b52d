// Writes one JSON object to standard output: each record's schema name and
// the JSON that our writer gives for the record's two fixtures (every field
// set, only the required fields set),
//   {"AccessRule":[{...},{...}],"AccessRuleInput":[{...},{...}],...}
// for the ajv check in tools/apigen/checkers/ajv_records.cjs.

#include <cstdio>
#include <string>

#include "internal/api/gen/record_cases.h"

int main() {
  std::string out = "{";
  for (const auto& c : kestramar::apigen::testing::RecordCases()) {
    if (out.size() > 1) out += ',';
    kestramar::apigen::AppendJson(out, c.schema);
    out += ':';
    out += '[' + c.encode_fixture(true) + ',' + c.encode_fixture(false) + ']';
  }
  out += "}\n";
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
