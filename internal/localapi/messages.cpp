/*
 * Turns the local API's messages into JSON text and back. Writing appends straight to one string:
 * small messages go member by member through Writer, while a status's peers are put through a raw
 * pointer into room measured beforehand, because that list can be long. Reading parses the text
 * into a Boost.JSON object, fills a fresh value member by member, and hands it over once nothing
 * has failed, so the first error ends the read. A peer list shared by several statuses also shares
 * its written text, which an atomic counter, a once-flag and a "done" flag guard between threads.
 */
#include "internal/localapi/messages.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/controlproto/json.h"
#include "internal/localapi/json_value.h"
#include "platform/base/encoding.h"
#include "platform/base/rfc3339.h"
#include "platform/netip/addr_text.h"

namespace kestramar::localapi {

namespace json = boost::json;

namespace {

// ---- writing ----

// Appends members to one JSON object, each after a comma but the first.
class Writer {
 public:
  // The brace goes out at construction, so a Writer made on the string Key returned starts a
  // nested object right there. The nested one must reach End before the outer one is used again,
  // since both append to the same string.
  explicit Writer(std::string& out) : out_(out) { out_ += '{'; }
  void End() { out_ += '}'; }

  // The member's name; its value is appended next.
  std::string& Key(std::string_view key) {
    // Picks a part of the two-character literal: the first member takes one character from index
    // 1, a lone quote, and later members take two from index 0, comma and quote. The name itself
    // is copied without escaping, so it must be plain text like the literals used here.
    out_.append(&",\""[first_ ? 1 : 0], first_ ? 1 : 2);
    first_ = false;
    out_ += key;
    out_.append("\":", 2);
    return out_;
  }
  void Str(std::string_view key, std::string_view v) { controlproto::AppendJSONString(Key(key), v); }
  void Bool(std::string_view key, bool v) { Key(key) += v ? "true" : "false"; }
  void Int(std::string_view key, std::int64_t v) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    Key(key).append(buf, r.ptr);
  }
  // Left out when empty, false or zero.
  void StrSet(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void BoolSet(std::string_view key, bool v) {
    if (v) Bool(key, true);
  }
  void IntSet(std::string_view key, std::int64_t v) {
    if (v != 0) Int(key, v);
  }
  // A zero time means "not set" and is left out; ReadTime leaves its target alone for a missing
  // member, so the zero comes back on reading.
  void TimeSet(std::string_view key, controlproto::Time t) {
    if (controlproto::IsZeroTime(t)) return;
    // The RFC 3339 text needs no escaping.
    std::string& out = Key(key);
    out += '"';
    base::AppendRfc3339(out, t);
    out += '"';
  }
  void Strings(std::string_view key, const std::vector<std::string>& v) {
    std::string& out = Key(key);
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      controlproto::AppendJSONString(out, v[i]);
    }
    out += ']';
  }
  // The address text goes between the quotes without escaping. An empty list gives [], so a caller
  // that wants the member left out has to test for that first, as the status does.
  void Addrs(std::string_view key, const std::vector<netip::Addr>& v) {
    std::string& out = Key(key);
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      out += i > 0 ? ",\"" : "\"";
      netip::AppendAddr(out, v[i]);
      out += '"';
    }
    out += ']';
  }
  // A record with a JSON form of its own.
  template <class T>
  void Record(std::string_view key, const T& r) {
    controlproto::AppendJSON(Key(key), r);
  }

 private:
  // Held by reference: the string must outlive the Writer, and text appended to it directly lands
  // between this object's members.
  std::string& out_;
  // Kept per object, so a nested object counts its own commas and leaves the outer count alone.
  bool first_ = true;
};

