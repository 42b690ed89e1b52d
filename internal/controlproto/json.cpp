#include "internal/controlproto/json.h"

#include <sodium.h>

#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/controlproto/json_codec.h"
#include "platform/base/encoding.h"
#include "platform/base/words.h"

namespace kestramar::controlproto {
namespace jsoncodec {

namespace json = boost::json;

// When a member is left out of the JSON text.
enum Omit {
  kNever,  // always written
  kEmpty,  // left out when empty (false, 0, "", empty list, absent record)
  kZero,   // left out when the zero address, prefix, address-and-port or time
};

// ---- Writing ----

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  std::string& out() { return out_; }

  // Starts a member; the comma is needed unless the object just began.
  void Key(std::string_view k) {
    if (out_.back() != '{') out_ += ',';
    out_ += '"';
    out_.append(k);
    out_ += "\":";
  }
  void ElementSeparator() {
    if (out_.back() != '[') out_ += ',';
  }
  void String(std::string_view s);
  void Int(std::int64_t v) { Number(v); }
  void Uint(std::uint64_t v) { Number(v); }
  void Bool(bool b) { out_.append(b ? "true" : "false"); }
  void Null() { out_.append("null"); }

 private:
  template <class N>
  void Number(N v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  std::string& out_;
};

// The length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// The bytes copied as they are without a look at what follows: printable
// ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Escapes through PutJSONString.
void Writer::String(std::string_view s) {
  const std::size_t at = out_.size();
  out_.resize_and_overwrite(at + JSONStringBound(s), [&](char* base, std::size_t) {
    return static_cast<std::size_t>(PutJSONString(base + at, s) - base);
  });
}

// The writer-side field visitor: writes each member under its omission rule.
struct FieldWriter {
  Writer& w;
  template <class T>
  void operator()(std::string_view name, const T& v, Omit omit);
  void bytes(std::string_view name, const std::string& v, Omit omit);
};

// ---- Reading ----

struct Reader {};

// The reader-side field visitor: reads each member that is present and not
// null; keeps the first failure.
struct FieldReader {
  Reader& rd;
  const json::object& o;
  base::Status status;
  template <class T>
  void operator()(std::string_view name, T& v, Omit omit);
  void bytes(std::string_view name, std::string& v, Omit omit);
};

// ---- Value forms, declared before the templates that use them ----

bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(bool v) { return !v; }
bool IsEmpty(std::int64_t v) { return v == 0; }
bool IsEmpty(std::uint64_t v) { return v == 0; }
bool IsEmpty(std::uint16_t v) { return v == 0; }
bool IsEmpty(const Addr& v) { return !v.IsValid(); }
bool IsEmpty(const Prefix& v) { return !v.IsValid(); }
bool IsEmpty(const AddrPort& v) { return !v.IsValid(); }
bool IsEmpty(const Time& v) { return IsZeroTime(v); }
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const sharedList<T>& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
// Keys and records are only ever always written (optional records are
// std::optional above).
template <class T>
bool IsEmpty(const T&) {
  return false;
}

void WriteValue(Writer& w, const std::string& v) { w.String(v); }
void WriteValue(Writer& w, bool v) { w.Bool(v); }
void WriteValue(Writer& w, std::int64_t v) { w.Int(v); }
void WriteValue(Writer& w, std::uint64_t v) { w.Uint(v); }
void WriteValue(Writer& w, std::uint16_t v) { w.Uint(v); }
void WriteValue(Writer& w, const Addr& v) { w.String(v.IsValid() ? v.ToString() : std::string()); }
void WriteValue(Writer& w, const Prefix& v) { w.String(v.IsValid() ? v.ToString() : std::string()); }
void WriteValue(Writer& w, const AddrPort& v) { w.String(v.IsValid() ? v.ToString() : std::string()); }
void WriteValue(Writer& w, const Time& v) { w.String(FormatTime(v)); }
void WriteValue(Writer& w, const MachineKey& v) { w.String(v.MarshalText()); }
void WriteValue(Writer& w, const NodeKey& v) { w.String(v.MarshalText()); }
void WriteValue(Writer& w, const DiscoKey& v) { w.String(v.MarshalText()); }
template <class T>
void WriteValue(Writer& w, const std::vector<T>& v);
template <class T>
void WriteValue(Writer& w, const std::optional<T>& v);
template <class T>
void WriteValue(Writer& w, const T& record);

template <class T>
void WriteValue(Writer& w, const sharedList<T>& v);

template <class List>
void WriteList(Writer& w, const List& v) {
  w.out() += '[';
  for (const auto& e : v) {
    w.ElementSeparator();
    WriteValue(w, e);
  }
  w.out() += ']';
}

template <class T>
void WriteValue(Writer& w, const std::vector<T>& v) {
  WriteList(w, v);
}

template <class T>
void WriteValue(Writer& w, const sharedList<T>& v) {
  WriteList(w, v);
}

template <class T>
void WriteValue(Writer& w, const std::optional<T>& v) {
  if (v) WriteValue(w, *v);
  else w.Null();
}

template <class T>
void WriteValue(Writer& w, const T& record) {
  w.out() += '{';
  FieldWriter f{w};
  // Visit only reads through the reference when the visitor is a writer.
  Visit(f, const_cast<T&>(record));
  w.out() += '}';
}

template <class T>
void FieldWriter::operator()(std::string_view name, const T& v, Omit omit) {
  if (omit != kNever && IsEmpty(v)) return;
  w.Key(name);
  WriteValue(w, v);
}

void FieldWriter::bytes(std::string_view name, const std::string& v, Omit omit) {
  if (omit != kNever && v.empty()) return;
  w.Key(name);
  w.String(base::Base64Encode(v, base::Base64::kStd));
}

base::Status TypeError(std::string_view name, std::string_view want) {
  return base::Fail(fmt::format("invalid value for {}: want {}", base::Quote(name), want));
}

base::Result<std::string_view> Text(const json::value& v, std::string_view name) {
  if (!v.is_string()) return std::unexpected(TypeError(name, "a string").error());
  const auto& s = v.get_string();
  return std::string_view(s.data(), s.size());
}

template <class I>
base::Status Integer(const json::value& v, std::string_view name, I& out) {
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    if (std::in_range<I>(x)) {
      out = static_cast<I>(x);
      return base::Ok();
    }
  } else if (v.is_uint64()) {
    const std::uint64_t x = v.get_uint64();
    if (std::in_range<I>(x)) {
      out = static_cast<I>(x);
      return base::Ok();
    }
  }
  return TypeError(name, fmt::format("an integer from {} to {}", std::numeric_limits<I>::min(),
                                     std::numeric_limits<I>::max()));
}

base::Status ReadValue(Reader&, const json::value& v, std::string& out, std::string_view name) {
  KM_ASSIGN_OR_RETURN(auto s, Text(v, name));
  out.assign(s);
  return base::Ok();
}
base::Status ReadValue(Reader&, const json::value& v, bool& out, std::string_view name) {
  if (!v.is_bool()) return TypeError(name, "a boolean");
  out = v.get_bool();
  return base::Ok();
}
base::Status ReadValue(Reader&, const json::value& v, std::int64_t& out, std::string_view name) {
  return Integer(v, name, out);
}
base::Status ReadValue(Reader&, const json::value& v, std::uint64_t& out, std::string_view name) {
  return Integer(v, name, out);
}
base::Status ReadValue(Reader&, const json::value& v, std::uint16_t& out, std::string_view name) {
  return Integer(v, name, out);
}
template <class N>
base::Status ReadNet(const json::value& v, N& out, std::string_view name) {
  KM_ASSIGN_OR_RETURN(auto s, Text(v, name));
  if (s.empty()) {
    out = N{};
    return base::Ok();
  }
  KM_ASSIGN_OR_RETURN(out, N::Parse(s));
  return base::Ok();
}
base::Status ReadValue(Reader&, const json::value& v, Addr& out, std::string_view name) {
  return ReadNet(v, out, name);
}
base::Status ReadValue(Reader&, const json::value& v, Prefix& out, std::string_view name) {
  return ReadNet(v, out, name);
}
base::Status ReadValue(Reader&, const json::value& v, AddrPort& out, std::string_view name) {
  return ReadNet(v, out, name);
}
base::Status ReadValue(Reader&, const json::value& v, Time& out, std::string_view name) {
  KM_ASSIGN_OR_RETURN(auto s, Text(v, name));
  KM_ASSIGN_OR_RETURN(out, ParseTime(s));
  return base::Ok();
}
template <class K>
base::Status ReadKey(const json::value& v, K& out, std::string_view name) {
  KM_ASSIGN_OR_RETURN(auto s, Text(v, name));
  return out.UnmarshalText(s);
}
base::Status ReadValue(Reader&, const json::value& v, MachineKey& out, std::string_view name) {
  return ReadKey(v, out, name);
}
base::Status ReadValue(Reader&, const json::value& v, NodeKey& out, std::string_view name) {
  return ReadKey(v, out, name);
}
base::Status ReadValue(Reader&, const json::value& v, DiscoKey& out, std::string_view name) {
  return ReadKey(v, out, name);
}
template <class T>
base::Status ReadValue(Reader& rd, const json::value& v, std::vector<T>& out, std::string_view name);
template <class T>
base::Status ReadValue(Reader& rd, const json::value& v, sharedList<T>& out, std::string_view name);
template <class T>
base::Status ReadValue(Reader& rd, const json::value& v, std::optional<T>& out, std::string_view name);
template <class T>
base::Status ReadValue(Reader& rd, const json::value& v, T& record, std::string_view name);

template <class T>
base::Status ReadValue(Reader& rd, const json::value& v, std::vector<T>& out, std::string_view name) {
  if (v.is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!v.is_array()) return TypeError(name, "a list");
  const auto& a = v.get_array();
  out.clear();
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_null()) continue;
    KM_TRY(ReadValue(rd, a[i], out[i], name));
  }
  return base::Ok();
}

