/*
 * Exercises the protocol core by letting two cores talk over memory under a clock that moves only
 * when told to. Datagrams a core sends wait in its side's outbox until the test pumps them across,
 * delivers one direction or drops them, while a separate record of everything sent stays available
 * for counting and timing. The timer tests therefore state exact seconds, measured from a start
 * taken before the handshake. Refusals are checked through the drop counters, since the core
 * reports them no other way. The last test leaves this single-threaded scheme and uses its own
 * clock and output to hold a timer callback open while the core is destroyed.
 */
#include "platform/wireguard/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/base/event_count.h"

#include "platform/wireguard/testing_pair.h"

namespace kestramar::wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Packet;
using testing::Pair;
using testing::PairOptions;
using testing::Sent;

Key SomeKey(std::uint8_t v) {
  Key::Bytes32 b;
  b.fill(v);
  return Key(b);
}

// Each side can send to the other and both end with one usable current
// keypair.
void ExpectTalking(Pair& p) {
  // The two packets differ in size and fill, so one delivered to the wrong side or altered on the
  // way cannot pass. Clearing the delivered lists first makes the counts below cover this exchange
  // alone, whatever the caller sent before.
  const auto to_b = Packet(100, 1), to_a = Packet(60, 2);
  p.side_a.delivered.clear();
  p.side_b.delivered.clear();
  p.a->Send(p.pb, to_b);
  p.Pump();
  p.b->Send(p.pa, to_a);
  p.Pump();
  ASSERT_EQ(p.side_b.delivered.size(), 1u);
  EXPECT_EQ(p.side_b.delivered[0], to_b);
  ASSERT_EQ(p.side_a.delivered.size(), 1u);
  EXPECT_EQ(p.side_a.delivered[0], to_a);
  EXPECT_TRUE(p.a->State(p.pb)->current);
  EXPECT_TRUE(p.b->State(p.pa)->current);
}

TEST(Core, HandshakeAndDataWithAndWithoutPresharedKey) {
  struct Case {
    const char* name;
    bool psk;
    bool b_starts;
  };
  for (const Case c : {Case{"plain, a starts", false, false}, Case{"psk, a starts", true, false},
                       Case{"plain, b starts", false, true}, Case{"psk, b starts", true, true}}) {
    SCOPED_TRACE(c.name);
    PairOptions o;
    if (c.psk) o.psk_a = o.psk_b = SomeKey(7);
    Pair p(o);
    // Sending rather than calling Initiate covers the queue too: with no session the packet is
    // kept, starts the handshake, and must come out at the responder once the handshake is done.
    if (c.b_starts) {
      p.b->Send(p.pa, Packet(40));
    } else {
      p.a->Send(p.pb, Packet(40));
    }
    p.Pump();
    auto& initiator = c.b_starts ? p.side_b : p.side_a;
    auto& responder = c.b_starts ? p.side_a : p.side_b;
    EXPECT_EQ(initiator.CountEvents(Event::Kind::kHandshakeAsInitiator), 1u);
    EXPECT_EQ(responder.CountEvents(Event::Kind::kHandshakeAsResponder), 1u);
    EXPECT_EQ(responder.CountEvents(Event::Kind::kInitiationAccepted), 1u);
    ASSERT_EQ(responder.delivered.size(), 1u);  // the packet that waited
    ExpectTalking(p);
  }
}

TEST(Core, BothInitiatingAtOnce) {
  Pair p;
  // Both initiations are in their outboxes before either is carried over, so each core receives
  // the other's while its own handshake is still open. Both handshakes complete, hence one event
  // of each kind on both sides.
  p.a->Initiate(p.pb);
  p.b->Initiate(p.pa);
  p.Pump();
  for (auto* s : {&p.side_a, &p.side_b}) {
    EXPECT_EQ(s->CountEvents(Event::Kind::kHandshakeAsInitiator), 1u);
    EXPECT_EQ(s->CountEvents(Event::Kind::kHandshakeAsResponder), 1u);
  }
  ExpectTalking(p);
  // An empty next slot on both sides shows that no keypair is left waiting for its first message
  // after the two handshakes crossed.
  EXPECT_FALSE(p.a->State(p.pb)->next);
  EXPECT_FALSE(p.b->State(p.pa)->next);
}

