#pragma once
// Tests only: two cores that talk over memory on a manual clock. Each
// side's datagrams wait in its outbox until the test pumps them (or drops
// them); deliveries and events are recorded.

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wireguard/core.h"

namespace kestramar::wireguard::testing {

struct Sent {
  netip::AddrPort to;
  std::vector<std::uint8_t> bytes;
  base::TimePoint at;
  MessageType type() const { return static_cast<MessageType>(bytes.at(0)); }
  bool IsKeepalive() const { return bytes.size() == 32 && bytes[0] == 4; }
};

class Side final : public Output {
 public:
  explicit Side(const base::ManualClock& clock) : clock_(clock) {}
  void Send(const netip::AddrPort& to, Bytes d) override { outbox.push_back({to, {d.begin(), d.end()}, clock_.Now()}); sent.push_back(outbox.back()); }
  void Deliver(const Key&, Bytes p) override { delivered.emplace_back(p.begin(), p.end()); }
  void OnEvent(const Event& e) override { events.push_back(e); }

  std::size_t Count(MessageType t) const {
    std::size_t n = 0;
    for (const auto& s : sent) n += s.type() == t;
    return n;
  }
  std::size_t CountEvents(Event::Kind k) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind == k;
    return n;
  }

  std::deque<Sent> outbox;
  std::vector<Sent> sent;  // everything ever sent
  std::vector<std::vector<std::uint8_t>> delivered;
  std::vector<Event> events;

 private:
  const base::ManualClock& clock_;
};

struct PairOptions {
  Key psk_a, psk_b;  // the pre-shared key each side holds for the other
  std::chrono::seconds keepalive_a{0}, keepalive_b{0};
  bool b_knows_a = true;
  IndexSource* index_b = nullptr;
};

class Pair {
 public:
  explicit Pair(PairOptions o = {})
      : clock(base::FromUnixMillis(1'700'000'000'000)), side_a(clock), side_b(clock) {
    ka = Key::GeneratePrivate();
    kb = Key::GeneratePrivate();
    a = Make(ka, side_a, nullptr);
    b = Make(kb, side_b, o.index_b);
    pa = *ka.Public();
    pb = *kb.Public();
    EXPECT_TRUE(a->AddPeer({pb, o.psk_a, addr_b, o.keepalive_a}));
    if (o.b_knows_a) {
      EXPECT_TRUE(b->AddPeer({pa, o.psk_b, addr_a, o.keepalive_b}));
    }
  }

  std::unique_ptr<Core> Make(const Key& priv, Side& side, IndexSource* index) {
    auto c = Core::Make(CoreOptions{priv, &clock, &side, index, {}});
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // Delivers every waiting datagram (and what they cause) to its addressee.
  void Pump(int rounds = 50) {
    for (int i = 0; i < rounds && (!side_a.outbox.empty() || !side_b.outbox.empty()); ++i) {
      Deliver(side_a, *b, addr_a);
      Deliver(side_b, *a, addr_b);
    }
  }
  // Drops what waits in a side's outbox.
  static void Drop(Side& s) { s.outbox.clear(); }

  // Advances in steps, pumping after each.
  void Run(std::chrono::nanoseconds total, std::chrono::nanoseconds step = std::chrono::milliseconds(100)) {
    for (std::chrono::nanoseconds done{0}; done < total; done += step) {
      clock.Advance(step);
      Pump();
    }
  }

  void Handshake() {
    a->Initiate(pb);
    Pump();
  }

  static void Deliver(Side& from, Core& to, const netip::AddrPort& src) {
    std::deque<Sent> batch;
    batch.swap(from.outbox);
    for (auto& s : batch) to.Receive(src, s.bytes);
  }

  base::ManualClock clock;
  Side side_a, side_b;
  Key ka, kb, pa, pb;
  netip::AddrPort addr_a{netip::Addr::V4(10, 9, 0, 1), 51820}, addr_b{netip::Addr::V4(10, 9, 0, 2), 51821};
  std::unique_ptr<Core> a, b;
};

// An IPv4 packet of `n` bytes (n >= 20) whose header gives its length.
inline std::vector<std::uint8_t> Packet(std::size_t n, std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> p(n, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return p;
}

}  // namespace kestramar::wireguard::testing