// Each record is read on its own and moved into its shared slot, so a
// map of many peers never holds them all twice (a list of records and
// their shared copies).
template <class T>
base::Status ReadValue(Reader& rd, const json::value& v, sharedList<T>& out, std::string_view name) {
  if (v.is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!v.is_array()) return TypeError(name, "a list");
  const auto& a = v.get_array();
  sharedList<T> records;
  records.reserve(a.size());
  for (const json::value& item : a) {
    T record{};
    if (!item.is_null()) KM_TRY(ReadValue(rd, item, record, name));
    records.push_back(std::move(record));
  }
  out = std::move(records);
  return base::Ok();
}

template <class T>
base::Status ReadValue(Reader& rd, const json::value& v, std::optional<T>& out, std::string_view name) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  out.emplace();
  return ReadValue(rd, v, *out, name);
}

template <class T>
base::Status ReadValue(Reader& rd, const json::value& v, T& record, std::string_view name) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return TypeError(name, "an object");
  FieldReader f{rd, v.get_object(), base::Ok()};
  Visit(f, record);
  return f.status;
}

template <class T>
void FieldReader::operator()(std::string_view name, T& v, Omit) {
  if (!status) return;
  const json::value* m = o.if_contains(name);
  if (m == nullptr || m->is_null()) return;
  status = ReadValue(rd, *m, v, name);
}

