#pragma once
// The API document carried by the executable: decoding its stored pieces
// and loading it.
//
// The process decodes the document once (decodeSpecCached, on the first
// GetSpec) and keeps that one result, bytes or failure, for its whole run; a
// failed decode is never retried. Each GetSpec parses the kept JSON into a
// new document that belongs to the caller.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/openapi/document.h"

namespace kestramar::apigen {

// The stored pieces joined, base64-decoded and inflated: the document's
// compact JSON. Failures: "error base64 decoding spec: %w",
// "read flate: %w", "close flate reader: %w", each keeping its cause.
base::Result<std::string> decodeSpec(std::span<const std::string_view> pieces);
base::Result<std::string> decodeSpec();  // of the stored pieces

// The result of one decode, made when decodeSpecCached is called and
// returned unchanged by every call of the function.
using DecodedSpec = std::function<const base::Result<std::string>&()>;
DecodedSpec decodeSpecCached(std::span<const std::string_view> pieces);
DecodedSpec decodeSpecCached();  // of the stored pieces

// The process's decode of the stored pieces, made on first use.
const DecodedSpec& StartupSpec();

// A new document parsed from the decoded JSON, with a new loader whose
// resolver refuses every external reference ("path not found: %s", the
// cleaned path). A failed decode is returned unchanged, without parsing.
base::Result<openapi::Document> GetSpec(const DecodedSpec& decoded);
base::Result<openapi::Document> GetSpec();  // from StartupSpec()

}  // namespace kestramar::apigen
