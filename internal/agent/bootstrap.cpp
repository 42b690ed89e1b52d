/*
 * Finds the addresses of a host and dials them, keeping what it found so that later dials need not
 * wait for a lookup. dialBypass takes addresses from bootstrapAddrs, tries them in order, and asks
 * resolveHost once more if the remembered ones fail. resolveHost goes through lookupBootstrap:
 * first the engine's nameservers, asked by a small DNS client over UDP with TCP for truncated
 * replies, then the system lookup. The remembered addresses and the times of their refreshes are
 * shared between calls under hostMu, which is not held while a lookup or a dial is awaited.
 */
#include "internal/agent/bootstrap.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/localapi/error.h"
#include "platform/base/asio_context.h"
#include "platform/base/big_endian.h"
#include "platform/base/wakeup.h"
#include "platform/dns/client.h"
#include "platform/http/byte_stream.h"

namespace kestramar::agent {

namespace asio = boost::asio;

std::string JoinHostPort(const netip::Addr& addr, std::uint16_t port) {
  std::string text = addr.ToString();
  if (text.find(':') != std::string::npos) return fmt::format("[{}]:{}", text, port);
  return fmt::format("{}:{}", text, port);
}

namespace {

netip::Addr Unmapped(netip::Addr a) { return a.Unmap(); }

}  // namespace

// Tries the addresses one after another and stops at the first connection. If all fail, the caller
// gets the error of the last one; an empty list has an error of its own.
base::Task<base::Result<packet::Conn>> dialEach(base::Context ctx, const packet::ConnDialFunc& dial,
                                                std::string network, std::vector<netip::Addr> addrs,
                                                std::uint16_t port) {
  std::optional<base::Failure> last;
  for (const auto& a : addrs) {
    auto c = co_await dial(ctx, network, JoinHostPort(a, port));
    if (c) co_return c;
    last = c.error();
  }
  if (!last) co_return base::Fail("no address to dial");
  co_return base::Fail(*last);
}

// The earlier of the exchange's own limit and the caller's deadline, so a single question can
// never outlast its caller.
std::chrono::steady_clock::time_point queryDeadline(const base::Context& ctx) {
  auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  return deadline;
}

namespace {

// Returned for whatever Matches rejects, a different question as well as a different id.
const base::Failure kIdMismatch("dns: reply id mismatch");

// The exchange's own context: its deadline on `clock`, so that virtual
// time ends it in tests.
base::Context ExchangeContext(const base::Context& ctx, const base::Clock& clock) {
  const auto deadline = queryDeadline(ctx);
  auto left = deadline - std::chrono::steady_clock::now();
  // A deadline already past becomes a timeout of zero, not a negative one.
  if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
  return ctx.WithTimeout(left, clock);
}

// A reply belongs to the query if it has the same id, is marked as a response and repeats the same
// questions in the same order. Names are compared without regard to case, since DNS names are
// case-insensitive.
bool Matches(const dns::Message& q, const dns::Message& r) {
  if (r.id != q.id || !r.qr) return false;
  if (r.question.size() != q.question.size()) return false;
  for (std::size_t i = 0; i < q.question.size(); ++i) {
    const auto& a = q.question[i];
    const auto& b = r.question[i];
    if (a.type != b.type || a.klass != b.klass || a.name.size() != b.name.size()) return false;
    for (std::size_t k = 0; k < a.name.size(); ++k) {
      // The casts matter: std::tolower is undefined for negative values, which a plain char above
      // 127 can be.
      if (std::tolower(static_cast<unsigned char>(a.name[k])) != std::tolower(static_cast<unsigned char>(b.name[k])))
        return false;
    }
  }
  return true;
}

// Sends the already packed query again over a stream. It makes its own exchange context, so the
// time the UDP attempt used does not count against it, except through the caller's deadline.
base::Task<base::Result<dns::Message>> OverTcp(base::Context ctx, const base::Clock& clock,
                                               const packet::ConnDialFunc& dial, const std::string& address,
                                               const std::vector<std::uint8_t>& wire) {
  base::Context xctx = ExchangeContext(ctx, clock);
  auto c = co_await dial(xctx, "tcp", address);
  if (!c) co_return base::Fail(c.error());
  http::ByteStreamPtr s = c->TakeStream();
  if (!s) co_return base::Fail("dns: the dialler gave no stream for tcp");
  // Closes the stream on every way out, including the early failures. It is declared after `s` and
  // so destroyed before it, while the pointer is still valid.
  struct Closer {
    http::ByteStream* s;
    ~Closer() { s->Close(); }
  } closer{s.get()};
  std::vector<std::uint8_t> out(2 + wire.size());
  // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes are sent
  // as 1, 44.
  out[0] = static_cast<std::uint8_t>(wire.size() >> 8);
  out[1] = static_cast<std::uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), out.begin() + 2);
  auto wrote = co_await base::WithContext(xctx, asio::async_write(*s, asio::buffer(out), asio::use_awaitable));
  if (!wrote) co_return base::Fail(wrote.error());
  std::array<std::uint8_t, 2> len{};
  auto got = co_await base::WithContext(xctx, asio::async_read(*s, asio::buffer(len), asio::use_awaitable));
  if (!got) co_return base::Fail(got.error());
  // The same prefix read back: 1, 44 gives 256 + 44 = 300. Two bytes cap the buffer at 65535.
  std::vector<std::uint8_t> reply((std::size_t(len[0]) << 8) | len[1]);
  auto body = co_await base::WithContext(xctx, asio::async_read(*s, asio::buffer(reply), asio::use_awaitable));
  if (!body) co_return base::Fail(body.error());
  dns::Message m;
  if (auto parsed = dns::Parse(reply, m); !parsed) co_return base::Fail(parsed.error());
  co_return m;
}

}  // namespace