void FieldReader::bytes(std::string_view name, std::string& v, Omit) {
  if (!status) return;
  const json::value* m = o.if_contains(name);
  if (m == nullptr || m->is_null()) return;
  auto s = Text(*m, name);
  if (!s) {
    status = std::unexpected(s.error());
    return;
  }
  auto decoded = base::Base64Decode(*s, base::Base64::kStd);
  if (!decoded) {
    status = std::unexpected(decoded.error().Wrap(fmt::format("invalid value for {}", base::Quote(name))));
    return;
  }
  v = std::move(*decoded);
}

// ---- The members of every record, in the order they are written ----

template <class F> void Visit(F& f, Posture& r) {
  f("diskEncryption", r.diskEncryption, kEmpty);
  f("screenLock", r.screenLock, kEmpty);
  f("rooted", r.rooted, kEmpty);
}

template <class F> void Visit(F& f, Hostinfo& r) {
  f("hostname", r.hostname, kNever);
  f("os", r.os, kNever);
  f("osVersion", r.osVersion, kEmpty);
  f("agentVersion", r.agentVersion, kNever);
  f("capabilities", r.capabilities, kEmpty);
  f("relayCert", r.relayCert, kEmpty);
  f("routes", r.routes, kEmpty);
  f("posture", r.posture, kEmpty);
  f("collisions", r.collisions, kEmpty);
}

