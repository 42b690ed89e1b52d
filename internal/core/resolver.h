#pragma once
// Name lookups through the instance's external resolvers: TXT lookups for
// the proof of e-mail domains and zones, host lookups for zone checks.
//
// The list of resolvers is asked for at every lookup, so a change of the
// instance settings applies to the next lookup. The wire exchange with one
// server is a DNSExchange, given to the resolver; the resolver decides the
// order of the servers, what an answer means and when to go on.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {

class TXTResolver {
 public:
  virtual ~TXTResolver() = default;
  // One text per TXT record of `name` (its strings joined without a
  // separator); empty when the name does not exist.
  virtual base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                           std::string_view name) const = 0;
};

// What a host lookup found: the first CNAME target of the answers (no
// trailing dot; empty when none) and the addresses in text form, IPv4 first.
struct HostAddrs {
  std::string CanonicalName;
  std::vector<std::string> Addresses;

  friend bool operator==(const HostAddrs&, const HostAddrs&) = default;
};

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The canonical name and the IPv4 and IPv6 addresses of `name`; both
  // empty when the name has no such records.
  virtual base::Result<HostAddrs> LookupHost(const base::Context& ctx, std::string_view name) const = 0;
};

// kCNAME is never asked; fakes use it to give A and AAAA answers a CNAME.
enum class DNSType { kA, kAAAA, kTXT, kCNAME };

// The answer of one server to one question.
struct DNSAnswer {
  static constexpr int kNoError = 0;
  static constexpr int kNXDomain = 3;

  int rcode = kNoError;
  // The records of the asked type in the answer section, whatever their
  // owner: addresses in text form, or one text per TXT record with its
  // strings joined.
  std::vector<std::string> records;
  // The target of the answer section's first CNAME record, as written;
  // empty when there is none.
  std::string cname;
};

// One question, recursion desired, to one server ("ip:port", an IPv6
// address in brackets) within `timeout`; a transport failure is a failure.
class DNSExchange {
 public:
  virtual ~DNSExchange() = default;
  virtual base::Result<DNSAnswer> Exchange(const base::Context& ctx, const std::string& server,
                                           std::string_view fqdn, DNSType type,
                                           std::chrono::milliseconds timeout) const = 0;
};

class dnsResolver final : public TXTResolver, public HostResolver {
 public:
  static constexpr std::chrono::seconds kExchangeTimeout{5};

  // `servers` gives the resolvers to ask, in order, at each lookup. Without
  // an exchange every lookup with servers fails.
  dnsResolver(std::function<std::vector<std::string>()> servers, std::shared_ptr<const DNSExchange> exchange);

  // Asks each server in order until one answers: NXDOMAIN gives an empty
  // list, NOERROR the records; another answer code (failing with its
  // mnemonic, "SERVFAIL") or a transport failure goes on with the next
  // server, and when all fail the last failure is returned. No servers:
  // "no external resolvers configured". The name is made fully qualified
  // first.
  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) const override;
  // An A, then an AAAA question, each asked of the servers in order until
  // one exchange succeeds, whatever its answer code; when no server answers
  // one of them the lookup fails with the last failure.
  base::Result<HostAddrs> LookupHost(const base::Context& ctx, std::string_view name) const override;

  // The resolvers a lookup starting now would ask.
  std::vector<std::string> servers() const { return servers_(); }

 private:
  // The first successful exchange of `type` over the servers, or the last
  // failure.
  base::Result<DNSAnswer> Ask(const base::Context& ctx, const std::vector<std::string>& servers,
                              const std::string& fqdn, DNSType type) const;

  std::function<std::vector<std::string>()> servers_;
  std::shared_ptr<const DNSExchange> exchange_;
};

// The exchange over UDP (TCP when the reply is truncated) with real
// servers, each exchange bounded by its time-out on the system clock.
std::shared_ptr<const DNSExchange> UDPExchange();

}  // namespace kestramar::core