TEST(Core, DifferingPresharedKeyFailsSilently) {
  PairOptions o;
  o.psk_a = SomeKey(1);
  o.psk_b = SomeKey(2);
  Pair p(o);
  p.a->Send(p.pb, Packet(40));
  p.Pump();
  // The pre-shared key enters the handshake only with the response. So b answers the initiation
  // normally, and it is a that finds the mismatch, counts it and sends no transport message.
  EXPECT_FALSE(p.a->State(p.pb)->current);
  EXPECT_TRUE(p.side_b.delivered.empty());
  EXPECT_EQ(p.a->Dropped(Drop::kBadHandshake), 1u);
  EXPECT_EQ(p.side_a.Count(MessageType::kTransport), 0u);
  EXPECT_EQ(p.side_b.Count(MessageType::kCookieReply), 0u);
}

// The times at which `side` sent messages of `type` (keepalives only when
// `keepalive`), as seconds after `start`.
std::vector<double> SentAt(const testing::Side& side, MessageType type, base::TimePoint start, bool keepalive = false) {
  std::vector<double> out;
  for (const auto& s : side.sent) {
    // The keepalive flag matters only for transport messages, where it picks one of two separate
    // sets: data alone when false, keepalives alone when true. For other types it is ignored.
    if (s.type() != type || (type == MessageType::kTransport && keepalive != s.IsKeepalive())) continue;
    out.push_back(std::chrono::duration<double>(s.at - start).count());
  }
  return out;
}

TEST(CoreTimers, RekeyAfter120sWhileSendingAndNoneWhileIdle) {
  {
    Pair p;
    const auto start = p.clock.Now();
    p.Handshake();
    // The sends fall at 10, 20, ... 130 s. The one at 120 s finds the session old enough to rekey;
    // the one at 130 s already uses the new session, so the total stays at two initiations.
    for (int i = 0; i < 13; ++i) {
      p.Run(seconds(10), seconds(1));
      p.a->Send(p.pb, Packet(40));
      p.Pump();
    }
    const auto inits = SentAt(p.side_a, MessageType::kInitiation, start);
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_DOUBLE_EQ(inits[1], 120);  // the first send at 120 s
    EXPECT_EQ(p.side_a.CountEvents(Event::Kind::kHandshakeAsInitiator), 2u);
  }
  {
    Pair p;
    p.Handshake();
    // 300 s is well past both the 120 s and the 180 s limits, so this shows that age alone starts
    // no handshake; it takes a packet to send.
    p.Run(seconds(300), seconds(5));
    EXPECT_EQ(p.side_a.Count(MessageType::kInitiation), 1u);
    EXPECT_EQ(p.side_b.Count(MessageType::kInitiation), 0u);
  }
}

TEST(CoreTimers, ReceivingInitiatorRekeysPast165s) {
  Pair p;
  const auto start = p.clock.Now();
  p.Handshake();
  // The limit of 165 s is the 180 s life of a keypair less the 10 s keepalive and 5 s rekey
  // timeouts. Only b sends data here, so the 120 s rule for a sending initiator cannot be what
  // starts a's handshake.
  p.clock.Advance(seconds(164));
  p.b->Send(p.pa, Packet(40));
  p.Pump();
  EXPECT_EQ(p.side_a.Count(MessageType::kInitiation), 1u);
  p.clock.Advance(seconds(1));
  p.b->Send(p.pa, Packet(40));
  p.Pump();
  const auto inits = SentAt(p.side_a, MessageType::kInitiation, start);
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_DOUBLE_EQ(inits[1], 165);
}

TEST(CoreTimers, KeypairRefusedAt180s) {
  Pair p;
  p.Handshake();
  p.clock.Advance(seconds(179));
  // Sealed before 180 s, arriving at 180 s.
  p.b->Send(p.pa, Packet(40));
  // The datagram is sealed at 179 s and stays in the outbox while the clock moves on, so the
  // receiver judges the keypair's age at arrival and not at sealing.
  ASSERT_EQ(p.side_b.outbox.size(), 1u);
  p.clock.Advance(seconds(1));
  p.Pump();
  EXPECT_EQ(p.a->Dropped(Drop::kExpiredKeypair), 1u);
  EXPECT_TRUE(p.side_a.delivered.empty());
  // Sending at 180 s waits for a new handshake instead.
  const std::size_t before = p.side_b.Count(MessageType::kInitiation);
  // The old session may no longer seal, so the packet is queued and b starts a handshake itself,
  // although it was the responder before. Once that completes the packet is delivered, the only
  // one a ever gets here.
  p.b->Send(p.pa, Packet(40));
  EXPECT_EQ(p.side_b.Count(MessageType::kTransport), 1u + 0u);  // only the late one above
  EXPECT_EQ(p.side_b.Count(MessageType::kInitiation), before + 1);
  p.Pump();
  EXPECT_EQ(p.side_a.delivered.size(), 1u);
}