template <class F> void Visit(F& f, RegisterRequest& r) {
  f("version", r.version, kNever);
  f("nodeKey", r.nodeKey, kNever);
  f("discoKey", r.discoKey, kNever);
  f("hostinfo", r.hostinfo, kNever);
  f("authKey", r.authKey, kEmpty);
  f("nodeToken", r.nodeToken, kEmpty);
  f("orgSlug", r.orgSlug, kEmpty);
  f("stationary", r.stationary, kEmpty);
  f("enrollToken", r.enrollToken, kEmpty);
}

template <class F> void Visit(F& f, DeviceInfo& r) {
  f("id", r.id, kNever);
  f("name", r.name, kNever);
  f("orgSlug", r.orgSlug, kNever);
  f("orgName", r.orgName, kNever);
  f("kind", r.kind, kNever);
  f("addresses", r.addresses, kNever);
  f("keyExpiry", r.keyExpiry, kEmpty);
  f("approved", r.approved, kNever);
}

template <class F> void Visit(F& f, SharedNode& r) {
  f("id", r.id, kNever);
  f("name", r.name, kNever);
}

template <class F> void Visit(F& f, RegisterResponse& r) {
  f("state", r.state, kNever);
  f("authUrl", r.authUrl, kEmpty);
  f("verifyUrl", r.verifyUrl, kEmpty);
  f("userCode", r.userCode, kEmpty);
  f("expiresAt", r.expiresAt, kZero);
  f("device", r.device, kEmpty);
  f("sharedNode", r.sharedNode, kEmpty);
}

template <class F> void Visit(F& f, MapRequest& r) {
  f("version", r.version, kNever);
  f("nodeKey", r.nodeKey, kNever);
  f("discoKey", r.discoKey, kNever);
  f("hostinfo", r.hostinfo, kNever);
  f("endpoints", r.endpoints, kEmpty);
  f("homeRelay", r.homeRelay, kEmpty);
  f("stack", r.stack, kEmpty);
}

template <class F> void Visit(F& f, OrgInfo& r) {
  f("id", r.id, kNever);
  f("slug", r.slug, kNever);
  f("name", r.name, kNever);
}

template <class F> void Visit(F& f, UserRef& r) {
  f("id", r.id, kNever);
  f("email", r.email, kNever);
  f("name", r.name, kEmpty);
}

template <class F> void Visit(F& f, Node& r) {
  f("id", r.id, kNever);
  f("name", r.name, kNever);
  f("kind", r.kind, kNever);
  f("owner", r.owner, kEmpty);
  f("os", r.os, kEmpty);
  f("addresses", r.addresses, kNever);
  f("nodeKey", r.nodeKey, kNever);
  f("discoKey", r.discoKey, kNever);
  f("endpoints", r.endpoints, kEmpty);
  f("homeRelay", r.homeRelay, kEmpty);
  f("keyExpiry", r.keyExpiry, kEmpty);
  f("online", r.online, kNever);
  f("lastSeen", r.lastSeen, kEmpty);
  f("flags", r.flags, kEmpty);
  f("org", r.org, kEmpty);
  f("user", r.user, kEmpty);
  f("teams", r.teams, kEmpty);
  f("routes", r.routes, kEmpty);
  f("selfMasq", r.selfMasq, kEmpty);
}

template <class F> void Visit(F& f, DeviceStatus& r) {
  f("state", r.state, kNever);
  f("keyExpiry", r.keyExpiry, kEmpty);
}

template <class F> void Visit(F& f, RelayNode& r) {
  f("name", r.name, kNever);
  f("hostName", r.hostName, kNever);
  f("ipv4", r.ipv4, kEmpty);
  f("ipv6", r.ipv6, kEmpty);
  f("relayPort", r.relayPort, kNever);
  f("stunPort", r.stunPort, kNever);
  f("certSha256", r.certSha256, kEmpty);
}