// Shared by the reply that is an exit status alone and by the "exit" member of a status, which is
// why it appends to a string instead of returning one.
void AppendExit(std::string& out, const ExitStatus& v) {
  Writer w(out);
  // This is the same string `w` writes to, so the array has to be closed before the next member is
  // added. "nodes" is written even when there are none, as [].
  std::string& nodes = w.Key("nodes");
  nodes += '[';
  for (std::size_t i = 0; i < v.Nodes.size(); ++i) {
    if (i > 0) nodes += ',';
    Writer n(nodes);
    n.Str("id", v.Nodes[i].ID);
    n.Str("name", v.Nodes[i].Name);
    n.Bool("alive", v.Nodes[i].Alive);
    n.End();
  }
  nodes += ']';
  w.StrSet("assigned", v.Assigned);
  w.BoolSet("required", v.Required);
  w.BoolSet("off", v.Off);
  w.StrSet("selected", v.Selected);
  w.StrSet("active", v.Active);
  w.StrSet("failure", v.Failure);
  w.StrSet("fallback", v.Fallback);
  w.End();
}

// ---- a status's peers, written in place ----

// The member names and punctuation of a peer's object with every member
// present, its two numbers and its time at their longest, and the comma
// before it.
constexpr std::size_t kPeerFixed = 129 + 2 * 20 + base::kMaxRfc3339 + 1;
// Each address with its quotes and comma.
constexpr std::size_t kPeerAddr = netip::kMaxAddrText + 3;

// Sums the raw bytes of the seven strings in a peer that may need escaping. A new string member in
// PutPeer must be added here too, or PeerBound comes out too small and the raw writes run past
// their room.
std::size_t PeerTexts(const Peer& p) {
  return p.ID.size() + p.Name.size() + p.Kind.size() + p.Owner.size() + p.OS.size() + p.Direct.size() +
         p.Relay.size();
}

// The most bytes PutPeer writes for `p`, with the comma before it: an
// escaped byte takes at most six.
std::size_t PeerBound(const Peer& p) { return kPeerFixed + kPeerAddr * p.Addresses.size() + 14 + 6 * PeerTexts(p); }

// N counts the literal's closing zero byte, which is not copied: ",\"os\":" has N = 7 and puts 6
// bytes. It returns the position after them, so calls can be nested in writing order.
template <std::size_t N>
char* PutLiteral(char* o, const char (&text)[N]) {
  std::memcpy(o, text, N - 1);
  return o + (N - 1);
}

// Needs 20 free bytes, the length of the lowest 64-bit value with its sign; kPeerFixed sets aside
// that much for both counters.
char* PutInt(char* o, std::int64_t v) { return std::to_chars(o, o + 20, v).ptr; }

// One peer's object, its members in declared order under the rules of
// Writer: "kind", "owner", "os", "direct" and "relay" left out when empty,
// "lastHandshake" when zero.
char* PutPeer(char* o, const Peer& p) {
  using controlproto::PutJSONString;
  // Nothing here checks for space: the caller must provide PeerBound(p) bytes at `o`. The inner
  // PutLiteral runs first and yields the place where the string value, with its quotes, goes.
  o = PutJSONString(PutLiteral(o, "{\"id\":"), p.ID);
  o = PutJSONString(PutLiteral(o, ",\"name\":"), p.Name);
  if (!p.Kind.empty()) o = PutJSONString(PutLiteral(o, ",\"kind\":"), p.Kind);
  if (!p.Owner.empty()) o = PutJSONString(PutLiteral(o, ",\"owner\":"), p.Owner);
  if (!p.OS.empty()) o = PutJSONString(PutLiteral(o, ",\"os\":"), p.OS);
  o = PutLiteral(o, ",\"addresses\":[");
  for (std::size_t i = 0; i < p.Addresses.size(); ++i) {
    if (i > 0) *o++ = ',';
    *o++ = '"';
    o = netip::PutAddr(o, p.Addresses[i]);
    *o++ = '"';
  }
  *o++ = ']';
  // Written either way, like the two byte counters below, so false and 0 appear in the text
  // instead of being left out.
  o = p.Online ? PutLiteral(o, ",\"online\":true") : PutLiteral(o, ",\"online\":false");
  if (!p.Direct.empty()) o = PutJSONString(PutLiteral(o, ",\"direct\":"), p.Direct);
  if (!p.Relay.empty()) o = PutJSONString(PutLiteral(o, ",\"relay\":"), p.Relay);
  if (!controlproto::IsZeroTime(p.LastHandshake)) {
    // The RFC 3339 text needs no escaping.
    o = base::PutRfc3339(PutLiteral(o, ",\"lastHandshake\":\""), p.LastHandshake);
    *o++ = '"';
  }
  o = PutInt(PutLiteral(o, ",\"rxBytes\":"), p.RxBytes);
  o = PutInt(PutLiteral(o, ",\"txBytes\":"), p.TxBytes);
  *o++ = '}';
  return o;
}

