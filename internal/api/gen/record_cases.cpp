/*
 * Encodes a record's two fixtures, decodes and rewrites them through the case's function pointers,
 * and returns a description of the first difference, or an empty string.
 */
#include "internal/api/gen/record_cases.h"

namespace kestramar::apigen::testing {

std::string RoundTrip(const RecordCase& c) {
  const std::string full = c.encode_fixture(true);
  const std::string minimal = c.encode_fixture(false);
  for (const std::string& text : {full, minimal}) {
    auto back = c.reencode(text);
    if (!back) return "decoding " + text + ": " + back.error().message();
    if (*back != text) return "decoding " + text + " gave " + *back;
  }
  if (c.reencode_list != nullptr) {
    // Full comes before minimal, so a field carried over from one element into the next would show
    // up.
    const std::string text = "[" + full + "," + minimal + "]";
    auto back = c.reencode_list(text);
    if (!back) return "decoding the list " + text + ": " + back.error().message();
    if (*back != text) return "decoding the list " + text + " gave " + *back;
  }
  return "";
}

}  // namespace kestramar::apigen::testing
