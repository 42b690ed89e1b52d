#pragma once
// The browser binding: an opaque random value that the browser keeps in a
// cookie and the HTTP layer hands to the domain service inside the request
// context. Sign-in steps key their state by it; what is stored is only a
// digest of it, so the cookie value itself is never kept.

#include <string>
#include <string_view>

#include "platform/base/context.h"

namespace kestramar::core {

// The purpose label of browserHash: the same in every installation and used
// for nothing else.
inline constexpr std::string_view kBrowserHashLabel = "kestramar-browser";
static_assert(kBrowserHashLabel.size() == 17);

// A context that carries `binding` as the request's browser binding.
base::Context WithBrowser(const base::Context& ctx, std::string binding);
// The binding that WithBrowser put into `ctx`; empty when there is none.
std::string_view browserBinding(const base::Context& ctx);

// Lower-case hex SHA-256 over the label, one zero byte and the binding.
std::string browserHash(std::string_view binding);

// Lower-case hex SHA-256 over `label`, one zero byte and `value`: the
// digests that stand for a secret value in a row id or column.
std::string labelledHash(std::string_view label, std::string_view value);

}  // namespace kestramar::core
