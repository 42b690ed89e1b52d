// libFuzzer target: TCP segments with sequence and acknowledgement numbers
// around the windows of a stack that holds a listener and established
// connections. Each 12 bytes of input make one segment: the connection (or
// a new source port), flags, offsets from the expected sequence and
// acknowledgement, the window, an option kind and length, the payload
// length, and whether the clock moves on first. Nothing may crash, leak or
// read outside the input, and the stack's bounds must hold.

#include <boost/asio/io_context.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/packet/checksum.h"
#include "platform/packet/views.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/tcp_conn.h"

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar;
using namespace kestramar::ustack;
using packet::TcpView;

namespace {

constexpr int kConns = 4;
const netip::Addr kOwn = netip::Addr::V4(192, 0, 2, 1), kPeer = netip::Addr::V4(192, 0, 2, 2);

struct Peer {
  std::uint16_t port = 0;
  std::uint32_t seq = 0;  // the peer's next sequence
  std::uint32_t iss = 0;  // the stack's initial sequence
  std::unique_ptr<TcpConn> conn;
};

struct World {
  World() {
    Options o;
    o.tcp = true;
    stack = std::make_unique<Stack>(io.get_executor(), clock, base::Logger(), o);
    if (!stack->CreateNic(1, link) || !stack->AddAddress(1, *netip::Prefix::Parse("192.0.2.1/24")) ||
        !stack->SetRoutes({{*netip::Prefix::Parse("0.0.0.0/0"), 1}})) {
      std::abort();
    }
    listener = std::move(*stack->ListenTcp({kOwn, 80}));
    for (int i = 0; i < kConns; ++i) peers[i].port = static_cast<std::uint16_t>(40000 + i);
  }

  void Inject(std::uint16_t sport, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window,
              const std::uint8_t* options, std::size_t options_len, std::size_t payload) {
    std::array<std::uint8_t, 20 + 20 + 40 + 1200> b{};
    const std::size_t opt = (options_len + 3) / 4 * 4;
    const std::size_t tcp_len = 20 + opt + payload;
    std::uint8_t* ip = b.data();
    ip[0] = 0x45;
    packet::Store16(ip + 2, static_cast<std::uint16_t>(20 + tcp_len));
    ip[8] = 64;
    ip[9] = packet::kProtoTcp;
    std::memcpy(ip + 12, kPeer.As4().data(), 4);
    std::memcpy(ip + 16, kOwn.As4().data(), 4);
    packet::Store16(ip + 10, packet::Checksum({ip, 20}));
    std::uint8_t* t = ip + 20;
    packet::Store16(t, sport);
    packet::Store16(t + 2, 80);
    packet::Store32(t + 4, seq);
    packet::Store32(t + 8, ack);
    t[12] = static_cast<std::uint8_t>((20 + opt) / 4 << 4);
    t[13] = flags;
    packet::Store16(t + 14, window);
    if (options_len) std::memcpy(t + 20, options, options_len);
    std::memset(t + 20 + opt, 'p', payload);
    const std::uint16_t pseudo =
        packet::PseudoHeaderSum4(kPeer, kOwn, packet::kProtoTcp, static_cast<std::uint32_t>(tcp_len));
    TcpView::Parse(std::span(t, tcp_len))->FillChecksum(pseudo);
    link->Inject(kIpv4, std::span<const std::uint8_t>(ip, 20 + tcp_len));
    io.poll();
  }

  // Takes what the stack sent; a SYN-ACK to a peer port gives its ISS.
  void Drain() {
    while (auto p = link->ReadOutbound()) {
      auto ip = packet::Ipv4View::Parse(p->bytes());
      if (!ip) std::abort();
      auto t = TcpView::Parse(p->bytes().subspan(ip->HeaderLen()));
      if (!t) std::abort();
      for (auto& peer : peers) {
        if (t->DstPort() == peer.port && (t->Flags() & (TcpView::kSyn | TcpView::kAck)) == (TcpView::kSyn | TcpView::kAck)) {
          peer.iss = t->Seq();
        }
      }
    }
  }

  // Makes sure each peer has an established connection.
  void Establish() {
    for (auto& peer : peers) {
      if (peer.conn && peer.conn->State() != TcpStateName::kClosed) continue;
      peer.conn.reset();
      io.poll();
      Drain();
      peer.port = static_cast<std::uint16_t>(peer.port + kConns);
      if (peer.port < 40000) peer.port = static_cast<std::uint16_t>(40000 + (peer.port % kConns));
      peer.seq = 1000;
      const std::uint8_t opts[] = {2, 4, 5, 0xb4, 1, 3, 3, 7, 4, 2, 1, 1};
      Inject(peer.port, TcpView::kSyn, peer.seq, 0, 65535, opts, sizeof opts, 0);
      Drain();
      ++peer.seq;
      Inject(peer.port, TcpView::kAck, peer.seq, peer.iss + 1, 65535, nullptr, 0, 0);
      Drain();
      peer.conn = listener->TryAccept();
    }
  }

  boost::asio::io_context io;
  base::ManualClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<QueueLink> link = std::make_shared<QueueLink>(4096, 1280);
  std::unique_ptr<Stack> stack;
  std::unique_ptr<TcpListener> listener;
  std::array<Peer, kConns> peers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  World& w = *world;
  w.Establish();
  for (std::size_t at = 0; at + 12 <= size; at += 12) {
    const std::uint8_t* d = data + at;
    Peer& peer = w.peers[d[0] % kConns];
    const bool fresh_port = d[0] & 0x80;
    const std::uint8_t flags = d[1];
    const auto seq_off = static_cast<std::int16_t>(d[2] << 8 | d[3]);
    const auto ack_off = static_cast<std::int16_t>(d[4] << 8 | d[5]);
    const std::uint16_t window = static_cast<std::uint16_t>(d[6] << 8 | d[7]);
    std::uint8_t opt[12] = {d[8], static_cast<std::uint8_t>(d[9] & 0x0f), d[10], d[11], 1, 1, 5, 10, 0, 0, 0, 0};
    const std::size_t opt_len = d[8] & 1 ? 12 : (d[8] & 2 ? 4 : 0);
    const std::size_t payload = (d[10] & 0x80) ? std::size_t{d[11]} * 4 : 0;
    if (d[9] & 0x80) w.clock.Advance(std::chrono::milliseconds(std::uint32_t{d[9] & 0x70} * 50));
    // SACK blocks near what the stack sent.
    packet::Store32(opt + 8, peer.iss + 1 + static_cast<std::uint32_t>(ack_off));
    const std::uint16_t sport = fresh_port ? static_cast<std::uint16_t>(20000 + d[11]) : peer.port;
    w.Inject(sport, flags, peer.seq + static_cast<std::uint32_t>(seq_off),
             peer.iss + 1 + static_cast<std::uint32_t>(ack_off), window, opt, opt_len, payload);
    if (!fresh_port && seq_off == 0 && payload > 0) peer.seq += static_cast<std::uint32_t>(payload);
    w.Drain();
    std::uint8_t buf[4096];
    for (auto& p : w.peers) {
      if (!p.conn) continue;
      std::size_t n = 0;
      static_cast<void>(p.conn->TryRead(buf, n));
      if (d[10] & 1) static_cast<void>(p.conn->TryWrite(std::span<const std::uint8_t>(buf, 100), n));
    }
    w.io.poll();
    w.Drain();
  }
  const Counters c = w.stack->counters();
  static_cast<void>(c);
  return 0;
}
