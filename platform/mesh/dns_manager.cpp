/*
 * Answers DNS queries that arrive as IP packets or over byte streams by passing them to resolvers
 * chosen by name, and builds the reply packets by hand. A packet query passes Admit, which takes a
 * place in flight, then goes either through the shared forwarder or to a task of its own;
 * whichever path ends the query must give the place back once. Stream queries use Resolve
 * directly, one after another. Both read the configuration as a snapshot that Set replaces whole.
 * Start must come before queries, since without the task group they are dropped.
 */
#include "platform/mesh/dns_manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <string>

#include "platform/dns/client.h"
#include "platform/mesh/service_addresses.h"
#include "platform/http/byte_stream.h"
#include "platform/packet/checksum.h"
#include "platform/packet/views.h"

namespace kestramar::mesh {
namespace {

// An advertised size below 512 is raised to 512: an OPT of 1232 gives 1232, one of 100 gives 512,
// and so does a query without OPT.
std::size_t UdpLimit(const dns::Message& query) {
  if (const dns::Record* opt = query.FindOpt()) return std::max<std::size_t>(512, opt->rdata.opt.udp_size);
  return 512;
}

// What a truncated reply keeps: header, question and OPT.
void Truncate(dns::Message& reply) {
  reply.tc = true;
  reply.answer.Clear();
  reply.authority.Clear();
  for (std::size_t i = 0; i < reply.additional.size(); ++i) {
    if (reply.additional[i].type == dns::kTypeOPT) {
      // The OPT record is moved to the front so that cutting the list to one entry keeps it and
      // drops the rest.
      if (i != 0) std::swap(reply.additional[0], reply.additional[i]);
      reply.additional.Truncate(1);
      return;
    }
  }
  reply.additional.Clear();
}

void PutPacketAddr(std::uint8_t* at, const netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(at, b.data(), 4);
  } else {
    std::memcpy(at, a.As16().data(), 16);
  }
}

}  // namespace

std::vector<std::uint8_t> BuildUdpPacket(const netip::AddrPort& src, const netip::AddrPort& dst,
                                         std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p;
  BuildUdpPacket(src, dst, payload, p);
  return p;
}