// One question to one nameserver: UDP first, then TCP if the reply says it was cut short. The
// query is packed once and the same bytes serve both.
base::Task<base::Result<dns::Message>> exchangeVia(base::Context ctx, const base::Clock& clock,
                                                   packet::ConnDialFunc dial, netip::AddrPort nameserver,
                                                   const dns::Message& query) {
  std::vector<std::uint8_t> wire;
  if (auto packed = dns::Pack(query, wire); !packed) co_return base::Fail(packed.error());
  const std::string address = JoinHostPort(nameserver.addr(), nameserver.port());
  dns::Message reply;
  {
    // The context and the datagram connection live only in this block, so the connection is closed
    // before a TCP exchange starts.
    base::Context xctx = ExchangeContext(ctx, clock);
    auto c = co_await dial(xctx, "udp", address);
    if (!c) co_return base::Fail(c.error());
    packet::DatagramConnPtr d = c->TakeDatagram();
    if (!d) co_return base::Fail("dns: the dialler gave no datagram connection for udp");
    struct Closer {
      packet::DatagramConn* d;
      ~Closer() { d->Close(); }
    } closer{d.get()};
    if (auto wrote = co_await d->Write(xctx, wire); !wrote) co_return base::Fail(wrote.error());
    std::vector<std::uint8_t> buf(kMaxUDPReply);
    auto n = co_await d->Read(xctx, buf);
    if (!n) co_return base::Fail(n.error());
    // Only the `n` bytes received are parsed; the rest of the buffer is still zeros.
    if (auto parsed = dns::Parse(std::span(buf.data(), *n), reply); !parsed) co_return base::Fail(parsed.error());
  }
  // Checked before the truncation bit, so only a reply to this query can lead to a TCP exchange.
  if (!Matches(query, reply)) co_return base::Fail(kIdMismatch);
  if (reply.tc) co_return co_await OverTcp(ctx, clock, dial, address, wire);
  co_return reply;
}