// The text of one object that `fill` writes.
template <class F>
std::string Object(F fill) {
  std::string out;
  Writer w(out);
  fill(w);
  w.End();
  return out;
}

// ---- reading ----

base::Status TypeError(std::string_view name, std::string_view want) {
  return base::Fail(fmt::format("invalid value for {}: want {}", base::Quote(name), want));
}

// Uses the error-code form of parse, so malformed text becomes a failed Status instead of an
// exception. A bare null counts as an empty object and so decodes to a default value, while a
// list, string or number at the top level is refused.
base::Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
  if (v.is_null()) return json::object();
  if (!v.is_object()) return base::Fail("invalid JSON: want an object");
  return std::move(v.get_object());
}

// This is where a missing member and null become the same thing. The pointer leads into `o` and is
// good only while that object lives. List elements do not pass through here, so a null inside a
// list of strings is an error.
const json::value* Member(const json::object& o, std::string_view key) {
  const auto* m = o.if_contains(key);
  return (m == nullptr || m->is_null()) ? nullptr : m;
}
// A missing member leaves `out` as it was, so the default comes from the fresh value the caller
// passes in. The other readers below keep to the same rule.
base::Status ReadStr(const json::object& o, std::string_view key, std::string& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_string()) return TypeError(key, "a string");
  out.assign(m->get_string().data(), m->get_string().size());
  return base::Ok();
}
base::Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_bool()) return TypeError(key, "a boolean");
  out = m->get_bool();
  return base::Ok();
}
template <class I>
base::Status ReadInt(const json::object& o, std::string_view key, I& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  if (m->is_int64()) {
    out = static_cast<I>(m->get_int64());
  } else if (m->is_uint64() && m->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<I>(m->get_uint64());
  } else {
    return TypeError(key, "an integer");
  }
  return base::Ok();
}
base::Status ReadTime(const json::object& o, std::string_view key, controlproto::Time& out) {
  std::string text;
  KM_TRY(ReadStr(o, key, text));
  // An empty string counts as no time at all, not as a malformed one.
  if (text.empty()) return base::Ok();
  auto t = controlproto::ParseTime(text);
  if (!t) return base::Wrap(t, fmt::format("invalid value for {}", base::Quote(key)));
  out = *t;
  return base::Ok();
}
// Appends without clearing `out`, so callers pass an empty vector. If a later element is of the
// wrong type, the earlier ones stay in `out`; that does no harm as long as the value being filled
// is dropped on failure, as Decode does.
base::Status ReadStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_array()) return TypeError(key, "a list");
  for (const auto& e : m->get_array()) {
    if (!e.is_string()) return TypeError(key, "a list of strings");
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return base::Ok();
}
// Reads the texts first, so a wrong JSON type is reported just as for a list of strings, and only
// then parses them. One bad address fails the whole member.
base::Status ReadAddrs(const json::object& o, std::string_view key, std::vector<netip::Addr>& out) {
  std::vector<std::string> texts;
  KM_TRY(ReadStrings(o, key, texts));
  for (const auto& t : texts) {
    auto a = netip::Addr::Parse(t);
    if (!a) return base::Wrap(a, fmt::format("invalid value for {}", base::Quote(key)));
    out.push_back(*a);
  }
  return base::Ok();
}
template <class T>
base::Status ReadRecord(const json::object& o, std::string_view key, std::optional<T>& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  T r;
  // controlproto::FromJSON takes text, so the parsed member is turned back into text and parsed
  // again. `out` gets a value only after that succeeds, and stays empty when the member is
  // missing.
  KM_TRY(controlproto::FromJSON(json::serialize(*m), r));
  out = std::move(r);
  return base::Ok();
}
// Gives a pointer into `v` without copying. For list elements `key` is the name of the list, so
// the error names the member the caller sent.
base::Status ReadObject(const json::value& v, std::string_view key, const json::object*& out) {
  if (!v.is_object()) return TypeError(key, "an object");
  out = &v.get_object();
  return base::Ok();
}