TEST(CoreTimers, RetriesEvery5sWithJitterGivenUpAt90s) {
  Pair p;
  const auto start = p.clock.Now();
  p.a->Send(p.pb, Packet(40));
  p.a->Send(p.pb, Packet(41));
  // 1000 steps of 100 ms make 100 s, enough to pass 90 s plus one longest gap of 5.333 s. Dropping
  // a's datagrams after each step means b never answers.
  for (int i = 0; i < 1000; ++i) {
    p.clock.Advance(milliseconds(100));
    Pair::Drop(p.side_a);
  }
  const auto inits = SentAt(p.side_a, MessageType::kInitiation, start);
  // Even with the longest gap throughout, retries at multiples of 5.333 s reach 85.3 s, the
  // seventeenth initiation, so sixteen is a bound that no choice of jitter can miss.
  ASSERT_GE(inits.size(), 16u);
  for (std::size_t i = 1; i < inits.size(); ++i) {
    const double gap = inits[i] - inits[i - 1];
    EXPECT_GE(gap, 5.0);
    EXPECT_LE(gap, 5.333 + 1e-9);
  }
  // These two bounds frame the moment of giving up: the last initiation may not come a full gap
  // after 90 s, nor so early that another was still due before 90 s.
  EXPECT_LT(inits.back(), 90.0 + 5.334);
  EXPECT_GE(inits.back() + 5.0, 90.0);
  // Giving up must empty the queue, counting both waiting packets as dropped, and leave no timer
  // armed. Otherwise an unreachable peer would be retried without end.
  EXPECT_EQ(p.a->State(p.pb)->queued, 0u);
  EXPECT_FALSE(p.a->State(p.pb)->handshake_in_flight);
  EXPECT_GE(p.a->Dropped(Drop::kHandshakeGaveUp), 2u);
  EXPECT_EQ(p.clock.ArmedTimers(), 0u);
}

TEST(CoreTimers, KeepaliveAfter10sOfReceivingOnly) {
  Pair p;
  const auto start = p.clock.Now();
  p.Handshake();
  p.clock.Advance(seconds(1));
  p.b->Send(p.pa, Packet(40));
  p.Pump();
  p.Run(seconds(30), milliseconds(500));
  const auto ka = SentAt(p.side_a, MessageType::kTransport, start, true);
  // The data arrives at 1 s and a sends nothing back, so its keepalive is due at 1 + 10 = 11 s. No
  // third one follows within the 30 s, because a keepalive does not itself call for an answer.
  ASSERT_EQ(ka.size(), 2u);  // the one after the handshake, then this one
  EXPECT_DOUBLE_EQ(ka[1], 11);
}

TEST(CoreTimers, NewHandshakeAfter15sOfSendingWithoutAnswer) {
  Pair p;
  const auto start = p.clock.Now();
  p.Handshake();
  p.clock.Advance(seconds(1));
  p.a->Send(p.pb, Packet(40));
  Pair::Drop(p.side_a);
  // The unanswered packet left at 1 s, so the new handshake is due after 10 + 5 s, at 16 s. The
  // loop ends at 21 s, when the first jittered retry may or may not have gone, hence at least two
  // initiations.
  for (int i = 0; i < 200; ++i) {
    p.clock.Advance(milliseconds(100));
    Pair::Drop(p.side_b);  // b's keepalive never arrives
    Pair::Drop(p.side_a);
  }
  const auto inits = SentAt(p.side_a, MessageType::kInitiation, start);
  ASSERT_GE(inits.size(), 2u);
  EXPECT_DOUBLE_EQ(inits[1], 16);
}

TEST(CoreTimers, PersistentKeepalive) {
  PairOptions o;
  o.keepalive_a = seconds(25);
  Pair p(o);
  const auto start = p.clock.Now();
  p.Handshake();
  p.Run(seconds(80), seconds(1));
  const auto ka = SentAt(p.side_a, MessageType::kTransport, start, true);
  // The entry at 0 is the keepalive that ends the handshake, and the interval runs from it. Each
  // one sent starts the next 25 s, and the fifth, at 100 s, lies beyond the 80 s run.
  EXPECT_EQ(ka, (std::vector<double>{0, 25, 50, 75}));
}

