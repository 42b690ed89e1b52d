// Queries the node answers and acts on for its local users: connections
// into the mesh, DNS questions, pings, the owner of an address, the
// server's read-only API, and the names of jump hosts.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/agent/agent.h"
#include "internal/agent/dns.h"
#include "internal/controlclient/client.h"
#include "internal/controlproto/errors.h"
#include "internal/localapi/error.h"
#include "platform/dns/types.h"

namespace kestramar::agent {

namespace {

// Answers local requests by combining a snapshot of the agent's state with calls to the engine,
// the DNS component or the control client. The coroutines that read shared state copy the pointers
// they need while holding mu, and release it before their first co_await, so a slow call never
// blocks other users of the lock. Hosts are resolved against the network map first; dialling alone
// falls back to DNS. Most failures become local errors with a code and a text, while some are
// passed on unchanged.
constexpr const char* kNotUp = "not connected; run kestramar up";

// The identity provider's service addresses: TCP to them is carried by the
// tunnel to the server.
bool identityProvider(netip::Addr a) {
  static const netip::Addr v4 = netip::Addr::V4(100, 100, 100, 101);
  static const netip::Addr v6 = *netip::Addr::Parse("fd7a:6b6d:7273::101");
  const netip::Addr u = a.Unmap();
  return u == v4 || u == v6;
}

// Compares without regard to case, after dropping one trailing dot from host only: "Host-B."
// matches "HOST-B". The size test comes first because std::equal reads as many characters from
// host as peer has.
bool sameName(std::string_view peer, std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return peer.size() == host.size() && std::equal(peer.begin(), peer.end(), host.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The local code of a server error's code.
std::string_view localCode(std::string_view server) {
  // Four different refusals collapse into one local code; the caller still sees the server's own
  // message, which API passes along.
  if (server == "forbidden" || server == "org_suspended" || server == "device_inactive" ||
      server == "account_suspended")
    return localapi::kForbidden;
  if (server == "not_found") return localapi::kNotFound;
  // A code not listed above, such as "rate_limited", ends up here as a general failure.
  return localapi::kFailed;
}

}  // namespace

// The caller must hold mu, since nm is read here. A literal address is returned without checking
// that a peer holds it.
base::Result<netip::Addr> Agent::resolveLocked(std::string_view host) {
  if (auto a = netip::Addr::Parse(host)) return *a;
  if (nm) {
    for (const controlproto::Node& p : nm->peers) {
      // A peer without addresses is skipped even when its name matches, so front() is never called
      // on an empty list.
      if (!p.addresses.empty() && sameName(p.name, host)) return p.addresses.front();
    }
  }
  return localapi::Fail(localapi::kNotFound, fmt::format("no peer named \"{}\"", host));
}

base::Task<base::Result<packet::Conn>> Agent::Dial(base::Context ctx, std::string network, std::string host,
                                                   std::uint16_t port) {
  if (network != "tcp" && network != "udp") co_return localapi::Fail(localapi::kBadRequest, "network must be tcp or udp");
  std::shared_ptr<dataplane::Engine> e;
  base::Result<netip::Addr> addr;
  {
    std::lock_guard lock(mu);
    e = eng;
    addr = resolveLocked(host);
  }
  // Tested before the address, so without an engine the caller hears "not connected" whatever the
  // host was.
  if (!e) co_return localapi::Fail(localapi::kFailed, kNotUp);
  if (!addr) {
    // Names outside the map: what the node's DNS answers for them.
    auto found = co_await dns->lookup(ctx, host);
    // A failed or empty lookup reports the original "no peer named" error, not the DNS one.
    if (!found || found->empty()) co_return std::unexpected(addr.error());
    addr = found->front();
  }
  // Checked after resolution, so a name that resolves to one of these addresses takes the tunnel
  // as well. The port plays no part on this path.
  if (network == "tcp" && identityProvider(*addr)) {
    auto tunnel = co_await tunnelDial(std::move(ctx));
    if (!tunnel) co_return localapi::Fail(localapi::kFailed, tunnel.error().message());
    co_return packet::Conn::Stream(std::move(*tunnel));
  }
  auto conn = co_await e->Dial(std::move(ctx), network, netip::AddrPort(*addr, port));
  if (!conn) co_return localapi::Fail(localapi::kFailed, conn.error().message());
  co_return std::move(*conn);
}

base::Task<base::Result<localapi::DNSQueryResult>> Agent::DNSQuery(base::Context ctx, std::string name,
                                                                  std::string type) {
  if (type.empty()) type = "A";
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::optional<std::uint16_t> qtype = dns::TypeFromName(type);
  if (!qtype || name.empty()) co_return localapi::Fail(localapi::kBadRequest, "invalid name or type");
  // The dot is added after the emptiness test; otherwise an empty name would turn into the root
  // name and pass.
  if (!name.ends_with('.')) name += '.';
  dns::Message q;
  q.rd = true;
  q.question.Add(dns::Question{.name = name, .type = *qtype, .klass = dns::kClassIN});
  // A name the wire cannot carry (a label over 63 bytes, a name over 255)
  // is the caller's fault, not the resolver's.
  if (dns::PackedLength(q) == 0) co_return localapi::Fail(localapi::kBadRequest, "invalid name or type");
  // Query yields a message rather than a result, so a resolver failure reaches the caller as an
  // Rcode such as SERVFAIL.
  const dns::Message reply = co_await dns->Query(std::move(ctx), std::move(q));
  localapi::DNSQueryResult out;
  out.Rcode = dns::RcodeName(reply.rcode);
  for (const dns::Record& r : reply.answer) out.Answers.push_back(dns::RecordText(r));
  co_return out;
}

base::Task<base::Result<localapi::PingResult>> Agent::Ping(base::Context ctx, std::string target) {
  std::shared_ptr<dataplane::Engine> e;
  base::Result<netip::Addr> addr;
  {
    std::lock_guard lock(mu);
    e = eng;
    addr = resolveLocked(target);
  }
  // Unlike Dial, an unknown target is reported before a missing engine, and DNS is not tried.
  if (!addr) co_return std::unexpected(addr.error());
  if (!e) co_return localapi::Fail(localapi::kFailed, kNotUp);
  auto got = co_await e->Ping(std::move(ctx), *addr);
  if (!got) co_return localapi::Fail(localapi::kFailed, got.error().message());
  localapi::PingResult out;
  out.Peer = std::move(got->Peer);
  out.IP = got->IP.ToString();
  out.Endpoint = std::move(got->Endpoint);
  out.Relay = got->Relay;
  out.Latency = got->Latency;
  co_return out;
}

base::Result<localapi::WhoIs> Agent::WhoIs(netip::Addr addr) {
  std::lock_guard lock(mu);
  // The address index is rebuilt only when the map pointer has changed. Its values point into the
  // nodes of that map, so a map must not be altered in place once it has been indexed.
  if (nm && whoIsOf_ != nm) {
    whoIs_.clear();
    whoIs_.reserve(nm->peers.size() * 2 + nm->self.addresses.size());
    // Self goes in first, and emplace keeps an existing key, so the node's own address wins over a
    // peer claiming the same one.
    for (const auto& a : nm->self.addresses) whoIs_.emplace(a, &nm->self);
    for (const controlproto::Node& p : nm->peers) {
      for (const auto& a : p.addresses) whoIs_.emplace(a, &p);  // the first holder stays
    }
    whoIsOf_ = nm;
  }
  if (nm) {
    if (auto it = whoIs_.find(addr); it != whoIs_.end()) return localapi::WhoIs{*it->second};
  }
  return localapi::Fail(localapi::kNotFound, "no peer has address " + addr.ToString());
}

base::Task<base::Result<apiReply>> Agent::API(base::Context ctx, std::string path) {
  std::shared_ptr<controlclient::Client> c;
  bool running = false;
  {
    std::lock_guard lock(mu);
    c = client;
    running = state == "running";
  }
  // Both conditions count: a client may exist while the agent is stopped.
  if (!c || !running) co_return localapi::Fail(localapi::kFailed, "not connected");
  auto got = co_await c->API(std::move(ctx), std::move(path));
  if (!got) {
    // Errors carrying a server record are translated and keep their message; others are returned
    // untouched, without a local code.
    if (const controlproto::Error* se = controlproto::AsError(got.error()))
      co_return localapi::Fail(localCode(se->code), se->message);
    co_return std::unexpected(got.error());
  }
  co_return apiReply{.type = std::move(got->contentType), .body = std::move(got->body)};
}

base::Task<base::Result<std::vector<netip::Addr>>> Agent::jumpResolve(base::Context ctx, std::string host) {
  // A configured resolver's answer is final, even an empty list. Only an empty system lookup
  // becomes a failure below.
  if (cfg.Resolver) co_return co_await cfg.Resolver(std::move(ctx), std::move(host));
  std::vector<netip::Addr> addrs = co_await systemLookup(std::move(ctx), std::move(host));
  if (addrs.empty()) co_return base::Fail("the name does not resolve");
  co_return addrs;
}

}  // namespace kestramar::agent
