#pragma once
// The route finder of a loaded document: a request's method and path
// against the document's path templates, under the document's first server
// URL (the prefix every request path starts with, "/api/v1").
//
// Built once per document; finding allocates nothing. Literal segments win
// over "{name}" segments; a path value is one non-empty segment, given back
// as received (still percent-encoded: see DecodedPathValue). A segment is
// compared with a literal after percent-decoding. HEAD finds the GET
// operation of a path that has no HEAD operation of its own, as the HTTP
// router serves it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/openapi/document.h"

namespace kestramar::openapi {

// The most "{name}" segments one template may hold.
inline constexpr std::size_t kMaxPathValues = 8;

struct RouteMatch {
  const Operation* operation = nullptr;
  // The values of the template's "{name}" segments, in path order, as
  // received; they refer to the path that was matched.
  std::array<std::string_view, kMaxPathValues> values{};
  std::size_t count = 0;
};

class RouteFinder {
 public:
  // Checks the document first (ValidateDocument) and fails with its
  // failure; then indexes every operation's template.
  static base::Result<RouteFinder> Build(const Document& doc);

  RouteFinder(RouteFinder&&) noexcept;
  RouteFinder& operator=(RouteFinder&&) noexcept;
  ~RouteFinder();

  // The operation of `method` (upper case) and `raw_path` (as received,
  // without the query). False when no template matches, and also when the
  // path matches only templates of other methods.
  bool Find(std::string_view method, std::string_view raw_path, RouteMatch& out) const;

  // The names of the "{name}" segments of an operation's template, in
  // path order.
  const std::vector<std::string>& PathNames(const Operation& op) const;

  // The prefix the finder strips ("/api/v1"); empty when the document has
  // no server.
  const std::string& Prefix() const;

  struct Impl;

 private:
  explicit RouteFinder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a document must hold to be served: every operation has an
// operationId (unique), each "{name}" of a template is a declared path
// parameter and each declared path parameter appears in the template, and
// no template has more than kMaxPathValues of them.
base::Status ValidateDocument(const Document& doc);

// A raw path value percent-decoded; fails on a malformed escape.
base::Result<std::string> DecodePathValue(std::string_view raw);

}  // namespace kestramar::openapi
