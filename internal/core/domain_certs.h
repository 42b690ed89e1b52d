#pragma once
// Certificates served to sidecars, the places an organisation's external
// domains may point to, and the names certificates are issued for. The
// operations are methods of Certificates (certificates.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestramar::base {
class Context;
}
namespace kestramar::store {
class OrgQ;
}
namespace kestramar::sqlcgen {
struct ExternalZone;
struct GetDomainRow;
}  // namespace kestramar::sqlcgen

namespace kestramar::core {

// A place where an organisation's external domains may point.
struct EntryTarget {
  std::string Kind;  // "shared" (an instance gateway) or "org" (an own node)
  std::string Name;
  std::string Hostname;
  std::vector<std::string> Addresses;  // never absent; may be empty

  friend bool operator==(const EntryTarget&, const EntryTarget&) = default;
};

// The name a certificate for `host` in `zone` carries: the zone itself for
// the zone's own name, "*." + zone for a name exactly one label below it,
// otherwise the empty text.
std::string CertName(std::string_view zone, std::string_view host);

// The 64 lower-case hexadecimal digits of the SHA-256 over the DER bytes
// of the text's first PEM block (of any type); empty without a PEM block.
std::string CertFingerprint(std::string_view pem);

// The delegated external zone of `domain` whose wildcard certificate covers
// it: the domain is exactly one label below the zone, the zone (read
// through `q`, bound to `org_id`) has ACME delegated and a wildcard
// certificate. None otherwise, also when the zone cannot be read.
std::optional<sqlcgen::ExternalZone> wildcardZone(const base::Context& ctx, const store::OrgQ& q,
                                                  std::string_view org_id, const sqlcgen::GetDomainRow& domain);

}  // namespace kestramar::core
