#include "internal/core/resolver.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace kestramar::core {

dnsResolver::dnsResolver(std::function<std::vector<std::string>()> servers,
                         std::shared_ptr<const DNSExchange> exchange)
    : servers_(std::move(servers)), exchange_(std::move(exchange)) {}

base::Result<std::vector<std::string>> dnsResolver::LookupTXT(const base::Context& ctx,
                                                              std::string_view name) const {
  return Lookup(ctx, name, {DNSType::kTXT});
}

base::Result<std::vector<std::string>> dnsResolver::LookupHost(const base::Context& ctx,
                                                               std::string_view name) const {
  return Lookup(ctx, name, {DNSType::kA, DNSType::kAAAA});
}

base::Result<std::vector<std::string>> dnsResolver::Lookup(const base::Context& ctx, std::string_view name,
                                                           std::initializer_list<DNSType> types) const {
  const std::vector<std::string> servers = servers_();
  if (servers.empty()) return base::Fail("no external resolvers configured");
  std::string fqdn(name);
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  std::optional<base::Failure> last;
  for (const auto& server : servers) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (!exchange_) {
      last = base::Failure(fmt::format("dns {}: no DNS client to ask it", server));
      continue;
    }
    std::vector<std::string> records;
    bool answered = true;
    for (DNSType type : types) {
      auto answer = exchange_->Exchange(ctx, server, fqdn, type, kExchangeTimeout);
      if (!answer) {
        last = answer.error().Wrap(fmt::format("dns {}", server));
        answered = false;
        break;
      }
      if (answer->rcode == DNSAnswer::kNXDomain) continue;
      if (answer->rcode != DNSAnswer::kNoError) {
        last = base::Failure(fmt::format("dns {}: answer code {} for {}", server, answer->rcode, fqdn));
        answered = false;
        break;
      }
      records.insert(records.end(), std::make_move_iterator(answer->records.begin()),
                     std::make_move_iterator(answer->records.end()));
    }
    if (answered) return records;
  }
  return base::Fail(std::move(*last));
}

}  // namespace kestramar::core