// Serves both as the reader Decode runs for an exit status alone and for the "exit" member of a
// status. Nodes are appended, so `v` must start out empty.
base::Status ReadExit(const json::object& o, ExitStatus& v) {
  if (const auto* m = Member(o, "nodes")) {
    if (!m->is_array()) return TypeError("nodes", "a list");
    for (const auto& e : m->get_array()) {
      const json::object* n = nullptr;
      KM_TRY(ReadObject(e, "nodes", n));
      ExitNode x;
      KM_TRY(ReadStr(*n, "id", x.ID));
      KM_TRY(ReadStr(*n, "name", x.Name));
      KM_TRY(ReadBool(*n, "alive", x.Alive));
      v.Nodes.push_back(std::move(x));
    }
  }
  KM_TRY(ReadStr(o, "assigned", v.Assigned));
  KM_TRY(ReadBool(o, "required", v.Required));
  KM_TRY(ReadBool(o, "off", v.Off));
  KM_TRY(ReadStr(o, "selected", v.Selected));
  KM_TRY(ReadStr(o, "active", v.Active));
  KM_TRY(ReadStr(o, "failure", v.Failure));
  KM_TRY(ReadStr(o, "fallback", v.Fallback));
  return base::Ok();
}

// Parses `text` and reads it into a fresh T with `read`, then moves it out.
template <class T, class F>
base::Status Decode(std::string_view text, T& out, F read) {
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(text));
  T v;
  KM_TRY(read(o, v));
  out = std::move(v);
  return base::Ok();
}

}  // namespace

std::string ToJSON(const PingRequest& v) {
  return Object([&](Writer& w) { w.Str("target", v.Target); });
}

std::string ToJSON(const PingResult& v) {
  return Object([&](Writer& w) {
    w.Str("peer", v.Peer);
    w.Str("ip", v.IP);
    w.StrSet("endpoint", v.Endpoint);
    w.IntSet("relay", v.Relay);
    w.StrSet("relayName", v.RelayName);
    // Written even when zero, as a plain integer: 1.5 ms becomes 1500000.
    w.Int("latency", v.Latency.count());
  });
}

std::string ToJSON(const WhoIs& v) {
  return Object([&](Writer& w) { w.Record("node", v.Node); });
}

std::string ToJSON(const InternetRequest& v) {
  return Object([&](Writer& w) { w.Str("exit", v.Exit); });
}

std::string ToJSON(const ExitStatus& v) {
  std::string out;
  AppendExit(out, v);
  return out;
}

std::string ToJSON(const DNSQueryRequest& v) {
  return Object([&](Writer& w) {
    w.Str("name", v.Name);
    w.Str("type", v.Type);
  });
}

std::string ToJSON(const DNSQueryResult& v) {
  return Object([&](Writer& w) {
    w.Str("rcode", v.Rcode);
    w.Strings("answers", v.Answers);
  });
}

std::string ToJSON(const APIImage& v) {
  return Object([&](Writer& w) {
    w.Str("type", v.Type);
    // Image bytes need not be valid text, so they travel as base64: the three bytes "Man" become
    // "TWFu".
    w.Str("data", base::Base64Encode(v.Data));
  });
}

// Room for `peers` at their longest when their texts need no escaping,
// and for the escapes of the one that needs most: each peer is written
// into room for its own worst case, so this is never outgrown.
std::size_t PeersRoom(const std::vector<Peer>& peers) {
  // Starts at 2 for the brackets. The plain length of each text is added to `room`, and only the
  // largest surplus for escapes, five more bytes for each text byte, is added once. With texts of
  // 40 and 100 bytes that is 140 plus 500, not 140 plus 700. If many texts do need escapes the
  // string can still grow, so this figure affects speed, not correctness.
  std::size_t room = 2, escapes = 0;
  for (const Peer& p : peers) {
    const std::size_t texts = PeerTexts(p);
    room += kPeerFixed + kPeerAddr * p.Addresses.size() + 14 + texts;
    escapes = std::max(escapes, 5 * texts);
  }
  return room + escapes;
}

