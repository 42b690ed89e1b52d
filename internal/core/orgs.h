#pragma once
// Organisations: the rules of their slugs, branding and logos, and the
// input of a change. The operations are members of Service (core.h):
// CreateOrg, UpdateOrg, SetOrgLogo and DeleteOrg.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::core {

// An organisation's colours: each empty or "#rrggbb" (hexadecimal digits of
// either case, kept as given).
struct BrandingColors {
  std::string Primary;
  std::string Accent;

  // 400 invalid_color on "brandingColors" for the first non-empty colour
  // (primary, then accent) that is not "#rrggbb".
  base::Status validate() const;

  friend bool operator==(const BrandingColors&, const BrandingColors&) = default;
};

// The stored form: a JSON object with "primary" and "accent", each left out
// when empty.
std::string ColorsJSON(const BrandingColors& colors);
// The colours of a stored text; what cannot be read stays empty.
BrandingColors ParseColors(std::string_view json);

// A change of an organisation; an absent field stays as stored. Slug and
// status are for superadmins only.
struct UpdateOrgInput {
  std::optional<std::string> Name;
  std::optional<std::string> Slug;
  std::optional<std::string> Status;
  std::optional<std::string> BrandingName;
  std::optional<BrandingColors> Colors;
};

// Logos are stored as given, never inspected or re-encoded. Whoever serves
// one must make the browser treat it as an inert image: an SVG may carry
// script, so the download answers with server::kSvgPolicy as its
// Content-Security-Policy and "X-Content-Type-Options: nosniff".
inline constexpr std::size_t kMaxLogoBytes = 524288;
// The media types a logo may have; empty is allowed too.
bool validLogoType(std::string_view type);

// 2 to 40 characters of a-z, 0-9 and "-", not starting with "-", and not
// one of the paths the server keeps for itself. The slug is compared as
// given: callers normalise first.
bool validSlug(std::string_view slug);

}  // namespace kestramar::core
