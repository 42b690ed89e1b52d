#include "internal/core/instance_settings.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <cstdint>

#include "internal/core/errors.h"
#include "internal/core/org_settings_ranges.h"
#include "internal/secrets/random.h"
#include "platform/base/abort.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

// A port of 1 to 65535. An empty port means the scheme's own and is taken;
// 0 and anything above 65535 are refused, though the URL syntax allows
// them, as no listener can be reached there.
bool IsServablePort(std::string_view text) {
  if (text.empty()) return true;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// Whether `text` parses as an absolute URL of one of the schemes (compared
// without case) with a non-empty host.
bool IsURLWithHost(std::string_view text, std::initializer_list<std::string_view> schemes) {
  auto url = boost::urls::parse_uri(text);
  if (!url || url->encoded_host().empty()) return false;
  const std::string scheme = base::ToLower(url->scheme());
  for (auto s : schemes) {
    if (scheme == s) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> validatePublicURL(std::string_view text) {
  auto refuse = [] {
    return base::Fail(
        ErrBadRequest("invalid_public_url", "publicUrl", "public URL must be https://host[:port] without path"));
  };
  auto url = boost::urls::parse_uri(text);
  // A lone "?" is an empty query, which is no query.
  if (!url || base::ToLower(url->scheme()) != "https" || !url->encoded_query().empty()) return refuse();
  if (!url->encoded_path().empty() && url->encoded_path() != "/") return refuse();
  // Any host the URL syntax allows, kept as written (percent escapes
  // included), so that the result is a URL of the same host.
  if (url->encoded_host().empty()) return refuse();
  if (!IsServablePort(url->port())) return refuse();
  return "https://" + std::string(url->encoded_host_and_port());
}

base::Result<netip::Prefix> validatePrefix(std::string_view field, std::string_view text, bool want_ipv4) {
  auto prefix = netip::Prefix::Parse(base::TrimSpace(text));
  if (!prefix || prefix->Masked() != *prefix) {
    return base::Fail(ErrBadRequest("invalid_cidr", field, "{} is not a valid network prefix", base::Quote(text)));
  }
  // An IPv4-mapped IPv6 prefix is IPv4 space written as IPv6: it belongs to
  // neither family's field.
  const bool mapped = prefix->Is6() && prefix->addr().Is4In6();
  if (mapped || prefix->Is4() != want_ipv4) {
    return base::Fail(ErrBadRequest("invalid_cidr_family", field, "{} has the wrong address family", base::Quote(text)));
  }
  return *prefix;
}

base::Status validateDoH(std::string_view field, const std::vector<std::string>& urls) {
  for (const auto& u : urls) {
    if (!IsURLWithHost(u, {"https"})) {
      return base::Fail(ErrBadRequest("invalid_doh_url", field, "{} is not an https DoH URL", base::Quote(u)));
    }
  }
  return base::Ok();
}

base::Status validateOrgDefaults(const core::OrgDefaults& d) {
  static constexpr std::string_view kFields = "orgDefaults.";
  AddressPlan plan;
  KM_ASSIGN_OR_RETURN(plan.IPv4Range, validatePrefix("orgDefaults.ipv4Range", d.IPv4Range, true));
  KM_TRY(checkIPv4RangeSize(kFields, plan.IPv4Range));
  KM_ASSIGN_OR_RETURN(plan.MappingPoolV4, validatePrefix("orgDefaults.mappingPoolV4", d.MappingPoolV4, true));
  KM_TRY(checkMappingPoolSizes(kFields, plan.MappingPoolV4, std::nullopt));
  KM_ASSIGN_OR_RETURN(plan.VirtualPoolV4, validatePrefix("orgDefaults.virtualPoolV4", d.VirtualPoolV4, true));
  KM_TRY(checkPoolOverlaps(kFields, plan));
  if (d.IdpCheckIntervalSeconds < 60 || d.SessionTTLSeconds < 300 || d.NodeKeyTTLSeconds < 3600) {
    return base::Fail(ErrBadRequest("invalid_duration", "orgDefaults", "durations are below the minimum"));
  }
  return validateDoH("orgDefaults.dnsUpstreams", d.DNSUpstreams);
}

base::Status validateResolvers(const std::vector<std::string>& resolvers) {
  if (resolvers.empty()) {
    return base::Fail(
        ErrBadRequest("invalid_resolver", "externalResolvers", "at least one external resolver is required"));
  }
  for (const auto& r : resolvers) {
    auto ap = netip::AddrPort::Parse(r);
    if (!ap || ap->port() == 0) {
      return base::Fail(ErrBadRequest("invalid_resolver", "externalResolvers", "{} must be ip:port", base::Quote(r)));
    }
  }
  return base::Ok();
}

base::Status validateReplication(const ReplicationConfig& c) {
  if (c.Enabled && (c.Bucket.empty() || c.AccessKeyID.empty())) {
    return base::Fail(ErrBadRequest("invalid_replication", "replication", "bucket and access key are required"));
  }
  // Checked while replication is off too: turning it on later must not
  // meet an endpoint that was never valid.
  if (!c.Endpoint.empty() && !IsURLWithHost(c.Endpoint, {"https", "http"})) {
    return base::Fail(
        ErrBadRequest("invalid_replication", "replication.endpoint", "endpoint must be an http(s) URL"));
  }
  return base::Ok();
}

std::string StringsJSON(const std::vector<std::string>& texts) {
  boost::json::array a;
  for (const auto& t : texts) a.emplace_back(t);
  return boost::json::serialize(a);
}

std::string randomULA48() {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0xfd;
  const std::string random = secrets::RandomBytes(5);
  for (std::size_t i = 0; i < random.size(); ++i) bytes[1 + i] = static_cast<std::uint8_t>(random[i]);
  return netip::Prefix::Make(netip::Addr::V6(bytes), 48)->ToString();
}

std::string mappingV6From(std::string_view text) {
  auto prefix = netip::Prefix::Parse(text);
  if (!prefix || !prefix->Is6()) throw base::Abort("mapping pool of " + base::Quote(text) + ": not an IPv6 prefix");
  auto bytes = prefix->addr().As16();
  bytes[6] = bytes[7] = 0xff;
  // Masked: a prefix text is always the network address.
  return netip::Prefix::Make(netip::Addr::V6(bytes), 64)->Masked().ToString();
}

}  // namespace kestramar::core