template <class F> void Visit(F& f, RelayRegion& r) {
  f("id", r.id, kNever);
  f("code", r.code, kNever);
  f("name", r.name, kNever);
  f("nodes", r.nodes, kNever);
  f("noHome", r.noHome, kEmpty);
}

template <class F> void Visit(F& f, RelayMap& r) { f("regions", r.regions, kNever); }

template <class F> void Visit(F& f, PortRange& r) {
  f("net", r.net, kZero);
  f("host", r.host, kEmpty);
  f("first", r.first, kNever);
  f("last", r.last, kNever);
}

template <class F> void Visit(F& f, FilterRule& r) {
  f("srcs", r.srcs, kNever);
  f("dsts", r.dsts, kNever);
  f("protos", r.protos, kEmpty);
}

template <class F> void Visit(F& f, Filter& r) { f("rules", r.rules, kNever); }

template <class F> void Visit(F& f, RelayService& r) {
  f("regionId", r.regionId, kNever);
  f("hostName", r.hostName, kNever);
  f("relayPort", r.relayPort, kNever);
  f("stunPort", r.stunPort, kNever);
}

template <class F> void Visit(F& f, JumpRoute& r) {
  f("cidr", r.cidr, kNever);
  f("virtual", r.virtual_, kZero);
  f("masquerade", r.masquerade, kNever);
}

template <class F> void Visit(F& f, Translation& r) {
  f("srcs", r.srcs, kNever);
  f("virtual", r.virtual_, kNever);
  f("real", r.real, kZero);
  f("host", r.host, kEmpty);
  f("container", r.container, kEmpty);
  f("network", r.network, kEmpty);
  f("local", r.local, kEmpty);
}

template <class F> void Visit(F& f, JumpService& r) {
  f("routes", r.routes, kNever);
  f("translations", r.translations, kEmpty);
}

template <class F> void Visit(F& f, ExitService& r) {
  f("allowLan", r.allowLan, kEmpty);
  f("blocks", r.blocks, kEmpty);
}

template <class F> void Visit(F& f, EntryDomain& r) {
  f("id", r.id, kNever);
  f("fqdn", r.fqdn, kNever);
  f("target", r.target, kNever);
  f("tls", r.tls, kEmpty);
  f("publicPaths", r.publicPaths, kEmpty);
  f("injectHeaders", r.injectHeaders, kEmpty);
  f("strict", r.strict, kEmpty);
}

template <class F> void Visit(F& f, EntryService& r) {
  f("domains", r.domains, kEmpty);
  f("certOnly", r.certOnly, kEmpty);
  f("dns01", r.dns01, kEmpty);
  f("acmeEmail", r.acmeEmail, kEmpty);
  f("namespace", r.namespace_, kEmpty);
}

template <class F> void Visit(F& f, SidecarDomain& r) {
  f("id", r.id, kNever);
  f("fqdn", r.fqdn, kNever);
  f("port", r.port, kNever);
  f("tls", r.tls, kEmpty);
  f("injectHeaders", r.injectHeaders, kEmpty);
  f("cert", r.cert, kEmpty);
  f("srcs", r.srcs, kEmpty);
}

template <class F> void Visit(F& f, SidecarSite& r) {
  f("addr", r.addr, kNever);
  f("domains", r.domains, kNever);
  f("rawPort", r.rawPort, kEmpty);
  f("rawSrcs", r.rawSrcs, kEmpty);
  f("backend", r.backend, kZero);
  f("named", r.named, kEmpty);
}

template <class F> void Visit(F& f, SidecarService& r) { f("sites", r.sites, kNever); }

template <class F> void Visit(F& f, SSHRule& r) {
  f("srcs", r.srcs, kNever);
  f("users", r.users, kNever);
}

template <class F> void Visit(F& f, SSHService& r) { f("rules", r.rules, kNever); }

template <class F> void Visit(F& f, HostedStack& r) {
  f("kind", r.kind, kNever);
  f("ref", r.ref, kNever);
  f("name", r.name, kNever);
  f("version", r.version, kEmpty);
}

