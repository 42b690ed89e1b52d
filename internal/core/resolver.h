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
#include <initializer_list>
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

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The IPv4 and IPv6 addresses of `name`, in text form; empty when the
  // name does not exist.
  virtual base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                            std::string_view name) const = 0;
};

enum class DNSType { kA, kAAAA, kTXT };

// The answer of one server to one question.
struct DNSAnswer {
  static constexpr int kNoError = 0;
  static constexpr int kNXDomain = 3;

  int rcode = kNoError;
  // The records of the asked type: addresses in text form, or one text per
  // TXT record with its strings joined.
  std::vector<std::string> records;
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
  // list, NOERROR the records; another answer code or a transport failure
  // goes on with the next server, and when all fail the last failure is
  // returned. No servers: "no external resolvers configured". The name is
  // made fully qualified first.
  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) const override;
  // The same with an A and an AAAA question to each server; a server has
  // answered when both questions were answered.
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view name) const override;

  // The resolvers a lookup starting now would ask.
  std::vector<std::string> servers() const { return servers_(); }

 private:
  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, std::string_view name,
                                                std::initializer_list<DNSType> types) const;

  std::function<std::vector<std::string>()> servers_;
  std::shared_ptr<const DNSExchange> exchange_;
};

}  // namespace kestramar::core
