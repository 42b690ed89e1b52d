#pragma once
// Changing the instance settings: the input of an update and the rules every
// value must pass, plus the derivation of an organisation's IPv6 range.
// The settings value, its JSON forms and the cached reader are in core.h.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/core.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::core {

struct UpdateInstanceSettingsInput {
  std::string PublicURL;
  std::string ACMEEmail;
  std::vector<std::string> ExternalResolvers;
  core::OrgDefaults OrgDefaults;
  ReplicationConfig Replication;
  // Keep the stored secret access key instead of the one given (the API
  // sets this when the request leaves the secret out).
  bool KeepReplicationSecret = false;
};

// "https://" + host[:port] of an https URL without path (other than "/")
// and without query; user information and a fragment are dropped. Else
// 400 invalid_public_url on "publicUrl".
base::Result<std::string> validatePublicURL(std::string_view text);

// The network prefix `text` (surrounding blanks allowed) of the wanted
// family. Host bits set or no prefix at all: 400 invalid_cidr; the other
// family, an IPv4-mapped IPv6 prefix included: 400 invalid_cidr_family.
// Both quote `text` as given and name `field`.
base::Result<netip::Prefix> validatePrefix(std::string_view field, std::string_view text, bool want_ipv4);

// Every entry an https URL with a host, else 400 invalid_doh_url on `field`
// for the first that is not. An empty list passes.
base::Status validateDoH(std::string_view field, const std::vector<std::string>& urls);

// The defaults new organisations receive: each prefix of its family, the
// sizes and overlaps an organisation's own settings must respect, the
// duration minimums and the upstream URLs; fields "orgDefaults.…".
base::Status validateOrgDefaults(const core::OrgDefaults& defaults);

// At least one entry, each an IP address and a non-zero port ("[v6]:port").
base::Status validateResolvers(const std::vector<std::string>& resolvers);

// Replication needs a bucket and an access key id when enabled (the secret
// may be left empty); an endpoint, when given, is an http(s) URL with a
// host. 400 invalid_replication.
base::Status validateReplication(const ReplicationConfig& config);

// The JSON array of the texts, as JSONStrings reads it back.
std::string StringsJSON(const std::vector<std::string>& texts);

// A random unique-local /48: fd followed by 40 random bits.
std::string randomULA48();
// The IPv6 mapping pool of an organisation's range: its first three groups,
// ffff as the fourth, as a /64. `prefix` must parse (it always comes from
// randomULA48); otherwise base::Abort is thrown.
std::string mappingV6From(std::string_view prefix);

}  // namespace kestramar::core