template <class F> void Visit(F& f, WireGuardDevice& r) {
  f("id", r.id, kNever);
  f("orgId", r.orgId, kNever);
  f("name", r.name, kNever);
  f("kind", r.kind, kNever);
  f("listenerKey", r.listenerKey, kNever);
  f("clientKey", r.clientKey, kNever);
  f("addresses", r.addresses, kNever);
  f("lan", r.lan, kEmpty);
  f("allowedSources", r.allowedSources, kEmpty);
  f("enroll", r.enroll, kEmpty);
  f("version", r.version, kNever);
}

template <class F> void Visit(F& f, WireGuardService& r) {
  f("port", r.port, kNever);
  f("devices", r.devices, kNever);
}

template <class F> void Visit(F& f, Services& r) {
  f("relay", r.relay, kEmpty);
  f("jump", r.jump, kEmpty);
  f("exit", r.exit, kEmpty);
  f("entry", r.entry, kEmpty);
  f("sidecar", r.sidecar, kEmpty);
  f("ssh", r.ssh, kEmpty);
  f("stacks", r.stacks, kEmpty);
  f("wireguard", r.wireguard, kEmpty);
}

template <class F> void Visit(F& f, DNSConfig& r) {
  f("zones", r.zones, kEmpty);
  f("upstreams", r.upstreams, kEmpty);
  f("domains", r.domains, kEmpty);
  f("all", r.all, kEmpty);
  f("version", r.version, kEmpty);
}

template <class F> void Visit(F& f, ExitChoice& r) {
  f("exit", r.exit, kNever);
  f("failure", r.failure, kNever);
  f("failover", r.failover, kEmpty);
}

template <class F> void Visit(F& f, DomainRoute& r) {
  f("id", r.id, kNever);
  f("pattern", r.pattern, kNever);
  f("exit", r.exit, kNever);
  f("failure", r.failure, kNever);
  f("failover", r.failover, kEmpty);
  f("blocks", r.blocks, kNever);
}

template <class F> void Visit(F& f, Exits& r) {
  f("allowed", r.allowed, kEmpty);
  f("default", r.default_, kEmpty);
  f("required", r.required, kEmpty);
  f("domains", r.domains, kEmpty);
}

template <class F> void Visit(F& f, OrgCA& r) {
  f("certPem", r.certPem, kEmpty);
  f("install", r.install, kEmpty);
}

template <class F> void Visit(F& f, ResourcePort& r) {
  f("proto", r.proto, kNever);
  f("first", r.first, kNever);
  f("last", r.last, kNever);
  f("mode", r.mode, kNever);
}

template <class F> void Visit(F& f, Resource& r) {
  f("id", r.id, kNever);
  f("name", r.name, kNever);
  f("kind", r.kind, kNever);
  f("description", r.description, kEmpty);
  f("icon", r.icon, kEmpty);
  f("state", r.state, kNever);
  f("deviceCheck", r.deviceCheck, kEmpty);
  f("address", r.address, kEmpty);
  f("cidr", r.cidr, kEmpty);
  f("virtual", r.virtual_, kEmpty);
  f("ports", r.ports, kEmpty);
  f("names", r.names, kEmpty);
  f("domains", r.domains, kEmpty);
  f("exit", r.exit, kEmpty);
  f("internet", r.internet, kEmpty);
}

template <class F> void Visit(F& f, Netmap& r) {
  f("org", r.org, kNever);
  f("self", r.self, kNever);
  f("status", r.status, kNever);
  f("peers", r.peers, kNever);
  f("relays", r.relays, kNever);
  f("filter", r.filter, kNever);
  f("services", r.services, kNever);
  f("dns", r.dns, kNever);
  f("exits", r.exits, kNever);
  f("ca", r.ca, kNever);
  f("resources", r.resources, kEmpty);
}

template <class F> void Visit(F& f, ExitName& r) {
  f("addr", r.addr, kNever);
  f("name", r.name, kNever);
}

template <class F> void Visit(F& f, MapResponse& r) {
  f("seq", r.seq, kNever);
  f("keepAlive", r.keepAlive, kEmpty);
  f("full", r.full, kEmpty);
  f("self", r.self, kEmpty);
  f("status", r.status, kEmpty);
  f("peersUpsert", r.peersUpsert, kEmpty);
  f("peersRemove", r.peersRemove, kEmpty);
  f("relays", r.relays, kEmpty);
  f("filter", r.filter, kEmpty);
  f("services", r.services, kEmpty);
  f("dns", r.dns, kEmpty);
  f("exits", r.exits, kEmpty);
  f("ca", r.ca, kEmpty);
  // Optional list: left out only when absent; a present empty list says that
  // the list became empty.
  f("resources", r.resources, kEmpty);
  f("exitNames", r.exitNames, kEmpty);
}