// Asks for one record type and returns the addresses. A failed exchange and an answer without
// addresses look the same to the caller: an empty list.
base::Task<std::vector<netip::Addr>> queryVia(base::Context ctx, const base::Clock& clock,
                                              packet::ConnDialFunc dial, netip::AddrPort nameserver,
                                              std::string host, std::uint16_t qtype) {
  dns::Message q;
  // The upper bound is exclusive, so the id is spread evenly over 0 to 65535.
  q.id = static_cast<std::uint16_t>(randombytes_uniform(65536));
  q.rd = true;
  auto& question = q.question.Add();
  // The question carries an absolute name: "ctl.example.test" becomes "ctl.example.test.", and a
  // name that already ends in a dot is kept.
  question.name = host.ends_with('.') ? host : host + ".";
  question.type = qtype;
  question.klass = dns::kClassIN;
  auto reply = co_await exchangeVia(std::move(ctx), clock, std::move(dial), nameserver, q);
  std::vector<netip::Addr> out;
  if (!reply) co_return out;
  // Takes address records whatever name they belong to, so the addresses behind an alias count
  // while the alias record itself is skipped.
  for (const auto& rr : reply->answer) {
    if (rr.type == dns::kTypeA) {
      std::array<std::uint8_t, 4> b{};
      // An IPv4 address sits in the first four bytes of the record's address field.
      std::copy_n(rr.rdata.ip.begin(), 4, b.begin());
      out.push_back(netip::Addr::V4(b));
    } else if (rr.type == dns::kTypeAAAA) {
      out.push_back(Unmapped(netip::Addr::V6(rr.rdata.ip)));
    }
  }
  co_return out;
}

namespace {

// One question of a pair, run beside the other; `done` tells the end.
struct halfResult {
  explicit halfResult(asio::any_io_executor ex) : done(std::move(ex)) {}
  base::Wakeup done;
  std::vector<netip::Addr> addrs;
};

// Runs detached, so it owns its arguments and shares the result. The clock is only pointed to;
// resolveVia keeps it valid by waiting for the end.
base::Task<void> AskInto(std::shared_ptr<halfResult> out, base::Context ctx, const base::Clock* clock,
                         packet::ConnDialFunc dial, netip::AddrPort nameserver, std::string host,
                         std::uint16_t qtype) {
  out->addrs = co_await queryVia(std::move(ctx), *clock, std::move(dial), nameserver, std::move(host), qtype);
  // Comes after the addresses are stored, as the waiter reads them as soon as it wakes.
  out->done.Notify();
}

}  // namespace

// Asks the nameservers in order and returns what the first useful one gives. The next is asked
// only if both questions to this one brought no address.
base::Task<std::vector<netip::Addr>> resolveVia(base::Context ctx, const base::Clock& clock,
                                                packet::ConnDialFunc dial, std::vector<netip::Addr> nameservers,
                                                std::string host) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& ns : nameservers) {
    // Once the caller's context has ended, the remaining nameservers are not asked.
    if (ctx.Done()) break;
    const netip::AddrPort at(ns, kNameserverPort);
    // A and AAAA at once; both are awaited.
    auto v6 = std::make_shared<halfResult>(ex);
    asio::co_spawn(ex, AskInto(v6, ctx, &clock, dial, at, host, dns::kTypeAAAA), asio::detached);
    std::vector<netip::Addr> found = co_await queryVia(ctx, clock, dial, at, host, dns::kTypeA);
    // Waits without the caller's context, so that the spawned question is over before this frame
    // goes. The wait is still bounded, because that question has its own time limits.
    base::IgnoreFailure(co_await v6->done.Wait(base::Context::Background()), "a background context never ends");
    // IPv4 goes first, and since dialEach keeps the order, it is also dialled first.
    found.insert(found.end(), v6->addrs.begin(), v6->addrs.end());
    if (!found.empty()) co_return found;
  }
  co_return std::vector<netip::Addr>{};
}

// Two stages, each with its own time limit, so slow nameservers cannot use up the time of the
// system lookup. With no nameservers the first stage is skipped and `dial`, which may then be
// empty, is never called.
base::Task<std::vector<netip::Addr>> lookupBootstrap(base::Context ctx, const base::Clock& clock,
                                                     std::vector<netip::Addr> nameservers,
                                                     packet::ConnDialFunc dial, std::string host,
                                                     LookupFunc systemLookup) {
  if (!nameservers.empty()) {
    base::Context stage = ctx.WithTimeout(kBootstrapStage, clock);
    auto found = co_await resolveVia(stage, clock, dial, nameservers, host);
    if (!found.empty()) co_return found;
  }
  base::Context stage = ctx.WithTimeout(kBootstrapStage, clock);
  co_return co_await systemLookup(stage, host);
}