// Traffic moves timers' deadlines without re-arming the clock's timers:
// each must still fire at its latest deadline, never at an earlier one.
TEST(CoreTimers, DeadlinesMovedByTrafficFireAtTheLatest) {
  PairOptions o;
  o.keepalive_a = seconds(25);
  Pair p(o);
  const auto start = p.clock.Now();
  p.Handshake();
  p.clock.Advance(seconds(10));
  p.a->Send(p.pb, Packet(40));  // the persistent keepalive moves to 35 s
  p.Pump();
  p.clock.Advance(seconds(4));
  p.b->Send(p.pa, Packet(40));  // b's keepalive after receiving is due at 24 s, a's at 14 + 10
  p.Pump();
  p.Run(seconds(50), milliseconds(500));
  // Nothing goes out at 25 s or 35 s: the keepalive at 24 s answers b's data and also moves the
  // persistent one to 24 + 25 = 49 s. The next, at 74 s, falls after the end of the run at 64 s.
  EXPECT_EQ(SentAt(p.side_a, MessageType::kTransport, start, true), (std::vector<double>{0, 24, 49}));
}

TEST(CoreTimers, KeysWipedAt540sThenNoTimer) {
  Pair p;
  p.Handshake();
  ExpectTalking(p);
  // Keys are wiped at 540 s, three times the 180 s life of a keypair. The run stops one second
  // short to see them still there, then passes the limit.
  p.Run(seconds(539), seconds(1));
  EXPECT_TRUE(p.a->State(p.pb)->current);
  p.Run(seconds(2), seconds(1));
  const auto sa = *p.a->State(p.pb), sb = *p.b->State(p.pa);
  EXPECT_FALSE(sa.current || sa.previous || sa.next);
  EXPECT_FALSE(sb.current || sb.previous || sb.next);
  EXPECT_EQ(p.clock.ArmedTimers(), 0u);
}

TEST(CoreTimers, MessageCountLimits) {
  {  // rekey after 2^60 messages
    Pair p;
    p.Handshake();
    p.clock.Advance(seconds(6));  // past the 5 s between initiations
    p.a->State(p.pb)->current->SetSendCounterForTest(kRekeyAfterMessages - 1);
    p.a->Send(p.pb, Packet(40));
    // The send that takes the counter to the limit starts the rekey at once, before anything is
    // pumped, yet the packet itself still goes out on the current session and is delivered.
    EXPECT_EQ(p.side_a.Count(MessageType::kInitiation), 2u);
    p.Pump();
    EXPECT_EQ(p.side_b.delivered.size(), 1u);
  }
  {  // no message at or past 2^64 - 2^13 - 1
    Pair p;
    p.Handshake();
    // One below the limit is the last counter that may be used. The first packet takes it and is
    // lost on purpose, so the second finds the session used up and has to wait for a new one.
    p.a->State(p.pb)->current->SetSendCounterForTest(kRejectAfterMessages - 1);
    p.a->Send(p.pb, Packet(40));
    Pair::Drop(p.side_a);
    const std::size_t transports = p.side_a.Count(MessageType::kTransport);
    // Moves past the 5 s between initiations, which would otherwise hold back the handshake the
    // second packet needs.
    p.clock.Advance(seconds(6));
    p.a->Send(p.pb, Packet(41));
    EXPECT_EQ(p.side_a.Count(MessageType::kTransport), transports);
    EXPECT_EQ(p.a->State(p.pb)->queued, 1u);
    p.Pump();
    ASSERT_EQ(p.side_b.delivered.size(), 1u);
    EXPECT_EQ(p.side_b.delivered[0].size(), 41u);
  }
}

TEST(CoreRotation, PreviousOpensLatePacketsAndResponderWaitsForFirstMessage) {
  Pair p;
  p.Handshake();
  p.a->Send(p.pb, Packet(50, 5));
  // A copy is kept because the outbox is dropped next; this datagram plays the one that was
  // delayed until after the rekey.
  const Sent late = p.side_a.outbox.back();
  Pair::Drop(p.side_a);
  const auto old_b = p.b->State(p.pa)->current;
  // One that arrives, so that b's keepalive answers a in time.
  p.a->Send(p.pb, Packet(40));
  p.Run(seconds(121), seconds(1));
  p.a->Send(p.pb, Packet(40));  // rekeys
  // Only a's direction is carried over, so b's response stays in its outbox. That freezes the
  // state in which b has a new keypair that a does not know of yet.
  Pair::Deliver(p.side_a, *p.b, p.addr_a);  // the data and the initiation
  // b answered but has heard nothing on the new session: it still sends on
  // the old one.
  ASSERT_TRUE(p.b->State(p.pa)->next);
  EXPECT_EQ(p.b->State(p.pa)->current, old_b);
  p.b->Send(p.pa, Packet(30));
  const auto& sealed = p.side_b.outbox.back().bytes;
  // A transport message names the receiver's index in little-endian form at offset 4, so the bytes
  // themselves show which session sealed it.
  EXPECT_EQ(LoadLe32(sealed.data() + 4), old_b->remote_index());
  p.Pump();  // the response, then a's keepalive on the new session
  EXPECT_NE(p.b->State(p.pa)->current, old_b);
  EXPECT_EQ(p.b->State(p.pa)->previous, old_b);
  auto bytes = late.bytes;
  p.side_b.delivered.clear();
  // The datagram belongs to a session about 121 s old, below the 180 s limit, which b still holds
  // as previous. Its counter is lower than ones already opened but was never seen, so the replay
  // check lets it through.
  p.b->Receive(p.addr_a, bytes);
  ASSERT_EQ(p.side_b.delivered.size(), 1u);
  EXPECT_EQ(p.side_b.delivered[0], Packet(50, 5));
}

