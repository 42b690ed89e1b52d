#pragma once
// Free-form JSON inside a record: the members of an object whose schema
// allows any properties (the details of an audit event, a JSON Web Key).
//
// A value is kept as its compact JSON text, so the records need no JSON
// library. Decoding fills it with the value re-written compactly (members in
// the order received); writing copies the text as it is, so code that fills
// one must give it exactly one valid JSON value. An empty RawJson writes as
// null.

#include <functional>
#include <map>
#include <string>

namespace kestramar::apigen {

struct RawJson {
  std::string text;  // one JSON value, e.g. R"({"kty":"OKP"})" or "3"

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Members by name; std::map keeps them sorted by key, bytewise, which is the
// order they are written in.
using JsonMap = std::map<std::string, RawJson, std::less<>>;

}  // namespace kestramar::apigen