std::size_t PeerList::JSONRoom() const {
  if (!held_) return 2;
  // The acquire load pairs with the release store in AppendJSON: once "done" reads true, the kept
  // text is complete and no longer changes, so its size can be read without a lock.
  if (held_->done.load(std::memory_order_acquire)) return held_->json.size();
  return PeersRoom(held_->peers);
}

// Writes `peers` as a JSON array at the end of `out` (which the caller
// has made room in, see JSONRoom).
void AppendPeers(std::string& out, const std::vector<Peer>& peers) {
  out += '[';
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const Peer& p = peers[i];
    const std::size_t at = out.size();
    // Grows the string to this peer's worst case without zeroing the new bytes, then cuts it to
    // what the callback returns, the length actually written. The growth may move the buffer, so
    // the position is worked out anew from `base`.
    out.resize_and_overwrite(at + PeerBound(p), [&](char* base, std::size_t) {
      char* o = base + at;
      if (i > 0) *o++ = ',';
      return static_cast<std::size_t>(PutPeer(o, p) - base);
    });
  }
  out += ']';
}

void PeerList::AppendJSON(std::string& out) const {
  if (!held_) {
    out += "[]";
    return;
  }
  // A list written once only (one that changes with every status) keeps
  // no text. From its second writing on, the first writer keeps a copy of
  // exactly its size, and everyone after copies the kept one.
  if (held_->uses.fetch_add(1, std::memory_order_relaxed) == 0) {
    AppendPeers(out, held_->peers);
    return;
  }
  bool wrote = false;
  // Callers that arrive during the first kept writing wait here, and when call_once returns they
  // may read the text. The one that ran the lambda already has the list in its own `out`, so
  // `wrote` keeps it from being appended twice.
  std::call_once(held_->written, [&] {
    const std::size_t from = out.size();
    AppendPeers(out, held_->peers);
    // Copies only the part from `from` on, since `out` may already hold the beginning of a status.
    // "done" must be set after this, or a reader could see an unfinished text.
    held_->json.assign(out, from);
    held_->done.store(true, std::memory_order_release);
    wrote = true;
  });
  if (!wrote) out += held_->json;
}

std::string_view PeerList::JSON() const {
  if (!held_) return "[]";
  std::string text;
  // On a list never written before, the first round only uses up the uncounted writing and the
  // second one keeps the text. The returned view points into the shared list and is valid while
  // some PeerList still holds it.
  while (!held_->done.load(std::memory_order_acquire)) {
    text.clear();
    AppendJSON(text);
  }
  return held_->json;
}