// Runs the initiation `msg` through b and returns what b counted.
struct ResponderCase {
  const char* name;
  std::function<void(Pair&)> act;
  Drop counted;
  std::size_t accepted;
};

TEST(CoreResponder, ChecksOneFailingAtATime) {
  const std::vector<ResponderCase> cases = {
      {"bad MAC1",
       [](Pair& p) {
         p.a->Initiate(p.pb);
         // MAC1 covers bytes 116 to 131 of the 148-byte initiation, so flipping byte 120 breaks it
         // and nothing else.
         p.side_a.outbox.back().bytes[120] ^= 1;
         p.Pump();
       },
       Drop::kBadMac1, 0},
      {"replayed timestamp",
       [](Pair& p) {
         p.a->Initiate(p.pb);
         auto copy = p.side_a.outbox.back().bytes;
         p.Pump();
         // One second is well past the 20 ms minimum between initiations, so the copy is refused
         // for its timestamp and not for coming too soon.
         p.clock.Advance(seconds(1));
         p.b->Receive(p.addr_a, copy);
       },
       Drop::kOldTimestamp, 1},
      {"second initiation after 19 ms",
       [](Pair& p) {
         // A second core with a's key sends the later initiation.
         testing::Side twin_side(p.clock);
         // The twin is needed because a itself would not initiate again within 5 s. Its initiation
         // carries a later timestamp, which leaves the 19 ms spacing, just under the 20 ms
         // minimum, as the only check to fail.
         auto twin = p.Make(p.ka, twin_side, nullptr);
         ASSERT_TRUE(twin->AddPeer({p.pb, {}, p.addr_b, {}}));
         p.a->Initiate(p.pb);
         p.Pump();
         p.clock.Advance(milliseconds(19));
         twin->Initiate(p.pb);
         Pair::Deliver(twin_side, *p.b, p.addr_a);
       },
       Drop::kFlood, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    c.act(p);
    EXPECT_EQ(p.b->Dropped(c.counted), 1u);
    EXPECT_EQ(p.side_b.CountEvents(Event::Kind::kInitiationAccepted), c.accepted);
    EXPECT_EQ(p.side_b.Count(MessageType::kResponse), c.accepted);
  }
  PairOptions stranger;
  // The initiation is well formed and passes MAC1, which needs only b's public key. It fails when
  // the static key inside names no peer of b, and b stays silent.
  stranger.b_knows_a = false;
  Pair p(stranger);
  p.Handshake();
  EXPECT_EQ(p.b->Dropped(Drop::kUnknownKey), 1u);
  EXPECT_TRUE(p.side_b.sent.empty());
}

TEST(CoreResponder, UnderLoadCookies) {
  Pair p;
  p.b->SetUnderLoad(true);
  p.a->Send(p.pb, Packet(40));
  p.Pump();
  // Without MAC2: a cookie reply and nothing more.
  EXPECT_EQ(p.b->Dropped(Drop::kCookieNeeded), 1u);
  EXPECT_EQ(p.side_b.Count(MessageType::kCookieReply), 1u);
  EXPECT_EQ(p.side_b.Count(MessageType::kResponse), 0u);
  // The retry carries MAC2 and goes through.
  p.Run(seconds(6), milliseconds(100));
  EXPECT_EQ(p.side_b.CountEvents(Event::Kind::kInitiationAccepted), 1u);
  EXPECT_EQ(p.side_b.delivered.size(), 1u);
  // A cookie older than 120 s is not used: a new reply.
  p.clock.Advance(seconds(121));
  // With the load lifted for a second, whatever the jump left in the outboxes passes without a
  // cookie reply. The next send, more than 120 s into the session, then starts an initiation whose
  // reply is the only new one.
  p.b->SetUnderLoad(false);
  p.Run(seconds(1));
  p.b->SetUnderLoad(true);
  p.a->Send(p.pb, Packet(40));
  p.Pump();
  EXPECT_EQ(p.side_b.Count(MessageType::kCookieReply), 2u);
}

TEST(CoreResponder, InitiatorUnderLoadAsksTheResponseForACookie) {
  Pair p;
  p.a->SetUnderLoad(true);
  p.a->Send(p.pb, Packet(40));
  p.Pump();
  // The roles are turned round: it is b's response that lacks MAC2, and a that sends the cookie. b
  // does not resend on its own; a's retried initiation makes it build a new response, now with the
  // cookie.
  EXPECT_EQ(p.a->Dropped(Drop::kCookieNeeded), 1u);
  EXPECT_EQ(p.side_a.Count(MessageType::kCookieReply), 1u);
  EXPECT_FALSE(p.a->State(p.pb)->current);
  // b's answer to the retry carries MAC2 under a's cookie.
  p.Run(seconds(6), milliseconds(100));
  EXPECT_TRUE(p.a->State(p.pb)->current);
  EXPECT_EQ(p.side_b.delivered.size(), 1u);
}

TEST(CoreResponder, UnknownKeyIsLookedUp) {
  PairOptions o;
  o.b_knows_a = false;
  Pair p(o);
  std::vector<Key> asked;
  const Key pa = p.pa;
  auto made = Core::Make(CoreOptions{p.kb, &p.clock, &p.side_b, nullptr, [&](const Key& k) -> std::optional<PeerConfig> {
                                       asked.push_back(k);
                                       if (!(k == pa)) return std::nullopt;
                                       return PeerConfig{k, {}, std::nullopt, {}};
                                     }});
  ASSERT_TRUE(made);
  p.b = std::move(*made);
  p.a->Send(p.pb, Packet(40));
  p.Pump();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], p.pa);
  EXPECT_EQ(p.side_b.delivered.size(), 1u);
  // The config returned by the lookup had no endpoint, so this address was learned from the source
  // of a's datagrams.
  EXPECT_EQ(p.b->State(p.pa)->endpoint, p.addr_a);
}

