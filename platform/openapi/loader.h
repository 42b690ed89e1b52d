#pragma once
// Loads an OpenAPI 3 document from its JSON text and resolves every
// reference in it.
//
// A reference ("$ref") is internal when its text starts with "#": a JSON
// pointer into the same document ("#/components/schemas/Error"). Any other
// reference names another document; the loader asks the caller's resolver
// for that document's JSON text, giving the reference's URL without its
// fragment (relative to the referring document's own URL, if that is not
// the root document). Without a resolver, external references fail.
// Reference chains are followed; a cycle of references fails.

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/openapi/document.h"

namespace kestramar::openapi {

// Takes the URL of an external document (text form, no fragment) and
// returns its JSON text.
using ExternalResolver = std::function<base::Result<std::string>(std::string_view url)>;

struct LoaderOptions {
  ExternalResolver resolve_external;  // unset: external references are refused
};

class Loader {
 public:
  explicit Loader(LoaderOptions options = {}) : options_(std::move(options)) {}

  // Parses `json` and resolves its references. Failures name the place in
  // the document ("/paths/~1x/get/responses/200") and, for a reference,
  // its text; the cause of a failed external resolution stays attached.
  base::Result<Document> LoadFromData(std::string_view json) const;

 private:
  LoaderOptions options_;
};

// `path` cleaned as a slash-separated path: repeated slashes become one,
// "." segments are dropped, ".." removes the segment before it (or stays,
// at the start of a relative path; is dropped at the root), a trailing
// slash is dropped; an empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace kestramar::openapi