// The family of `src` alone picks the header layout, so `dst` must be of the same family. A
// 30-byte payload makes 38 bytes of UDP, thus a packet of 58 bytes over IPv4 or 78 over IPv6.
void BuildUdpPacket(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const std::uint8_t> payload,
                    std::vector<std::uint8_t>& p) {
  const bool v4 = src.addr().Is4();
  const std::size_t header = v4 ? 20 : 40, udp_len = 8 + payload.size();
  // Zeroing the whole buffer matters with reused storage: fields not set below, and both checksum
  // fields while they are being summed, must be zero.
  p.assign(header + udp_len, 0);
  std::uint8_t* b = p.data();
  if (v4) {
    // Version 4 and a header of five 32-bit words, the 20 bytes counted above.
    b[0] = 0x45;
    packet::Store16(b + 2, static_cast<std::uint16_t>(p.size()));
    b[8] = 64;
    b[9] = packet::kProtoUdp;
    PutPacketAddr(b + 12, src.addr());
    PutPacketAddr(b + 16, dst.addr());
    // Comes last in this branch because the sum covers the header fields written before it.
    packet::Store16(b + 10, packet::Checksum(std::span<const std::uint8_t>(b, 20)));
  } else {
    b[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, whereas the IPv4 length above covers the
    // whole packet. IPv6 has no header checksum to fill.
    packet::Store16(b + 4, static_cast<std::uint16_t>(udp_len));
    b[6] = packet::kProtoUdp;
    b[7] = 64;
    PutPacketAddr(b + 8, src.addr());
    PutPacketAddr(b + 24, dst.addr());
  }
  std::uint8_t* u = b + header;
  packet::Store16(u, src.port());
  packet::Store16(u + 2, dst.port());
  packet::Store16(u + 4, static_cast<std::uint16_t>(udp_len));
  std::memcpy(u + 8, payload.data(), payload.size());
  const std::uint16_t pseudo =
      v4 ? packet::PseudoHeaderSum4(src.addr(), dst.addr(), packet::kProtoUdp, static_cast<std::uint16_t>(udp_len))
         : packet::PseudoHeaderSum6(src.addr(), dst.addr(), packet::kProtoUdp, static_cast<std::uint32_t>(udp_len));
  // The UDP checksum covers ports, length and payload, so it is filled only once they are all in
  // place.
  packet::UdpView::Parse(std::span(u, udp_len), !v4)->FillChecksum(pseudo);
}

DnsManager::DnsManager(boost::asio::any_io_executor ex, const base::Clock& clock, std::shared_ptr<OsDns> os,
                       ReplyFunc reply, ExchangeFunc exchange, LogFunc log)
    : ex_(std::move(ex)),
      clock_(clock),
      os_(std::move(os)),
      reply_(std::move(reply)),
      exchange_(std::move(exchange)),
      log_(std::move(log)),
      state_(std::make_shared<State>()) {
  if (!exchange_) {
    forwarder_ = std::make_unique<UdpForwarder>(
        ex_, clock_,
        [this](const UdpForwarder::Query& q, std::span<const std::uint8_t> wire, const dns::Message& reply) {
          // Makes room before writing, so the index below stays inside the array even if a full
          // batch has not been flushed yet.
          if (answer_count_ == answers_.size()) SendAnswers();
          // When no packet can be built the count stays put, and the next answer reuses the slot.
          if (BuildUdpAnswer(q.message, reply, wire, q.client, q.service, answers_[answer_count_])) ++answer_count_;
          in_flight_.Sub();
        },
        [this](UdpForwarder::Query&& q, netip::AddrPort server) {
          // The query's place in flight goes with it to Refetch, which gives it back at its end;
          // it is given back here only when no task was started.
          if (!group_ || !group_->Spawn("dns query", Refetch(std::move(q.message), q.client, q.service, server,
                                                              q.deadline))
                              .has_value()) {
            in_flight_.Sub();
          }
        },
        [this](UdpForwarder::End end) {
          // Queries whose resolvers all failed count as timed out too; those ended by closing do
          // not.
          if (end != UdpForwarder::End::kClosed) Bump(stats_.timed_out);
          in_flight_.Sub();
        },
        [this] { SendAnswers(); }, log_);
    upstream_ = std::make_unique<dns::UdpExchanger>(ex_);
    // A coroutine of its own, so that the server's text lives in its frame
    // for as long as the exchange reads it.
    exchange_ = [upstream = upstream_.get()](base::Context ctx, const dns::Message& q,
                                             std::string server) -> base::Task<base::Result<dns::Message>> {
      auto r = co_await upstream->Exchange(std::move(ctx), q, server);
      co_return r;
    };
  }
}

DnsManager::~DnsManager() { Close(); }

base::Status DnsManager::Start(base::Context ctx) {
  // Close leaves the group in place, so a closed manager cannot be started again either.
  if (group_) return base::Fail("dns manager: already started");
  group_ = std::make_unique<base::TaskGroup>(ex_, base::Logger(), std::move(ctx));
  return base::Ok();
}

void DnsManager::Close() {
  // The forwarder goes first because its callbacks can spawn refetches into the group; ending its
  // pending queries also gives back their places.
  if (forwarder_) forwarder_->Close();
  if (group_) group_->Close();
}

// A published state is never modified, so a caller can go on using its snapshot without the lock,
// even across suspensions, while Set installs another.
std::shared_ptr<const DnsManager::State> DnsManager::Current() const {
  std::lock_guard lock(mu_);
  return state_;
}

base::Status DnsManager::Set(const DnsConfig& config, bool has_v4, bool has_v6) {
  auto next = std::make_shared<State>();
  next->config = config;
  const bool split = os_ && os_->SupportsSplitDNS();
  // Only a host that cannot split DNS sends unrouted names here, so only then are its own
  // nameservers needed as a fallback.
  if (os_ && !split && !config.routes.empty()) {
    if (auto base = os_->BaseConfig(); base.has_value()) {
      for (const auto& a : base->nameservers) {
        // Forwarding to a service address would bring the query back here in a loop.
        if (IsDnsService(a)) continue;  // never ourselves
        next->base.emplace_back(a, 53);
      }
    } else if (log_) {
      log_("dns: no base configuration: " + base.error().message());
    }
  }
  const OsDnsConfig os_config = DeriveOsDnsConfig(config, has_v4, has_v6, split);
  std::lock_guard lock(mu_);
  // The new state is in force before the OS is told, so queries follow it even if SetDNS fails.
  // Holding the lock across both keeps concurrent calls from leaving the state of one with the OS
  // settings of another.
  state_ = std::move(next);
  if (!os_ || (last_os_ && *last_os_ == os_config)) return base::Ok();
  if (auto st = os_->SetDNS(os_config); !st.has_value()) {
    // Forgetting the last configuration makes the next Set try the OS again, even with identical
    // settings.
    last_os_.reset();
    return base::Wrap(st, "set OS DNS");
  }
  last_os_ = os_config;
  return base::Ok();
}

// The offsets in `info` must lie within `packet`, as they are used here unchecked.
void DnsManager::HandlePacket(std::span<const std::uint8_t> packet, const PacketInfo& info, bool hold) {
  const auto udp = packet.subspan(info.transport_offset, info.end - info.transport_offset);
  // The UDP length field counts its own 8-byte header. With 50 bytes present, a length of 40 gives
  // a 32-byte payload and the last 10 are ignored; a length of 60 is malformed.
  if (udp.size() < 8 || packet::Load16(udp.data() + 4) < 8 || packet::Load16(udp.data() + 4) > udp.size()) {
    Bump(stats_.malformed);
    return;
  }
  const auto payload = udp.subspan(8, packet::Load16(udp.data() + 4) - 8u);
  if (forwarder_) return Forward(payload, info, hold);
  dns::Message query;
  if (!Admit(payload, query)) return;
  if (!group_ || !group_->Spawn("dns query", AnswerUdp(std::move(query), netip::AddrPort(info.src, info.src_port),
                                                      netip::AddrPort(info.dst, info.dst_port)))
                      .has_value()) {
    in_flight_.Sub();
  }
}

// On true the caller owes one release of in_flight_. Parsing comes first, so a malformed datagram
// never takes a place.
bool DnsManager::Admit(std::span<const std::uint8_t> payload, dns::Message& query) {
  if (!dns::Parse(payload, query).has_value() || query.qr || query.opcode != dns::kOpQuery ||
      query.question.size() != 1) {
    Bump(stats_.malformed);
    return false;
  }
  if (!in_flight_.TryAdd(kMaxInFlight)) {
    Bump(stats_.overflow);
    // The limiter holds back only the log line; the overflow counter has already taken in the
    // drop.
    if (log_ && overflow_log_.Allow(std::chrono::nanoseconds(clock_.Now().time_since_epoch()).count())) {
      log_("dns: " + std::to_string(kMaxInFlight) + " queries in flight: query dropped (" +
           std::to_string(Read(stats_.overflow)) + " so far)");
    }
    return false;
  }
  return true;
}

void DnsManager::SendHeld() {
  if (forwarder_) forwarder_->SendHeld();
}

void DnsManager::Forward(std::span<const std::uint8_t> payload, const PacketInfo& info, bool hold) {
  // Guards scratch_ until the forwarder has taken its contents. The forwarder's callbacks do not
  // take this mutex, so the lock order is always this one, then the forwarder's.
  std::lock_guard lock(scratch_mu_);
  UdpForwarder::Query& q = scratch_;
  if (!Admit(payload, q.message)) return;
  q.client = netip::AddrPort(info.src, info.src_port);
  q.service = netip::AddrPort(info.dst, info.dst_port);
  const auto state = Current();
  const std::vector<netip::AddrPort>* resolvers = ResolversOf(*state, q.message);
  if (resolvers == nullptr || !group_) {
    if (group_) {
      std::vector<std::uint8_t> packet;
      SendUdpAnswer(q.message, ServFail(q.message), {}, q.client, q.service, packet);
    }
    in_flight_.Sub();
    return;
  }
  q.wire.assign(payload.begin(), payload.end());
  // Points at the list but shares ownership of the whole state, so a Set during the query cannot
  // free the resolvers.
  q.resolvers = std::shared_ptr<const std::vector<netip::AddrPort>>(state, resolvers);
  // The reused query still carries values from an earlier one, so position and deadline are set
  // afresh.
  q.next = 0;
  q.deadline = clock_.Now() + kQueryTimeout;
  forwarder_->Forward(q, hold);
}

// The result points into `state`, which the caller must keep alive. The query must have a
// question, which Admit and Serve check beforehand.
const std::vector<netip::AddrPort>* DnsManager::ResolversOf(const State& state, const dns::Message& query) {
  const std::vector<netip::AddrPort>* resolvers = ResolversFor(state.config, query.question[0].name);
  if (resolvers == nullptr && !state.base.empty()) resolvers = &state.base;
  return resolvers;
}

dns::Message DnsManager::ServFail(const dns::Message& query) {
  Bump(stats_.servfail);
  dns::Message reply;
  dns::StartReply(query, reply);
  reply.ra = true;
  reply.rcode = dns::kServFail;
  return reply;
}

bool DnsManager::BuildUdpAnswer(const dns::Message& query, const dns::Message& reply,
                                std::span<const std::uint8_t> wire, netip::AddrPort client, netip::AddrPort service,
                                std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> packed;
  // The limit is the client's, not the resolver's: a 1400-byte answer to a client without OPT is
  // packed anew, and cut only if it still exceeds 512.
  if (wire.empty() || wire.size() > UdpLimit(query)) {
    if (!dns::Pack(reply, packed).has_value()) return false;
    if (packed.size() > UdpLimit(query)) {
      dns::Message cut = reply;
      Truncate(cut);
      if (!dns::Pack(cut, packed).has_value()) return false;
    }
    // `packed` is declared outside this block because `wire` refers to it until the packet is
    // built.
    wire = packed;
  }
  Bump(stats_.answered);
  BuildUdpPacket(service, client, wire, packet);
  return true;
}

void DnsManager::SendUdpAnswer(const dns::Message& query, const dns::Message& reply,
                               std::span<const std::uint8_t> wire, netip::AddrPort client, netip::AddrPort service,
                               std::vector<std::uint8_t>& packet) {
  if (!BuildUdpAnswer(query, reply, wire, client, service, packet)) return;
  const std::span<std::uint8_t> one[] = {packet};
  if (reply_) reply_(one);
}

// Runs only from the forwarder's callbacks, under its lock, so reply_ must not call HandlePacket
// or SendHeld. The next batch overwrites the same storage, so the spans serve only for the
// duration of the call.
void DnsManager::SendAnswers() {
  std::array<std::span<std::uint8_t>, UdpForwarder::kBatch> packets;
  for (std::size_t k = 0; k < answer_count_; ++k) packets[k] = answers_[k];
  const std::size_t n = answer_count_;
  answer_count_ = 0;
  if (reply_ && n > 0) reply_(std::span(packets).first(n));
}

base::Task<std::optional<dns::Message>> DnsManager::Resolve(base::Context ctx, const dns::Message& query) {
  const auto state = Current();
  const std::vector<netip::AddrPort>* resolvers = ResolversOf(*state, query);
  if (resolvers == nullptr) co_return ServFail(query);
  for (const auto& server : *resolvers) {
    // The resolvers share one context, so a slow first one leaves less time for the others. Any
    // message returned ends the walk, whatever its rcode.
    auto r = co_await exchange_(ctx, query, server.ToString());
    if (r.has_value()) co_return std::move(*r);
    if (ctx.Done()) break;  // the time is up
  }
  // Also reached when each resolver failed before the time was up.
  Bump(stats_.timed_out);
  co_return std::nullopt;
}

base::Task<void> DnsManager::AnswerUdp(dns::Message query, netip::AddrPort client, netip::AddrPort service) {
  // Gives back the place taken by Admit on every way out of the coroutine.
  struct Release {
    base::WatchedCount& n;
    ~Release() { n.Sub(); }
  } release{in_flight_};
  auto reply = co_await Resolve(group_->context().WithTimeout(kQueryTimeout, clock_), query);
  if (!reply) co_return;
  std::vector<std::uint8_t> packet;
  SendUdpAnswer(query, *reply, {}, client, service, packet);
}

// A query whose answer came truncated from `server` over UDP: asked again
// through the exchange, which goes over TCP for the whole answer, within
// what is left of its time.
base::Task<void> DnsManager::Refetch(dns::Message query, netip::AddrPort client, netip::AddrPort service,
                                     netip::AddrPort server, base::TimePoint deadline) {
  struct Release {
    base::WatchedCount& n;
    ~Release() { n.Sub(); }
  } release{in_flight_};
  // The deadline set on arrival still holds: a truncated answer after 1.2 seconds leaves 3.8 for
  // the second exchange.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock_.Now());
  auto reply = co_await exchange_(group_->context().WithTimeout(left, clock_), query, server.ToString());
  if (!reply) {
    Bump(stats_.timed_out);
    co_return;
  }
  std::vector<std::uint8_t> packet;
  SendUdpAnswer(query, *reply, {}, client, service, packet);
}

}  // namespace kestramar::mesh