TEST(CoreResponder, SixthMessageWithMac2FromOneSourceRefused) {
  Pair p;
  p.b->SetUnderLoad(true);
  p.a->Initiate(p.pb);
  p.Pump();  // the cookie
  p.clock.Advance(seconds(6));  // the retry with MAC2, held back
  ASSERT_EQ(p.side_a.outbox.size(), 1u);
  const auto msg = p.side_a.outbox.back().bytes;
  Pair::Drop(p.side_a);
  // The clock stands still, so no budget is regained between the copies. The first is accepted,
  // the next four pass the source limit but repeat its timestamp, and the sixth is stopped by the
  // limit: 1 + 4 + 1.
  for (int i = 0; i < 6; ++i) {
    auto copy = msg;
    p.b->Receive(p.addr_a, copy);
  }
  EXPECT_EQ(p.side_b.CountEvents(Event::Kind::kInitiationAccepted), 1u);
  EXPECT_EQ(p.b->Dropped(Drop::kOldTimestamp), 4u);
  EXPECT_EQ(p.b->Dropped(Drop::kRateLimited), 1u);
  // Another source has its own budget.
  auto copy = msg;
  p.b->Receive({netip::Addr::V4(10, 9, 0, 3), 1}, copy);
  EXPECT_EQ(p.b->Dropped(Drop::kRateLimited), 1u);
}

