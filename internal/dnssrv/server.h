#pragma once
// The mesh DNS answerer: one Server answers the queries of every
// organisation's nodes from the organisation's snapshot.
//
// Answer decides, in a fixed order, who answers: a format check, the
// sign-in tunnel host, the policy's verdict (a mesh answer, no such name,
// blocked, or a name mapped through an exit), and otherwise the
// organisation's upstream resolvers. It never fails: every outcome is a
// reply message. It takes no lock; the hooks must be safe for concurrent
// use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/policy/policy.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/dns/message.h"
#include "platform/netip/netip.h"

namespace kestramar::dnssrv {

// Private EDNS options, recognised by code alone.
inline constexpr std::uint16_t kOptNoMapping = 65301;     // query: do not map through an exit
inline constexpr std::uint16_t kOptTellForwarded = 65302;  // query: say whether forwarded

// Fixed values of the answers.
inline constexpr std::uint32_t kAnswerTTL = 60;
inline constexpr std::string_view kSoaMname = "ns.kestramar.invalid.";
inline constexpr std::string_view kSoaRname = "hostmaster.kestramar.invalid.";
inline constexpr netip::Addr kTunnelV4 = netip::Addr::V4(100, 100, 100, 101);
inline const netip::Addr kTunnelV6 = netip::Addr::V6(
    {0xfd, 0x7a, 0x6b, 0x6d, 0x72, 0x73, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01});
inline constexpr std::uint16_t kDefaultPayload = 4096;

// Sends a query to upstream resolvers.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual base::Task<base::Result<dns::Message>> Exchange(base::Context ctx, const dns::Message& query,
                                                          const std::vector<std::string>& upstreams) = 0;
};

// The addresses of a name mapped through an exit; an invalid address gives
// no record of its family.
struct MappedAddrs {
  netip::Addr v4;
  netip::Addr v6;
};

// The decoded filter lists of every organisation (the filter cache).
class FilterCache;

class Server {
 public:
  // Sends forwarded queries; none means every forward is answered SERVFAIL.
  std::shared_ptr<dnssrv::Upstream> Upstream;
  // The mapped addresses of a name under an exit's domain route (context,
  // organisation id, app id, name).
  std::function<base::Task<base::Result<MappedAddrs>>(base::Context, std::string, std::string, std::string)> MapName;
  // TTL of mapped answers, in whole seconds on the wire.
  std::chrono::nanoseconds MappingTTL = std::chrono::seconds(300);
  // Source of the organisations' filter lists; none consults no list.
  FilterCache* Filters = nullptr;
  // The host name of the sign-in tunnel; empty or unset: none.
  std::function<std::string()> TunnelHost;

  // Fills `out` with the reply to `query` (asked by the device of the
  // organisation whose snapshot is `snap`). Removes the private options from
  // `query`. The arguments must stay alive until the call completes.
  base::Task<void> Answer(base::Context ctx, const policy::OrgState& snap, std::string_view org,
                          std::string_view device, dns::Message& query, base::TimePoint now,
                          dns::Message& out) const;
  // The same, returning the reply.
  base::Task<dns::Message> Answer(base::Context ctx, const policy::OrgState& snap, std::string_view org,
                                  std::string_view device, dns::Message& query, base::TimePoint now) const;

  // The upstream resolvers' reply to `query` for the organisation, with the
  // query's ID; SERVFAIL on any failure.
  base::Task<void> forward(base::Context ctx, const policy::OrgState& snap, std::string_view org,
                           const dns::Message& query, dns::Message& out) const;
};

// An empty reply to `query` with `rcode` (see the reply rules in server.cpp).
void reply(const dns::Message& query, std::uint16_t rcode, dns::Message& out);
// Answer records of `name` for `qtype` (A: the IPv4 addresses, AAAA: the
// IPv6 ones, other types none), class IN, in the order given.
void addrRecords(std::string_view name, std::uint16_t qtype, std::span<const netip::Addr> addrs,
                 std::uint32_t ttl, dns::Slots<dns::Record>& out);
// NOERROR with addrRecords of the question; never authoritative.
void addrReply(const dns::Message& query, std::span<const netip::Addr> addrs, std::uint32_t ttl,
               dns::Message& out);
// `reply` with `rcode` and the negative SOA in the authority section.
void negative(const policy::OrgState& snap, const dns::Message& query, std::uint16_t rcode, dns::Message& out);
// Whether the query's OPT record carried option `code`; removes every one.
bool takeOpt(dns::Message& query, std::uint16_t code);
// Appends option `code` with the one data byte 1 to the reply's OPT record,
// adding one (the query's payload size, or 4096) when there is none.
void addOpt(dns::Message& reply, const dns::Message& query, std::uint16_t code);

}  // namespace kestramar::dnssrv