base::Task<std::vector<netip::Addr>> platformLookup(base::Context ctx, base::WorkerPool& pool, std::string host) {
  // getaddrinfo cannot be cancelled: the job runs to its end on the pool
  // while a caller whose context ended goes on without it. The signal
  // belongs to the caller (its frame, on its loop); once the caller stops
  // waiting, the job no longer touches it, as the loop may be gone by the
  // time the lookup ends.
  struct Shared {
    // Guards `done` only. The addresses need no lock: the job fills them before it signals, and
    // the caller reads them only after the signal.
    std::mutex mu;
    base::Wakeup* done = nullptr;  // while the caller waits
    std::vector<netip::Addr> addrs;
  };
  // Clears the pointer on every way out of the coroutine. Its object is declared after `done` and
  // so destroyed first, which leaves no moment when the job could reach a dead signal.
  struct StopWaiting {
    Shared& shared;
    ~StopWaiting() {
      std::lock_guard lock(shared.mu);
      shared.done = nullptr;
    }
  };
  if (ctx.Done()) co_return std::vector<netip::Addr>{};
  base::Wakeup done(co_await asio::this_coro::executor);
  auto shared = std::make_shared<Shared>();
  shared->done = &done;
  const StopWaiting stop_waiting{*shared};
  // The job copies the host and shares the result, so it holds nothing that lives in the caller's
  // frame.
  const bool queued = pool.Queue([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists the same address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
          const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
          std::array<std::uint8_t, 4> b{};
          // Copied as bytes, without swapping: the socket address already holds them in network
          // order, which is the order V4 is given elsewhere in this code.
          std::memcpy(b.data(), &sa->sin_addr, 4);
          shared->addrs.push_back(netip::Addr::V4(b));
        } else if (p->ai_family == AF_INET6) {
          const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
          std::array<std::uint8_t, 16> b{};
          std::memcpy(b.data(), &sa->sin6_addr, 16);
          shared->addrs.push_back(Unmapped(netip::Addr::V6(b)));
        }
      }
      ::freeaddrinfo(res);
    }
    // Held across the Notify, so the caller cannot drop its signal between the check and the call.
    // A failed lookup signals too, with an empty list.
    std::lock_guard lock(shared->mu);
    if (shared->done) shared->done->Notify();
  });
  if (!queued) co_return std::vector<netip::Addr>{};
  // The context ended first. The job may still be adding addresses, so they must not be read here.
  if (!co_await done.Wait(ctx)) co_return std::vector<netip::Addr>{};
  co_return shared->addrs;
}

// ---- The agent's side ----

base::Task<std::vector<netip::Addr>> Agent::systemLookup(base::Context ctx, std::string host) {
  // A hook, when set, replaces the platform's resolver completely.
  if (auto fn = hooks_->systemLookup) co_return co_await fn(std::move(ctx), std::move(host));
  co_return co_await platformLookup(std::move(ctx), *pool_, std::move(host));
}

// Makes a dialler that opens its sockets directly, without an engine. With a VPN configured, each
// socket first goes through the hook, whose status is that of Protect.
packet::ConnDialFunc Agent::plainDialer() {
  http::SocketHook hook;
  if (auto vpn = cfg.VPN) {
    hook = [vpn](int fd) -> base::Status {
      int off = 0;
      // The result is ignored on purpose: a socket that keeps its keepalive setting can still be
      // used.
      static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off));
      return vpn->Protect(fd);
    };
  }
  // The coroutine reads `hook` from the closure, so the returned function has to stay alive until
  // the awaited call ends. dialEach holds it by reference, and its callers keep it for the whole
  // await.
  return [hook](base::Context ctx, std::string network, std::string address) -> base::Task<base::Result<packet::Conn>> {
    auto ex = co_await asio::this_coro::executor;
    if (network == "udp") {
      auto d = co_await packet::DialUdp(ex, address, hook);
      if (!d) co_return base::Fail(d.error());
      co_return packet::Conn::Datagram(std::move(*d));
    }
    if (network != "tcp") co_return base::Fail(fmt::format("dial {}: unsupported network", network));
    auto s = co_await base::WithContext(ctx, http::DialTcp(ex, address, hook));
    if (!s) co_return base::Fail(s.error());
    co_return packet::Conn::Stream(std::move(*s));
  };
}