std::string ToJSON(const Status& v) {
  std::string out;
  // An estimate to avoid regrowing: 1024 bytes for everything but the peers, plus their room. A
  // longer status still works, as the string grows when needed.
  out.reserve(1024 + v.Peers.JSONRoom());
  Writer w(out);
  w.Str("state", v.State);
  w.StrSet("error", v.Error);
  w.StrSet("server", v.Server);
  if (v.Org) w.Record("org", *v.Org);
  if (v.Device) w.Record("device", *v.Device);
  if (v.SharedNode) w.Record("sharedNode", *v.SharedNode);
  w.StrSet("deviceState", v.DeviceState);
  w.TimeSet("keyExpiry", v.KeyExpiry);
  if (!v.Addresses.empty()) w.Addrs("addresses", v.Addresses);
  w.StrSet("interface", v.Interface);
  w.IntSet("homeRelay", v.HomeRelay);
  if (!v.Endpoints.empty()) w.Strings("endpoints", v.Endpoints);
  if (v.Relay) {
    // `r` writes into the same string as `w`, so `w` stays untouched until r.End(). A relay that
    // is present but has only empty members gives {}, which reads back as present too.
    Writer r(w.Key("relay"));
    r.IntSet("regionId", v.Relay->RegionID);
    r.StrSet("hostName", v.Relay->HostName);
    r.StrSet("relayAddr", v.Relay->RelayAddr);
    r.StrSet("stunAddr", v.Relay->STUNAddr);
    r.StrSet("certSha256", v.Relay->CertSHA256);
    r.IntSet("admitted", v.Relay->Admitted);
    r.End();
  }
  if (v.Login) w.Key("login") += ToJSON(*v.Login);
  AppendJSON(w.Key("prefs"), v.Prefs);
  // Written even without peers, as []. This goes through the shared list, so statuses holding the
  // same one can reuse its text.
  v.Peers.AppendJSON(w.Key("peers"));
  if (v.Exit) AppendExit(w.Key("exit"), *v.Exit);
  if (!v.Resources.empty()) {
    std::string& rs = w.Key("resources");
    rs += '[';
    for (std::size_t i = 0; i < v.Resources.size(); ++i) {
      if (i > 0) rs += ',';
      controlproto::AppendJSON(rs, v.Resources[i]);
    }
    rs += ']';
  }
  w.StrSet("trustedCa", v.TrustedCA);
  if (!v.Stacks.empty()) {
    std::string& ss = w.Key("stacks");
    ss += '[';
    for (std::size_t i = 0; i < v.Stacks.size(); ++i) {
      if (i > 0) ss += ',';
      AppendJSON(ss, v.Stacks[i]);
    }
    ss += ']';
  }
  if (!v.Entry.empty()) w.Strings("entry", v.Entry);
  if (!v.Sidecar.empty()) w.Strings("sidecar", v.Sidecar);
  w.BoolSet("ssh", v.SSH);
  if (v.WireGuard) AppendJSON(w.Key("wireguard"), *v.WireGuard);
  w.End();
  return out;
}

base::Status FromJSON(std::string_view text, PingRequest& out) {
  return Decode(text, out, [](const json::object& o, PingRequest& v) { return ReadStr(o, "target", v.Target); });
}

base::Status FromJSON(std::string_view text, PingResult& out) {
  return Decode(text, out, [](const json::object& o, PingResult& v) -> base::Status {
    KM_TRY(ReadStr(o, "peer", v.Peer));
    KM_TRY(ReadStr(o, "ip", v.IP));
    KM_TRY(ReadStr(o, "endpoint", v.Endpoint));
    KM_TRY(ReadInt(o, "relay", v.Relay));
    KM_TRY(ReadStr(o, "relayName", v.RelayName));
    std::int64_t ns = 0;
    KM_TRY(ReadInt(o, "latency", ns));
    v.Latency = std::chrono::nanoseconds(ns);
    return base::Ok();
  });
}

base::Status FromJSON(std::string_view text, WhoIs& out) {
  return Decode(text, out, [](const json::object& o, WhoIs& v) -> base::Status {
    // ReadRecord fills an optional, while the node here is a plain member; with no "node" in the
    // text it keeps its default value.
    std::optional<controlproto::Node> n;
    KM_TRY(ReadRecord(o, "node", n));
    if (n) v.Node = std::move(*n);
    return base::Ok();
  });
}

base::Status FromJSON(std::string_view text, InternetRequest& out) {
  return Decode(text, out, [](const json::object& o, InternetRequest& v) { return ReadStr(o, "exit", v.Exit); });
}

base::Status FromJSON(std::string_view text, ExitStatus& out) { return Decode(text, out, ReadExit); }

base::Status FromJSON(std::string_view text, DNSQueryRequest& out) {
  return Decode(text, out, [](const json::object& o, DNSQueryRequest& v) -> base::Status {
    KM_TRY(ReadStr(o, "name", v.Name));
    return ReadStr(o, "type", v.Type);
  });
}

base::Status FromJSON(std::string_view text, DNSQueryResult& out) {
  return Decode(text, out, [](const json::object& o, DNSQueryResult& v) -> base::Status {
    KM_TRY(ReadStr(o, "rcode", v.Rcode));
    return ReadStrings(o, "answers", v.Answers);
  });
}

