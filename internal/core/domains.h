#pragma once
// Domains: DNS names of an organisation's apps. An internal name lies under
// one of the private suffixes and carries a certificate of the
// organisation's CA; an external name lies in one of the organisation's
// external zones (external_zones.h) and follows that zone's verification.
//
// The operations are members of Service (core.h); these are their records
// and the checks they share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlcgen/records_fwd.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
}

namespace kestramar::core {

// The private suffixes, in the order of the organisation CA's name
// constraints.
inline constexpr std::array<std::string_view, 11> privateSuffixes = {
    "internal", "home.arpa", "local", "test", "localhost", "lan", "corp", "home", "mail", "intranet", "private"};

// Dot-separated labels of 1 to 63 lower-case letters, digits and hyphens,
// none beginning or ending with a hyphen.
bool hostName(std::string_view name);
// A host name of at least two labels whose last label is 2 to 63
// lower-case letters.
bool publicName(std::string_view name);

inline constexpr std::string_view kInternalDomain = "internal";
inline constexpr std::string_view kExternalDomain = "external";

// What creating and updating a domain receive; validate normalises it in
// place.
struct DomainInput {
  std::string FQDN;
  std::string Kind;  // "internal" or "external"
  std::string ResourceID;
  std::string ResourcePortID;  // empty: none
  bool InternalOnly = false;
  std::vector<std::string> PublicPaths;
  std::optional<std::int64_t> MaxSessionAgeS;
  bool InjectHeaders = false;

  // Lower-cases and trims the name (one trailing dot dropped), trims,
  // sorts and de-duplicates the paths ("/" or "/*" among them leaves "/"
  // alone), and returns the first 400 refusal.
  base::Status validate();
};

struct DomainView {
  std::string ID;
  std::string FQDN;
  std::string Kind;
  std::string ResourceID;
  std::string ResourceName;
  std::string ResourcePortID;  // empty when none
  bool InternalOnly = false;
  std::vector<std::string> PublicPaths;  // never absent
  std::optional<std::int64_t> MaxSessionAgeS;
  bool InjectHeaders = false;
  std::string ZoneID;              // empty for internal names
  std::string VerificationStatus;  // empty for internal names
  std::optional<base::TimePoint> CertUntil;
  base::TimePoint CreatedAt{};

  friend bool operator==(const DomainView&, const DomainView&) = default;
};

// The zone an external name lies in.
struct zoneRef {
  std::string ID;
  std::string OrgID;
  std::string Zone;
  std::string VerificationStatus;
};

// The app and port of `in`, read through `q` (bound to `org_id`):
// invalid_resource, invalid_port, port_not_http or port_required.
base::Status checkDomainRefs(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                             const DomainInput& in);

// The view of a stored row with its certificate's expiry.
DomainView domainView(std::optional<std::int64_t> cert_until, const sqlcgen::ListDomainsRow& row);

}  // namespace kestramar::core