// The caller holds hostMu. A known host has its list replaced, a new one may push another out, and
// a long list keeps only its first kMaxAddrsPerHost entries.
void Agent::rememberLocked(const std::string& host, std::vector<netip::Addr> addrs) {
  if (addrs.size() > kMaxAddrsPerHost) addrs.resize(kMaxAddrsPerHost);
  auto it = hostAddrs.find(host);
  // Only a new host needs room; replacing the list of a known one does not make the map grow.
  if (it == hostAddrs.end() && hostAddrs.size() >= kMaxHosts) {
    // The host refreshed longest ago (never refreshed counts as oldest)
    // makes room.
    auto oldest = hostAddrs.end();
    base::TimePoint oldestAt = base::TimePoint::max();
    for (auto h = hostAddrs.begin(); h != hostAddrs.end(); ++h) {
      auto asked = hostAsked.find(h->first);
      const base::TimePoint at = asked == hostAsked.end() ? base::TimePoint::min() : asked->second;
      // The comparison is strict, so among hosts of the same age, such as several never refreshed,
      // the first in map order goes.
      if (at < oldestAt) {
        oldestAt = at;
        oldest = h;
      }
    }
    // This erase comes first because its key lives in the entry that the next line destroys.
    hostAsked.erase(oldest->first);
    hostAddrs.erase(oldest);
  }
  hostAddrs[host] = std::move(addrs);
}

// Looks the host up and remembers what it finds. An empty lookup falls back to the remembered
// addresses, so an empty result means that nothing is known at all.
base::Task<std::vector<netip::Addr>> Agent::resolveHost(base::Context ctx, std::shared_ptr<dataplane::Engine> e,
                                                        std::string host) {
  std::vector<netip::Addr> nameservers;
  packet::ConnDialFunc dial;
  // Without an engine both stay empty, and lookupBootstrap goes straight to the system lookup.
  if (e) {
    nameservers = e->BaseNameservers();
    // The function shares ownership of the engine, which therefore outlives the dials made through
    // it.
    dial = [e](base::Context c, std::string network, std::string address) {
      return e->SystemDial(std::move(c), std::move(network), std::move(address));
    };
  }
  LookupFunc lookup = [this](base::Context c, std::string h) { return systemLookup(std::move(c), std::move(h)); };
  auto found = co_await lookupBootstrap(ctx, *clock_, std::move(nameservers), std::move(dial), host, lookup);
  // Locked only now, after the await, so other calls can use the map while the lookup runs.
  std::lock_guard lock(hostMu);
  if (!found.empty()) {
    rememberLocked(host, found);
    co_return found;
  }
  // A failed lookup never erases what is remembered.
  auto it = hostAddrs.find(host);
  co_return it == hostAddrs.end() ? std::vector<netip::Addr>{} : it->second;
}

// Answers in one of three ways: a literal address as it is, a remembered host at once, and an
// unknown host after a lookup. Only the remembered case sets `remembered`, and it may start a
// refresh in the background.
base::Task<Agent::bootstrapResult> Agent::bootstrapAddrs(base::Context ctx, std::shared_ptr<dataplane::Engine> e,
                                                         std::string host) {
  // Results are built as named values: a braced temporary in a co_return
  // is not destroyed soundly by every compiler.
  bootstrapResult out;
  if (auto literal = netip::Addr::Parse(host)) {
    out.addrs.push_back(*literal);
    co_return out;
  }
  std::vector<netip::Addr> copy;
  bool due = false;
  {
    std::lock_guard lock(hostMu);
    if (auto it = hostAddrs.find(host); it != hostAddrs.end()) copy = it->second;
    if (!copy.empty()) {
      const base::TimePoint now = clock_->Now();
      auto asked = hostAsked.find(host);
      if (asked == hostAsked.end() || now - asked->second >= kRefreshAfter) {
        // Set under the same lock as the check and before the refresh starts, so calls arriving
        // together start only one. A refresh that fails also waits for the next interval.
        hostAsked[host] = now;
        due = true;
      }
    }
  }
  if (copy.empty()) {
    out.addrs = co_await resolveHost(ctx, e, host);
    co_return out;
  }
  if (due) {
    // Neither the caller's deadline nor its cancellation: the agent's own
    // context, which Close ends.
    auto refresh = [](Agent* self, std::shared_ptr<dataplane::Engine> en, std::string h) -> base::Task<void> {
      static_cast<void>(co_await self->resolveHost(self->group_->context(), std::move(en), std::move(h)));
      if (auto hook = self->hooks_->refreshEnd) {
        // Close may already have cancelled this task, and a cancelled
        // task's next wait throws at once: the hook runs with its
        // cancellation reset.
        co_await boost::asio::this_coro::reset_cancellation_state();
        co_await hook();
      }
    };
    spawn("refresh " + host, refresh(this, e, host));
  }
  // The caller gets the remembered addresses without waiting for the refresh, whose result serves
  // later calls.
  out.addrs = std::move(copy);
  out.remembered = true;
  co_return out;
}

