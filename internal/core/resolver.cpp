/*
 * Asks external DNS servers for TXT records and host addresses, falling back from one server to
 * the next. Both lookups fetch the server list once, make the name fully qualified and go through
 * Ask, which does the exchanges. They differ in what ends the search: a TXT lookup hands Ask one
 * server at a time so that it can judge the answer code, while a host lookup hands it the whole
 * list and takes the first reply.
 */
#include "internal/core/resolver.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/dns/message.h"

namespace kestramar::core {
namespace {

constexpr const char* kNoResolvers = "no external resolvers configured";

// "example.com" becomes "example.com."; a name that already ends in a dot is unchanged, and an
// empty one becomes ".".
std::string fullyQualified(std::string_view name) {
  std::string fqdn(name);
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  return fqdn;
}

}  // namespace

dnsResolver::dnsResolver(std::function<std::vector<std::string>()> servers,
                         std::shared_ptr<const DNSExchange> exchange)
    : servers_(std::move(servers)), exchange_(std::move(exchange)) {}

base::Result<DNSAnswer> dnsResolver::Ask(const base::Context& ctx, const std::vector<std::string>& servers,
                                         const std::string& fqdn, DNSType type) const {
  std::optional<base::Failure> last;
  for (const auto& server : servers) {
    // Checked before each server, so a cancelled lookup stops instead of waiting on the rest of
    // the list.
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (!exchange_) {
      last = base::Failure(fmt::format("dns {}: no DNS client to ask it", server));
      continue;
    }
    auto answer = exchange_->Exchange(ctx, server, fqdn, type, kExchangeTimeout);
    if (answer) return answer;
    last = answer.error().Wrap(fmt::format("dns {}", server));
  }
  // `last` is set here only because the list is not empty: each round either returns or stores a
  // failure. Callers must therefore turn away an empty list first, as both lookups do.
  return base::Fail(std::move(*last));
}

base::Result<std::vector<std::string>> dnsResolver::LookupTXT(const base::Context& ctx,
                                                              std::string_view name) const {
  const std::vector<std::string> servers = servers_();
  if (servers.empty()) return base::Fail(kNoResolvers);
  const std::string fqdn = fullyQualified(name);
  std::optional<base::Failure> last;
  // One server at a time, so that an answer code other than NOERROR and
  // NXDOMAIN passes on to the next server like a transport failure.
  for (const auto& server : servers) {
    auto answer = Ask(ctx, {server}, fqdn, DNSType::kTXT);
    if (!answer) {
      // A cancelled context is reported as such and not as this server's failure.
      if (auto err = ctx.Err()) return base::Fail(*err);
      last = std::move(answer).error();
      continue;
    }
    if (answer->rcode == DNSAnswer::kNXDomain) return std::vector<std::string>{};
    if (answer->rcode == DNSAnswer::kNoError) return std::move(answer->records);
    last = base::Failure(dns::RcodeName(static_cast<std::uint16_t>(answer->rcode)));
  }
  return base::Fail(std::move(*last));
}

base::Result<HostAddrs> dnsResolver::LookupHost(const base::Context& ctx, std::string_view name) const {
  const std::vector<std::string> servers = servers_();
  if (servers.empty()) return base::Fail(kNoResolvers);
  const std::string fqdn = fullyQualified(name);
  HostAddrs out;
  // The order of the questions puts IPv4 addresses first and lets the CNAME of the A answer win
  // over that of the AAAA answer.
  for (DNSType type : {DNSType::kA, DNSType::kAAAA}) {
    KM_ASSIGN_OR_RETURN(DNSAnswer answer, Ask(ctx, servers, fqdn, type));
    if (out.CanonicalName.empty() && !answer.cname.empty()) {
      out.CanonicalName = std::move(answer.cname);
      if (out.CanonicalName.back() == '.') out.CanonicalName.pop_back();
    }
    out.Addresses.insert(out.Addresses.end(), std::make_move_iterator(answer.records.begin()),
                         std::make_move_iterator(answer.records.end()));
  }
  return out;
}

}  // namespace kestramar::core