base::Status FromJSON(std::string_view text, APIImage& out) {
  return Decode(text, out, [](const json::object& o, APIImage& v) -> base::Status {
    KM_TRY(ReadStr(o, "type", v.Type));
    std::string data;
    KM_TRY(ReadStr(o, "data", data));
    // A missing "data" arrives here as an empty string and is decoded like any other. Text that is
    // not base64 fails the whole read.
    auto bytes = base::Base64Decode(data);
    if (!bytes) return base::Wrap(bytes, "invalid value for \"data\"");
    v.Data = std::move(*bytes);
    return base::Ok();
  });
}

namespace {

base::Status ReadWireGuard(const json::object& o, WireGuardStatus& v) {
  KM_TRY(ReadStr(o, "listen", v.Listen));
  KM_TRY(ReadStr(o, "error", v.Error));
  const auto* m = Member(o, "devices");
  // Returns early when there are no devices, so a member read after the loop would be skipped in
  // that case; new ones belong above this line.
  if (m == nullptr) return base::Ok();
  if (!m->is_array()) return TypeError("devices", "a list");
  for (const auto& e : m->get_array()) {
    const json::object* d = nullptr;
    KM_TRY(ReadObject(e, "devices", d));
    WireGuardDeviceStatus x;
    KM_TRY(ReadStr(*d, "id", x.ID));
    KM_TRY(ReadStr(*d, "name", x.Name));
    KM_TRY(ReadStr(*d, "kind", x.Kind));
    KM_TRY(ReadStr(*d, "state", x.State));
    KM_TRY(ReadStr(*d, "deviceState", x.DeviceState));
    KM_TRY(ReadStr(*d, "error", x.Error));
    KM_TRY(ReadAddrs(*d, "addresses", x.Addresses));
    KM_TRY(ReadInt(*d, "peers", x.Peers));
    KM_TRY(ReadTime(*d, "lastHandshake", x.LastHandshake));
    std::string endpoint;
    KM_TRY(ReadStr(*d, "endpoint", endpoint));
    // An empty endpoint leaves the member at its default instead of being parsed as an address.
    if (!endpoint.empty()) {
      auto ep = netip::AddrPort::Parse(endpoint);
      if (!ep) return base::Wrap(ep, "invalid value for \"endpoint\"");
      x.Endpoint = *ep;
    }
    KM_TRY(ReadInt(*d, "rxBytes", x.RxBytes));
    KM_TRY(ReadInt(*d, "txBytes", x.TxBytes));
    v.Devices.push_back(std::move(x));
  }
  return base::Ok();
}

}  // namespace