template <class F> void Visit(F& f, ServerKey& r) {
  f("publicKey", r.publicKey, kNever);
  f("version", r.version, kNever);
}

template <class F> void Visit(F& f, Error& r) {
  f("code", r.code, kNever);
  f("message", r.message, kNever);
}

template <class F> void Visit(F& f, ContainerPort& r) {
  f("proto", r.proto, kNever);
  f("port", r.port, kNever);
}

template <class F> void Visit(F& f, Container& r) {
  f("name", r.name, kNever);
  f("service", r.service, kEmpty);
  f("networks", r.networks, kNever);
  f("ports", r.ports, kNever);
}

template <class F> void Visit(F& f, WireGuardLeg& r) {
  f("lastHandshake", r.lastHandshake, kZero);
  f("endpoint", r.endpoint, kZero);
  f("rxBytes", r.rxBytes, kNever);
  f("txBytes", r.txBytes, kNever);
}

template <class F> void Visit(F& f, Report& r) {
  f("discoKey", r.discoKey, kNever);
  f("hostinfo", r.hostinfo, kEmpty);
  f("endpoints", r.endpoints, kNever);
  f("homeRelay", r.homeRelay, kNever);
  f("stack", r.stack, kEmpty);
  f("containers", r.containers, kEmpty);
  f("wireguard", r.wireguard, kEmpty);
}

template <class F> void Visit(F& f, StackRequest& r) {
  f("kind", r.kind, kNever);
  f("ref", r.ref, kNever);
  f("nodeKey", r.nodeKey, kNever);
  f("discoKey", r.discoKey, kNever);
}

template <class F> void Visit(F& f, ExternalExitConfig& r) {
  f("type", r.type, kNever);
  f("config", r.config, kNever);
}

template <class F> void Visit(F& f, StackResponse& r) {
  f("id", r.id, kNever);
  f("addresses", r.addresses, kNever);
  f("externalExit", r.externalExit, kEmpty);
}

template <class F> void Visit(F& f, ExitLookupRequest& r) {
  f("addr", r.addr, kNever);
  f("stack", r.stack, kEmpty);
  f("resolve", r.resolve, kEmpty);
}

template <class F> void Visit(F& f, ExitLookupResponse& r) {
  f("name", r.name, kNever);
  f("addrs", r.addrs, kEmpty);
}

template <class F> void Visit(F& f, AdmitUpdate& r) {
  f("seq", r.seq, kNever);
  f("keepAlive", r.keepAlive, kEmpty);
  f("keys", r.keys, kEmpty);
}

template <class F> void Visit(F& f, EntryRedeemRequest& r) {
  f("code", r.code, kNever);
  f("domain", r.domain, kNever);
}

template <class F> void Visit(F& f, EntryCheckRequest& r) {
  f("token", r.token, kNever);
  f("domain", r.domain, kNever);
}

template <class F> void Visit(F& f, EntrySession& r) {
  f("token", r.token, kEmpty);
  f("user", r.user, kNever);
  f("groups", r.groups, kEmpty);
  f("assertion", r.assertion, kEmpty);
  f("expires", r.expires, kNever);
}

template <class F> void Visit(F& f, StorageRequest& r) {
  f("op", r.op, kNever);
  f("key", r.key, kNever);
  f.bytes("value", r.value, kEmpty);
  f("recursive", r.recursive, kEmpty);
}

template <class F> void Visit(F& f, StorageResponse& r) {
  f.bytes("value", r.value, kEmpty);
  f("exists", r.exists, kEmpty);
  f("keys", r.keys, kEmpty);
  f("size", r.size, kEmpty);
  f("modified", r.modified, kZero);
  f("isTerminal", r.isTerminal, kEmpty);
}

template <class F> void Visit(F& f, ACMERequest& r) {
  f("name", r.name, kNever);
  f("value", r.value, kNever);
  f("present", r.present, kEmpty);
}