namespace kestramar::mesh {

void DnsManager::ServeStream(http::ByteStreamPtr stream) {
  // Shared because the serving task, the idle timer and the posted close each need the stream
  // alive.
  std::shared_ptr<http::ByteStream> s(stream.release(), http::ByteStreamDeleter{});
  // Posting puts the close on the stream's own executor, wherever the caller or the timer happens
  // to run.
  auto close = [s] { boost::asio::post(s->get_executor(), [s] { s->Close(); }); };
  if (!streams_.TryAdd(kMaxStreams)) {
    Bump(stats_.overflow);
    return close();
  }
  if (!group_ || !group_->Spawn("dns stream", Serve(s)).has_value()) {
    // Serve never ran, so its release did not either.
    streams_.Sub();
    close();
  }
}

base::Task<void> DnsManager::Serve(std::shared_ptr<http::ByteStream> s) {
  namespace asio = boost::asio;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  struct Release {
    base::WatchedCount& n;
    ~Release() { n.Sub(); }
  } release{streams_};
  auto close = [s] { asio::post(s->get_executor(), [s] { s->Close(); }); };
  base::Timer idle;
  std::vector<std::uint8_t> in, out;
  dns::Message query;
  for (;;) {
    // One timer spans the prefix and the body, so a client stalling halfway is cut off as well.
    // Closing the stream makes the waiting read fail, which ends the loop.
    idle = clock_.After(kStreamIdle, close);
    std::uint8_t len_bytes[2];
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(len_bytes), kTuple);
    if (ec) break;
    // The prefix is big-endian: bytes 1 and 44 mean a message of 300 bytes.
    in.resize((std::size_t{len_bytes[0]} << 8) | len_bytes[1]);
    auto [ec2, n2] = co_await asio::async_read(*s, asio::buffer(in), kTuple);
    if (ec2) break;
    // Time spent on resolving and writing does not count as idle.
    idle.Cancel();
    if (!dns::Parse(in, query).has_value() || query.qr || query.question.size() != 1) {
      Bump(stats_.malformed);
      break;
    }
    auto reply = co_await Resolve(group_->context().WithTimeout(kQueryTimeout, clock_), query);
    // The client gets nothing for this query, but the connection stays open for the next.
    if (!reply) continue;
    // A longer message would not fit the two-byte prefix.
    if (!dns::Pack(*reply, out).has_value() || out.size() > 65535) continue;
    Bump(stats_.answered);
    const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
    std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(out)};
    auto [wec, wn] = co_await asio::async_write(*s, bufs, kTuple);
    if (wec) break;
  }
  // After a failed read the timer is still armed and would hold the stream until it fired.
  idle.Cancel();
  close();
}

}  // namespace kestramar::mesh