TEST(CoreResponder, CookieRepliesThatAnswerNothingAreIgnored) {
  struct Case {
    const char* name;
    std::size_t offset;  // byte flipped
    Drop counted;
  };
  // Byte 4 lies in the receiver index, so the reply matches no handshake. Byte 40 lies in the
  // sealed cookie, so the index matches but the cookie does not open.
  for (const Case c : {Case{"another index", 4, Drop::kUnknownIndex}, Case{"a flipped byte", 40, Drop::kBadCookie}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.b->SetUnderLoad(true);
    p.a->Initiate(p.pb);
    Pair::Deliver(p.side_a, *p.b, p.addr_a);
    ASSERT_EQ(p.side_b.outbox.size(), 1u);
    p.side_b.outbox.back().bytes[c.offset] ^= 1;
    p.Pump();
    EXPECT_EQ(p.a->Dropped(c.counted), 1u);
    p.clock.Advance(seconds(6));
    const auto& retry = p.side_a.outbox.back().bytes;
    ASSERT_EQ(retry[0], 1);
    // The last 16 bytes of an initiation are MAC2. All zero means that a kept no cookie from the
    // damaged reply.
    EXPECT_EQ(std::vector<std::uint8_t>(retry.begin() + 132, retry.end()), std::vector<std::uint8_t>(16, 0));
  }
}

TEST(CoreResponder, CookieSecretRenewedAt120s) {
  // b's secret is born at 0 s answering a stranger; the cookie a gets at
  // 60 s is fresh for a at 121 s, but the secret changed at 120 s.
  Pair p;
  p.b->SetUnderLoad(true);
  testing::Side stranger_side(p.clock);
  auto stranger = p.Make(Key::GeneratePrivate(), stranger_side, nullptr);
  ASSERT_TRUE(stranger->AddPeer({p.pb, {}, p.addr_b, {}}));
  stranger->Initiate(p.pb);
  Pair::Deliver(stranger_side, *p.b, {netip::Addr::V4(10, 9, 0, 3), 1});
  Pair::Drop(p.side_b);
  p.clock.Advance(seconds(60));
  p.a->Initiate(p.pb);
  p.Run(seconds(61), milliseconds(500));  // the cookie, then the retry with MAC2
  EXPECT_EQ(p.side_b.Count(MessageType::kCookieReply), 2u);
  EXPECT_EQ(p.side_b.CountEvents(Event::Kind::kInitiationAccepted), 1u);
  // At 121 s a's cookie is only 61 s old, so a still uses it for MAC2. b has replaced the secret
  // behind it, so the message gets a third cookie reply and the accepted count stays at one.
  p.a->Initiate(p.pb);
  p.Pump();
  EXPECT_EQ(p.side_b.Count(MessageType::kCookieReply), 3u);
  EXPECT_EQ(p.side_b.CountEvents(Event::Kind::kInitiationAccepted), 1u);
}

TEST(Core, HostileInputIsDroppedAndCounted) {
  Pair p;
  p.Handshake();
  auto init = p.side_a.sent.front().bytes;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Drop counted;
  };
  auto with = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // This is a's keepalive from the handshake, which b has already opened. Sent again unchanged it
  // counts as a replay, but with a flipped byte it counts as a failed open, so authentication
  // comes before the replay check.
  auto transport = p.side_a.sent.back().bytes;
  const std::vector<Case> cases = {
      {"empty", {}, Drop::kBadLength},
      {"type 0", with(init, 0, 0), Drop::kBadType},
      {"type 5", with(init, 0, 5), Drop::kBadType},
      {"initiation too long", [&] { auto b = init; b.push_back(0); return b; }(), Drop::kBadLength},
      {"response of initiation size", with(init, 0, 2), Drop::kBadLength},
      {"transport too short", std::vector<std::uint8_t>{4, 0, 0, 0, 1, 2, 3, 4}, Drop::kBadLength},
      {"reserved byte", with(init, 2, 1), Drop::kReservedBytes},
      {"unknown index", with(transport, 4, transport[4] ^ 1), Drop::kUnknownIndex},
      {"failed open", with(transport, 20, transport[20] ^ 1), Drop::kOpenFailed},
      {"replayed counter", transport, Drop::kReplay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = p.b->Dropped(c.counted);
    const std::size_t sent = p.side_b.sent.size();
    // Receive opens the datagram in place, so it gets a copy and the table entry stays as written.
    auto bytes = c.bytes;
    p.b->Receive(p.addr_a, bytes);
    EXPECT_EQ(p.b->Dropped(c.counted), before + 1);
    EXPECT_EQ(p.side_b.sent.size(), sent);
  }
}

TEST(Core, AtMost128PacketsWaitTheOldestDropped) {
  Pair p;
  // The fill byte numbers the packets 0 to 129. With room for 128, packets 0 and 1 are pushed out,
  // so delivery must start at 2 and end at 129, in order.
  for (int i = 0; i < 130; ++i) p.a->Send(p.pb, Packet(40, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(p.a->State(p.pb)->queued, kMaxQueuedPackets);
  EXPECT_EQ(p.a->Dropped(Drop::kQueueFull), 2u);
  p.Pump();
  ASSERT_EQ(p.side_b.delivered.size(), kMaxQueuedPackets);
  EXPECT_EQ(p.side_b.delivered.front(), Packet(40, 2));
  EXPECT_EQ(p.side_b.delivered.back(), Packet(40, 129));
}

class RepeatingIndexes final : public IndexSource {
 public:
  // The bounds-checked access makes a draw beyond the scripted values throw instead of reading
  // past the end.
  std::uint32_t Draw() override { return values.at(asked++); }
  std::vector<std::uint32_t> values;
  std::size_t asked = 0;
};

TEST(Core, IndexInUseIsDrawnAgain) {
  RepeatingIndexes indexes;
  // The first handshake takes 7. The second draws 7 twice while the first session still holds it,
  // then gets 9: four draws in all.
  indexes.values = {7, 7, 7, 9};
  PairOptions o;
  o.index_b = &indexes;
  Pair p(o);
  p.Handshake();
  p.clock.Advance(seconds(6));
  p.a->Initiate(p.pb);
  p.Pump();
  EXPECT_EQ(indexes.asked, 4u);
  EXPECT_EQ(p.b->State(p.pa)->previous->local_index(), 7u);
  EXPECT_EQ(p.b->State(p.pa)->current->local_index(), 9u);
  ExpectTalking(p);
}

// A clock that tells when one of its timers is dropped before it ran.
class WatchingClock final : public base::Clock {
 public:
  explicit WatchingClock(base::ManualClock& inner) : inner_(inner) {}
  base::TimePoint Now() const override { return inner_.Now(); }
  base::Timer After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const override {
    auto watch = std::make_shared<Watch>(*this);
    return inner_.After(d, [fn = std::move(fn), watch]() mutable {
      // Set before the callback runs, so that a timer whose callback is under way is not reported
      // as dropped.
      watch->ran = true;
      fn();
    });
  }

  mutable base::EventCount dropped;  // timers dropped unrun

 private:
  // Shared into the timer's closure, so it is destroyed with it. If the closure goes away without
  // having run, the destructor adds to the count the test waits on.
  struct Watch {
    const WatchingClock& clock;
    bool ran = false;
    explicit Watch(const WatchingClock& c) : clock(c) {}
    ~Watch() {
      if (!ran) clock.dropped.Add();
    }
  };
  base::ManualClock& inner_;
};

// An output whose second datagram waits until it is let go.
class HeldOutput final : public Output {
 public:
  void Send(const netip::AddrPort&, Bytes) override {
    // The first datagram, the initiation from the test's own thread, passes at once. The second is
    // the retransmission from the timer callback, and it blocks here until released.
    if (++sends_ != 2) return;
    sending.Add();
    EXPECT_TRUE(let_go.WaitFor(1, std::chrono::seconds(30)));
    returned = true;
  }
  void Deliver(const Key&, Bytes) override {}
  void OnEvent(const Event&) override {}

  base::EventCount sending, let_go;
  std::atomic<bool> returned{false};

 private:
  std::atomic<int> sends_{0};
};

// A retransmission re-arms its own timer, so the clock no longer holds the
// handle of the callback that is running, and then sends through the core
// with no lock held. The core going away on another thread meanwhile must
// wait for that callback, which may still read the core (its output, for a
// further datagram). Repeated, because the fault shows only when the
// destruction ends first.
TEST(CoreTimers, DestructionWaitsForARetransmissionInProgress) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    base::ManualClock manual(base::FromUnixMillis(1'700'000'000'000));
    WatchingClock clock(manual);
    HeldOutput output;
    auto made = Core::Make(CoreOptions{Key::GeneratePrivate(), &clock, &output, nullptr, {}});
    ASSERT_TRUE(made);
    std::unique_ptr<Core> core = std::move(*made);
    const Key peer = *Key::GeneratePrivate().Public();
    ASSERT_TRUE(core->AddPeer({peer, Key(), netip::AddrPort(netip::Addr::V4(10, 9, 0, 2), 51821), seconds(0)}));
    core->Initiate(peer);  // the first initiation; its retransmission is due within 5.333 s

    // Advancing the clock runs the retransmission callback on this thread, where it blocks in the
    // output, so the main thread stays free to start the destruction.
    std::thread timers([&] { manual.Advance(seconds(6)); });
    EXPECT_TRUE(output.sending.WaitFor(1, std::chrono::seconds(30)));
    std::atomic<bool> returned_first{false};
    std::thread closer([&] {
      core.reset();
      // Read straight after the destructor returns: it is true only if the held send had finished
      // by then, which is what waiting for the callback means.
      returned_first = output.returned.load();
    });
    // The core's destructor has dropped the re-armed timer: let the
    // callback finish.
    EXPECT_TRUE(clock.dropped.WaitFor(1, std::chrono::seconds(30)));
    output.let_go.Add();
    closer.join();
    timers.join();
    EXPECT_TRUE(returned_first) << "the core went away while its timer callback was still sending";
  }
}

}  // namespace
}  // namespace kestramar::wireguard
