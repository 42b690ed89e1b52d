/*
 * Tests the JSON forms of the local API's records and the way an Error travels inside a failure.
 * Most cases compare the written text with an exact literal, then read it back and compare the
 * records, so member order, omitted members and number formats are all pinned. Bad inputs are
 * checked to fail, in several cases also to leave the target as it was. The peers of a status are
 * held to a second, simpler writer kept in this file.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/localapi/error.h"
#include "internal/localapi/login.h"
#include "internal/localapi/messages.h"
#include "internal/localapi/prefs.h"
#include "internal/localapi/stacks.h"
#include "internal/controlproto/json.h"
#include "platform/base/rfc3339.h"
#include "platform/netip/addr_text.h"

namespace kestramar::localapi {
namespace {

// Dereferences the parse result unchecked, so it is only for literals known to be valid prefixes.
netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }

TEST(Error, TextIsTheMessageAndTheErrorIsFoundThroughWraps) {
  base::Failure f = ToFailure(Error{"needs_login", "not logged in; run kestramar login"});
  EXPECT_EQ(f.message(), "not logged in; run kestramar login");
  // Two wraps put the Error two levels down the chain, so AsError has to search the causes and not
  // just the outermost failure.
  base::Failure wrapped = f.Wrap("up").Wrap("local");
  const Error* e = AsError(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "needs_login");
  EXPECT_EQ(AsError(base::Failure("plain")), nullptr);

  Error back;
  ASSERT_TRUE(FromJSON(ToJSON(*e), back));
  EXPECT_EQ(back, *e);
  // The input holds real quote marks and a real line feed; the raw literal shows them as the
  // two-character escapes that must appear in the text.
  EXPECT_EQ(ToJSON(Error{"failed", "a \"quoted\"\nline"}), R"({"code":"failed","message":"a \"quoted\"\nline"})");
}

// Pins the difference between routes never set, written as null, and routes set to an empty list,
// written as []. Comparing the record read back shows that reading keeps the two apart as well.
TEST(Prefs, JSONForms) {
  struct Case {
    const char* name;
    Prefs prefs;
    std::string json;
  };
  const Case cases[] = {
      {"never set", {}, R"({"advertiseRoutes":null})"},
      {"set, empty", {.AdvertiseRoutes = std::vector<netip::Prefix>{}}, R"({"advertiseRoutes":[]})"},
      {"every field",
       {.AdvertiseRoutes = std::vector{P("10.1.0.0/16"), P("fd00::/64")},
        .ExitNode = "n1",
        .InternetOff = true,
        .NoDNS = true,
        .Operator = 1000},
       R"({"advertiseRoutes":["10.1.0.0/16","fd00::/64"],"exitNode":"n1","internetOff":true,"noDns":true,"operator":1000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJSON(c.prefs), c.json);
    Prefs back;
    ASSERT_TRUE(FromJSON(c.json, back));
    EXPECT_EQ(back, c.prefs);
  }
}

TEST(Prefs, BadInputFailsAndLeavesTheTargetUnchanged) {
  // In turn: a string where a list belongs, an octet of 300, a string for a boolean, a fraction
  // for an integer, a list as the document, and an object cut short.
  for (const char* bad : {R"({"advertiseRoutes":"10.0.0.0/8"})", R"({"advertiseRoutes":["10.0.0.300/8"]})",
                          R"({"noDns":"yes"})", R"({"operator":1.5})", R"([])", R"({)"}) {
    SCOPED_TRACE(bad);
    // A non-default value set beforehand, so that a reader which cleared or replaced its target
    // before failing would be caught.
    Prefs p{.ExitNode = "kept"};
    EXPECT_FALSE(FromJSON(bad, p));
    EXPECT_EQ(p.ExitNode, "kept");
  }
}

TEST(Login, JSONFormsLeaveOutEmptyMembersAndReadBack) {
  EXPECT_EQ(ToJSON(LoginRequest{}), "{}");
  LoginRequest req{.Server = "https://km.example", .AuthKey = "k", .Stationary = true, .Hostname = "h"};
  EXPECT_EQ(ToJSON(req), R"({"server":"https://km.example","authKey":"k","stationary":true,"hostname":"h"})");
  LoginRequest readReq;
  ASSERT_TRUE(FromJSON(ToJSON(req), readReq));
  EXPECT_EQ(readReq, req);
  // `readReq` still equals `req` from the successful read above, which is what the next check
  // relies on.
  EXPECT_FALSE(FromJSON(R"({"stationary":"yes"})", readReq));
  EXPECT_EQ(readReq, req);  // unchanged on failure

  EXPECT_EQ(ToJSON(LoginResponse{.State = "needs_auth"}), R"({"state":"needs_auth"})");
  LoginResponse resp{.State = "needs_auth", .VerifyURL = "https://km.example/device", .UserCode = "ABCD-EFGH",
                     .ExpiresAt = base::FromUnixMillis(1'800'000'000'000)};
  resp.Device = controlproto::DeviceInfo{.id = "d1", .name = "host-a"};
  const std::string text = ToJSON(resp);
  // Only the start of the member is checked, an opening quote after the colon, so the time must be
  // a string and not a number; its exact value is covered by the comparison after reading.
  EXPECT_NE(text.find(R"("expiresAt":")"), std::string::npos) << text;
  LoginResponse readResp;
  ASSERT_TRUE(FromJSON(text, readResp)) << text;
  EXPECT_EQ(readResp, resp);
  // A string, so it passes the type check and fails only when parsed as a time.
  EXPECT_FALSE(FromJSON(R"({"expiresAt":"soon"})", readResp));
}

TEST(ExitStatus, JSONFormsAlwaysListNodesAndReadBack) {
  EXPECT_EQ(ToJSON(ExitStatus{}), R"({"nodes":[]})");
  // The second node has an empty name and is not alive. Both must still appear in the text,
  // because the omission of empty members applies to the status itself and not to its nodes.
  ExitStatus full{.Nodes = {{"n1", "Paris", true}, {"n2", "", false}},
                  .Assigned = "n1",
                  .Required = true,
                  .Off = true,
                  .Selected = "n2",
                  .Active = "n1",
                  .Failure = "failover",
                  .Fallback = "block"};
  const std::string json = ToJSON(full);
  EXPECT_EQ(json,
            R"({"nodes":[{"id":"n1","name":"Paris","alive":true},{"id":"n2","name":"","alive":false}],)"
            R"("assigned":"n1","required":true,"off":true,"selected":"n2","active":"n1","failure":"failover",)"
            R"("fallback":"block"})");
  ExitStatus back;
  ASSERT_TRUE(FromJSON(json, back));
  EXPECT_EQ(back, full);
  // An object where the list belongs. `back` keeps the full status read just before, so the line
  // after it shows that the failure changed nothing.
  EXPECT_FALSE(FromJSON(R"({"nodes":{}})", back));
  EXPECT_EQ(back, full);

  InternetRequest r;
  ASSERT_TRUE(FromJSON(R"({"exit":"Paris"})", r));
  EXPECT_EQ(r.Exit, "Paris");
  EXPECT_EQ(ToJSON(r), R"({"exit":"Paris"})");}

TEST(Status, EmptyMembersAreLeftOutAndEveryMemberReadsBack) {
  // With only the state set, "prefs" and "peers" are still written, the first with its null routes
  // and the second as an empty list.
  EXPECT_EQ(ToJSON(Status{.State = "needs_login"}),
            R"({"state":"needs_login","prefs":{"advertiseRoutes":null},"peers":[]})");
  // Fills nested records as well as plain members, so that a member lost in either direction shows
  // up in the round trip. A member added to Status should be given a non-default value here, or
  // its omission would go unnoticed.
  Status s{.State = "running",
           .Server = "https://s",
           .SharedNode = controlproto::SharedNode{"sn1", "gw"},
           .DeviceState = "active",
           .KeyExpiry = base::FromUnixMillis(1'800'000'000'000),
           .Addresses = {*netip::Addr::Parse("100.64.0.1")},
           .HomeRelay = 2,
           .Endpoints = {"192.0.2.1:41641"},
           .Relay = RelayStatus{.RegionID = 900, .RelayAddr = "embedded", .Admitted = 3},
           .Login = LoginResponse{.State = "logging_in", .UserCode = "ABCD"},
           .Prefs = {.AdvertiseRoutes = std::vector{P("10.9.0.0/16")}, .Operator = 1000},
           .Peers = {{.ID = "n2", .Name = "host-a", .Addresses = {*netip::Addr::Parse("100.64.0.2")}, .Online = true,
                      .Direct = "192.0.2.2:41641", .RxBytes = 5}},
           .Exit = ExitStatus{.Nodes = {{"e1", "exit-a", true}}, .Selected = "e1"},
           .TrustedCA = "Org CA",
           .Stacks = {{.Kind = "entry", .Name = "a", .State = "running", .Addresses = {*netip::Addr::Parse("100.64.0.5")},
                       .Peers = 2},
                      {.Kind = "shared_vpn", .Name = "b", .State = "starting", .Error = "register: refused"}},
           .Entry = {"app.example"},
           .SSH = true,
           .WireGuard = WireGuardStatus{
               .Listen = "0.0.0.0:51820",
               .Devices = {{.ID = "wg1", .Name = "phone", .Kind = "phone", .State = "running",
                            .DeviceState = "active", .Error = "e", .Addresses = {*netip::Addr::Parse("100.64.0.7")},
                            .Peers = 1, .LastHandshake = base::FromUnixMillis(1'800'000'001'000),
                            .Endpoint = *netip::AddrPort::Parse("[2001:db8::2]:5000"), .RxBytes = 7, .TxBytes = 8}}}};
  const std::string text = ToJSON(s);
  EXPECT_NE(text.find(R"("sharedNode":{"id":"sn1","name":"gw"})"), std::string::npos) << text;
  // Checks a run of neighbouring members, so their order is fixed too. The second stack has no
  // addresses and leaves them out, yet still writes "peers":0.
  EXPECT_NE(text.find(R"("trustedCa":"Org CA","stacks":[{"kind":"entry","name":"a","state":"running",)"
                      R"("addresses":["100.64.0.5"],"peers":2},{"kind":"shared_vpn","name":"b","state":"starting",)"
                      R"("error":"register: refused","peers":0}],"entry":["app.example"])"),
            std::string::npos)
      << text;
  Status back;
  ASSERT_TRUE(FromJSON(text, back));
  // Writing the read status again and comparing texts finds a member that was written but not
  // read. A member that the writer itself skips would be missing from both texts, so this check
  // alone cannot reveal it.
  EXPECT_EQ(ToJSON(back), text);
  // Compared as a value as well, which would show a WireGuard member that never reached the text.
  EXPECT_EQ(back.WireGuard, s.WireGuard);

  PingResult p{.Peer = "host-a", .IP = "100.64.0.2", .Relay = 3, .Latency = std::chrono::microseconds(1500)};
  PingResult pb;
  ASSERT_TRUE(FromJSON(ToJSON(p), pb));
  EXPECT_EQ(pb.Latency, p.Latency);
  // The explicit length of 5 keeps the trailing NUL, which a plain C string would lose. With \x89,
  // which is not valid UTF-8 on its own, it shows that the image data survives JSON as raw bytes.
  APIImage img{"image/png", std::string("\x89PNG\0", 5)}, ib;
  ASSERT_TRUE(FromJSON(ToJSON(img), ib));
  EXPECT_EQ(ib.Data, img.Data);
  // The list itself is well formed; its element is a number where a peer object is needed.
  EXPECT_FALSE(FromJSON(R"({"peers":[1]})", back));
}

// A peer's object as the member writers of the other records put it, the
// reference the status's peers are held to byte for byte.
std::string PeerReference(const Peer& p) {
  // "id" and "name" are written even when empty, so every later member can start with a comma
  // without asking whether it is the first.
  std::string out = "{\"id\":";
  controlproto::AppendJSONString(out, p.ID);
  out += ",\"name\":";
  controlproto::AppendJSONString(out, p.Name);
  // For the optional texts: an empty one adds neither key nor comma. The key is put in unescaped,
  // which suits the fixed plain names used below.
  const auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out += fmt::format(",\"{}\":", key);
    controlproto::AppendJSONString(out, v);
  };
  text("kind", p.Kind);
  text("owner", p.Owner);
  text("os", p.OS);
  out += ",\"addresses\":[";
  // Addresses after the first take the comma together with their opening quote, so an empty list
  // comes out as [].
  for (std::size_t i = 0; i < p.Addresses.size(); ++i) {
    out += i > 0 ? ",\"" : "\"";
    netip::AppendAddr(out, p.Addresses[i]);
    out += '"';
  }
  out += fmt::format("],\"online\":{}", p.Online ? "true" : "false");
  text("direct", p.Direct);
  text("relay", p.Relay);
  // A peer without a handshake has the zero time and gets no member at all.
  if (!controlproto::IsZeroTime(p.LastHandshake)) {
    out += ",\"lastHandshake\":\"" + base::FormatRfc3339(p.LastHandshake) + "\"";
  }
  // In the format string the last two braces stand for one literal brace, which closes the peer's
  // object.
  out += fmt::format(",\"rxBytes\":{},\"txBytes\":{}}}", p.RxBytes, p.TxBytes);
  return out;
}

TEST(Status, PeersAreWrittenAsTheMemberWritersWriteThem) {
  // The literal spells 16 bytes, so a length of 17 also takes in its terminating NUL. The text
  // thus mixes a quote, a backslash, control characters, a valid two-byte UTF-8 letter and a lone
  // \xff, which is invalid UTF-8.
  const std::string escapes = std::string("q\"b\\s\x01\n\t caf\xc3\xa9 \xff", 17);
  const std::string long_escapes(300, '\x02');  // six bytes each
  struct Case {
    std::string label;
    std::vector<Peer> peers;
  };
  // The first case also covers an IPv4-mapped address, milliseconds in the handshake time and both
  // ends of the signed 64-bit range. The minimum is written as a subtraction because its digits
  // without the sign do not fit the type.
  const std::vector<Case> cases = {
      {"every member, both families, a fraction of a second",
       {{.ID = "n1", .Name = "host-a", .Kind = "stationary_network", .Owner = "ann@example.com", .OS = "linux",
         .Addresses = {*netip::Addr::Parse("100.64.0.2"), *netip::Addr::Parse("fd7a:6b6d::1:0:0:2"),
                       *netip::Addr::Parse("::ffff:10.0.0.1"), *netip::Addr::Parse("2001:db8:1:2:3:4:5:6")},
         .Online = true, .Direct = "192.0.2.2:41641", .Relay = "3",
         .LastHandshake = base::FromUnixMillis(1'717'000'000'123), .RxBytes = 9'223'372'036'854'775'807,
         .TxBytes = -9'223'372'036'854'775'807 - 1}}},
      {"only what is always written", {{.ID = "", .Name = ""}}},
      {"texts that need escaping in every member",
       {{.ID = escapes, .Name = escapes, .Kind = escapes, .Owner = escapes, .OS = escapes, .Direct = escapes,
         .Relay = escapes}}},
      // The text outgrows the buffer reserved for texts without escapes.
      {"many peers of long escaped texts",
       std::vector<Peer>(40, Peer{.ID = long_escapes, .Name = long_escapes, .Owner = long_escapes})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The frame around the peers is that of a status with nothing but a state, so a difference in
    // the text points to the peers' writer.
    std::string want = R"({"state":"running","prefs":{"advertiseRoutes":null},"peers":[)";
    for (std::size_t i = 0; i < c.peers.size(); ++i) want += (i > 0 ? "," : "") + PeerReference(c.peers[i]);
    want += "]}";
    // Written once, then kept and copied: each time the same text.
    const Status st{.State = "running", .Peers = c.peers};
    // Repeated on the same const object, so text kept from an earlier round must equal freshly
    // written text.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(ToJSON(st), want) << "round " << round;
  }
}

TEST(StackStatusAndPing, JSONFormsLeaveOutWhatIsEmpty) {
  // A peer count of zero is still written, while the empty error and address list are left out.
  EXPECT_EQ(ToJSON(StackStatus{.Kind = "entry", .Name = "shop", .State = "starting"}),
            R"({"kind":"entry","name":"shop","state":"starting","peers":0})");
  EXPECT_EQ(ToJSON(StackStatus{.Kind = "shared_vpn",
                               .Name = "vpn",
                               .State = "running",
                               .Error = "register: denied",
                               .Addresses = {*netip::Addr::Parse("100.64.0.9"), *netip::Addr::Parse("fd7a::9")},
                               .Peers = 3}),
            R"({"kind":"shared_vpn","name":"vpn","state":"running","error":"register: denied",)"
            R"("addresses":["100.64.0.9","fd7a::9"],"peers":3})");
  // Latency is written in whole nanoseconds: 1500 microseconds give 1500000. The unset endpoint,
  // relay and relay name leave no trace.
  EXPECT_EQ(ToJSON(PingResult{.Peer = "web", .IP = "100.64.0.2",
                              .Latency = std::chrono::microseconds(1500)}),
            R"({"peer":"web","ip":"100.64.0.2","latency":1500000})");
  EXPECT_EQ(ToJSON(PingResult{.Peer = "web", .IP = "100.64.0.2", .Endpoint = "192.0.2.1:41641",
                              .Relay = 900, .RelayName = "hq", .Latency = std::chrono::nanoseconds(7)}),
            R"({"peer":"web","ip":"100.64.0.2","endpoint":"192.0.2.1:41641","relay":900,"relayName":"hq","latency":7})");
}

}  // namespace
}  // namespace kestramar::localapi