// Opens a stream to "host:port". A dialler set in the configuration takes over completely;
// otherwise the host is resolved here and its addresses are tried in turn.
base::Task<base::Result<http::ByteStreamPtr>> Agent::dialBypass(base::Context ctx, std::string network,
                                                                std::string address) {
  if (cfg.bypass) co_return co_await cfg.bypass(std::move(ctx), std::move(network), std::move(address));
  // Turns a dial result into a stream and passes an error on. A connection without a stream, such
  // as a datagram one, becomes a failure too.
  auto take = [](base::Result<packet::Conn> c) -> base::Result<http::ByteStreamPtr> {
    if (!c) return base::Fail(c.error());
    http::ByteStreamPtr s = c->TakeStream();
    if (!s) return base::Fail("dial: not a stream connection");
    return s;
  };
  auto split = dns::SplitHostPort(address);
  if (!split) co_return base::Fail(split.error());
  const dns::HostPort hp = std::move(*split);
  // These two modes use neither the engine nor the remembered addresses: each call looks the name
  // up again.
  if (cfg.Netstack || cfg.Pipe) {
    // The system's own dialler: names through the platform resolver.
    std::vector<netip::Addr> addrs;
    if (auto literal = netip::Addr::Parse(hp.host)) {
      addrs.push_back(*literal);
    } else {
      addrs = co_await systemLookup(ctx, hp.host);
    }
    if (addrs.empty()) co_return base::Fail(fmt::format("resolve {}: no address", hp.host));
    co_return take(co_await dialEach(ctx, plainDialer(), network, std::move(addrs), hp.port));
  }
  // Loaded once, so the lookup and the dials of this call use the same engine even if another is
  // installed meanwhile.
  std::shared_ptr<dataplane::Engine> e = engPtr.load();
  bootstrapResult found = co_await bootstrapAddrs(ctx, e, hp.host);
  if (found.addrs.empty()) co_return base::Fail(fmt::format("resolve {}: no address", hp.host));
  packet::ConnDialFunc dial;
  if (e) {
    dial = [e](base::Context c, std::string n, std::string a) {
      return e->SystemDial(std::move(c), std::move(n), std::move(a));
    };
  } else {
    dial = plainDialer();
  }
  auto first = co_await dialEach(ctx, dial, network, found.addrs, hp.port);
  // A second round makes sense only if the addresses came from memory: those of an unknown host
  // were looked up just now. It is also skipped once the caller's context has ended.
  if (first || !found.remembered || ctx.Done()) co_return take(std::move(first));
  // Every remembered address failed: one fresh lookup, and only what is new.
  auto fresh = co_await resolveHost(ctx, e, hp.host);
  std::vector<netip::Addr> untried;
  for (const auto& a : fresh) {
    if (std::find(found.addrs.begin(), found.addrs.end(), a) == found.addrs.end()) untried.push_back(a);
  }
  // Also the way out when the new lookup fails, as resolveHost then returns the remembered
  // addresses; the caller sees the error of the first round.
  if (untried.empty()) co_return take(std::move(first));
  co_return take(co_await dialEach(ctx, dial, network, std::move(untried), hp.port));
}

}  // namespace kestramar::agent