template <class F> void Visit(F& f, CertRequest& r) { f("domain", r.domain, kNever); }

template <class F> void Visit(F& f, CertResponse& r) {
  f("certPem", r.certPem, kNever);
  f("keyPem", r.keyPem, kNever);
}

template <class F> void Visit(F& f, AssertionRequest& r) {
  f("peer", r.peer, kNever);
  f("domain", r.domain, kNever);
}

template <class F> void Visit(F& f, AssertionResponse& r) {
  f("assertion", r.assertion, kNever);
  f("expires", r.expires, kNever);
}

}  // namespace jsoncodec

template <class T>
void AppendJSON(std::string& out, const T& record) {
  jsoncodec::Writer w(out);
  jsoncodec::WriteValue(w, record);
}

template <class T>
std::string ToJSON(const T& record) {
  std::string out;
  AppendJSON(out, record);
  return out;
}

template <class T>
base::Status FromJSONValue(const boost::json::value& value, T& out) {
  if (!value.is_object() && !value.is_null()) return base::Fail("invalid JSON: want an object");
  T fresh{};
  jsoncodec::Reader rd;
  KM_TRY(jsoncodec::ReadValue(rd, value, fresh, "message"));
  out = std::move(fresh);
  return base::Ok();
}

template <class T>
base::Status FromJSON(std::string_view text, T& out) {
  unsigned char buffer[4096];
  boost::json::monotonic_resource mr(buffer, sizeof buffer);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, &mr);
  if (ec) return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
  return FromJSONValue(v, out);
}

namespace {

// Whether any of the eight bytes of `w` is not copied as it is: a quote, a
// backslash, a control character or a byte from 0x80 up.
bool AnyUnplain(std::uint64_t w) {
  namespace words = base::words;
  return ((w & words::kHigh) | words::Below(w, 0x20) | words::Equal(w, '"') | words::Equal(w, '\\')) != 0;
}

// Where the run of plain bytes of `s` from `i` ends: eight bytes at a
// time, then byte by byte.
std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size() && !AnyUnplain(base::words::Load(s.data() + i))) i += 8;
  while (i < s.size() && jsoncodec::kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

std::size_t JSONStringBound(std::string_view text) {
  return PlainRunEnd(text, 0) == text.size() ? 2 + text.size() : 2 + 6 * text.size();
}

// Escapes quotes, backslashes and control characters; invalid UTF-8 becomes
// U+FFFD so that every text we write is valid JSON. An input byte becomes
// at most six.
char* PutJSONString(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  const auto copyRun = [&](std::size_t end) {
    if (end > run) std::memcpy(p, s.data() + run, end - run);
    p += end - run;
  };
  for (std::size_t i = 0; i < s.size();) {
    i = PlainRunEnd(s, i);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : jsoncodec::Utf8SequenceLength(s, i);
    if (c >= 0x80 && n > 0) {
      i += n;
      continue;
    }
    copyRun(i);
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      default:
        if (c < 0x20) {
          std::memcpy(p, "u00", 3);
          p[3] = kHex[c >> 4];
          p[4] = kHex[c & 15];
          p += 5;
        } else {
          --p;  // no backslash: the replacement character
          std::memcpy(p, "\xef\xbf\xbd", 3);
          p += 3;
        }
    }
    ++i;
    run = i;
  }
  copyRun(s.size());
  *p++ = '"';
  return p;
}

void AppendJSONString(std::string& out, std::string_view text) {
  jsoncodec::Writer w(out);
  w.String(text);
}

std::string WireGuardDeviceVersion(const WireGuardDevice& device) {
  WireGuardDevice copy = device;
  copy.version.clear();
  const std::string text = ToJSON(copy);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

#define KM_INSTANTIATE(T)                                            \
  template std::string ToJSON<T>(const T&);                          \
  template void AppendJSON<T>(std::string&, const T&);               \
  template base::Status FromJSON<T>(std::string_view, T&);           \
  template base::Status FromJSONValue<T>(const boost::json::value&, T&);
KM_CONTROLPROTO_RECORDS(KM_INSTANTIATE)
#undef KM_INSTANTIATE

}  // namespace kestramar::controlproto