// Members are independent of each other, so their order decides only which error is reported when
// several are wrong. Optional parts are read into a local value first and then moved in, so a
// missing one stays unset.
base::Status FromJSON(std::string_view text, Status& out) {
  return Decode(text, out, [](const json::object& o, Status& v) -> base::Status {
    KM_TRY(ReadStr(o, "state", v.State));
    KM_TRY(ReadStr(o, "error", v.Error));
    KM_TRY(ReadStr(o, "server", v.Server));
    KM_TRY(ReadRecord(o, "org", v.Org));
    KM_TRY(ReadRecord(o, "device", v.Device));
    KM_TRY(ReadRecord(o, "sharedNode", v.SharedNode));
    KM_TRY(ReadStr(o, "deviceState", v.DeviceState));
    KM_TRY(ReadTime(o, "keyExpiry", v.KeyExpiry));
    KM_TRY(ReadAddrs(o, "addresses", v.Addresses));
    KM_TRY(ReadStr(o, "interface", v.Interface));
    KM_TRY(ReadInt(o, "homeRelay", v.HomeRelay));
    KM_TRY(ReadStrings(o, "endpoints", v.Endpoints));
    if (const auto* m = Member(o, "relay")) {
      const json::object* r = nullptr;
      KM_TRY(ReadObject(*m, "relay", r));
      RelayStatus rs;
      KM_TRY(ReadInt(*r, "regionId", rs.RegionID));
      KM_TRY(ReadStr(*r, "hostName", rs.HostName));
      KM_TRY(ReadStr(*r, "relayAddr", rs.RelayAddr));
      KM_TRY(ReadStr(*r, "stunAddr", rs.STUNAddr));
      KM_TRY(ReadStr(*r, "certSha256", rs.CertSHA256));
      KM_TRY(ReadInt(*r, "admitted", rs.Admitted));
      v.Relay = std::move(rs);
    }
    if (const auto* m = Member(o, "login")) {
      LoginResponse l;
      // The login reply has its own reader, which takes text, so the member is written out again
      // and parsed a second time.
      KM_TRY(FromJSON(json::serialize(*m), l));
      v.Login = std::move(l);
    }
    if (const auto* m = Member(o, "prefs")) KM_TRY(FromJSONValue(*m, v.Prefs));
    if (const auto* m = Member(o, "peers")) {
      if (!m->is_array()) return TypeError("peers", "a list");
      // A PeerList cannot be changed once made, so the peers are gathered in a plain vector and
      // turned into a list at the end. An empty array gives the same list as a missing member.
      std::vector<Peer> peers;
      for (const auto& e : m->get_array()) {
        const json::object* p = nullptr;
        KM_TRY(ReadObject(e, "peers", p));
        Peer x;
        KM_TRY(ReadStr(*p, "id", x.ID));
        KM_TRY(ReadStr(*p, "name", x.Name));
        KM_TRY(ReadStr(*p, "kind", x.Kind));
        KM_TRY(ReadStr(*p, "owner", x.Owner));
        KM_TRY(ReadStr(*p, "os", x.OS));
        KM_TRY(ReadAddrs(*p, "addresses", x.Addresses));
        KM_TRY(ReadBool(*p, "online", x.Online));
        KM_TRY(ReadStr(*p, "direct", x.Direct));
        KM_TRY(ReadStr(*p, "relay", x.Relay));
        KM_TRY(ReadTime(*p, "lastHandshake", x.LastHandshake));
        KM_TRY(ReadInt(*p, "rxBytes", x.RxBytes));
        KM_TRY(ReadInt(*p, "txBytes", x.TxBytes));
        peers.push_back(std::move(x));
      }
      v.Peers = std::move(peers);
    }
    if (const auto* m = Member(o, "exit")) {
      const json::object* e = nullptr;
      KM_TRY(ReadObject(*m, "exit", e));
      ExitStatus x;
      KM_TRY(ReadExit(*e, x));
      v.Exit = std::move(x);
    }
    if (const auto* m = Member(o, "resources")) {
      if (!m->is_array()) return TypeError("resources", "a list");
      for (const auto& e : m->get_array()) {
        controlproto::Resource r;
        // Elements go to the record's own reader as text, without a check here that they are
        // objects.
        KM_TRY(controlproto::FromJSON(json::serialize(e), r));
        v.Resources.push_back(std::move(r));
      }
    }
    KM_TRY(ReadStr(o, "trustedCa", v.TrustedCA));
    if (const auto* m = Member(o, "stacks")) {
      if (!m->is_array()) return TypeError("stacks", "a list");
      for (const auto& e : m->get_array()) {
        const json::object* so = nullptr;
        KM_TRY(ReadObject(e, "stacks", so));
        StackStatus x;
        KM_TRY(ReadStr(*so, "kind", x.Kind));
        KM_TRY(ReadStr(*so, "name", x.Name));
        KM_TRY(ReadStr(*so, "state", x.State));
        KM_TRY(ReadStr(*so, "error", x.Error));
        KM_TRY(ReadAddrs(*so, "addresses", x.Addresses));
        KM_TRY(ReadInt(*so, "peers", x.Peers));
        v.Stacks.push_back(std::move(x));
      }
    }
    KM_TRY(ReadStrings(o, "entry", v.Entry));
    KM_TRY(ReadStrings(o, "sidecar", v.Sidecar));
    if (const auto* m = Member(o, "wireguard")) {
      const json::object* g = nullptr;
      KM_TRY(ReadObject(*m, "wireguard", g));
      WireGuardStatus x;
      KM_TRY(ReadWireGuard(*g, x));
      v.WireGuard = std::move(x);
    }
    return ReadBool(o, "ssh", v.SSH);
  });
}

}  // namespace kestramar::localapi
