// Exits and internet routing: internet uses recorded while the access flows
// are built, the map's exits section, the exit service of exit devices with
// its filter rules, and the name matching of domain-limited resources.

#include "internal/policy/exits.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "internal/policy/compiler.h"

namespace kestramar::policy {
namespace {

using controlproto::DomainRoute;
using controlproto::ExitChoice;
using controlproto::FilterRule;
using controlproto::PortRange;
using U128 = unsigned __int128;

// Simple lower-case mapping of the upper-case letters of the Latin, Greek,
// Cyrillic and Armenian scripts and of the fullwidth Latin forms; every other
// code point maps to itself.
char32_t LowerRune(char32_t c) {
  auto even_pair = [&](char32_t lo, char32_t hi) { return c >= lo && c <= hi && (c - lo) % 2 == 0; };
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x130) return 'i';
  if (even_pair(0x100, 0x12E) || even_pair(0x132, 0x136) || even_pair(0x139, 0x147) ||
      even_pair(0x14A, 0x176) || even_pair(0x179, 0x17D))
    return c + 1;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (even_pair(0x460, 0x480) || even_pair(0x48A, 0x4BE) || even_pair(0x4D0, 0x52E)) return c + 1;
  if (even_pair(0x4C1, 0x4CD)) return c + 1;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (even_pair(0x1E00, 0x1E94) || even_pair(0x1EA0, 0x1EFE)) return c + 1;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not a well-formed sequence.
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cb & 0x3F);
  }
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
    return 0;
  c = v;
  return n;
}

bool IsWildcard(std::string_view pattern) { return pattern.size() >= 2 && pattern.starts_with("*."); }

bool HasFlag(const std::vector<std::string>& flags, std::string_view f) {
  return std::find(flags.begin(), flags.end(), f) != flags.end();
}

// --- Prefix arithmetic over one address family, as unsigned integers.

U128 ToInt(const Addr& a) {
  U128 v = 0;
  if (a.Is4()) {
    for (std::uint8_t b : a.As4()) v = (v << 8) | b;
  } else {
    for (std::uint8_t b : a.As16()) v = (v << 8) | b;
  }
  return v;
}

Addr FromInt(U128 v, bool v4) {
  if (v4) return Addr::V4(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return Addr::V6(b);
}

// The smallest list of prefixes covering the family's addresses outside the
// given prefixes, in address order.
void Complement(bool v4, std::vector<Prefix> excluded, std::vector<Prefix>& out) {
  const int width = v4 ? 32 : 128;
  const U128 max = v4 ? U128(0xFFFFFFFFu) : ~U128(0);
  std::sort(excluded.begin(), excluded.end(), PrefixLess);
  auto emit = [&](U128 lo, U128 hi) {
    while (true) {
      int bits = width;
      // Widen the block while it stays aligned and inside the range.
      while (bits > 0) {
        int host = width - bits + 1;
        U128 size_mask = host >= 128 ? ~U128(0) : (U128(1) << host) - 1;
        if ((lo & size_mask) != 0 || (lo | size_mask) > hi) break;
        --bits;
      }
      int host = width - bits;
      U128 last = host >= 128 ? ~U128(0) : lo | ((U128(1) << host) - 1);
      out.push_back(*Prefix::Make(FromInt(lo, v4), bits));
      if (last >= hi) return;
      lo = last + 1;
    }
  };
  U128 cur = 0;
  bool done = false;
  for (const Prefix& p : excluded) {
    U128 a = ToInt(p.First());
    U128 b = ToInt(p.Last());
    if (!done && a > cur) emit(cur, a - 1);
    if (b == max) {
      done = true;
    } else if (!done && b + 1 > cur) {
      cur = b + 1;
    }
  }
  if (!done) emit(cur, max);
}

std::vector<Prefix> BuildInternetNets(bool allow) {
  std::vector<Prefix> out;
  if (allow) {
    out.push_back(*Prefix::Parse("0.0.0.0/0"));
    out.push_back(*Prefix::Parse("::/0"));
    return out;
  }
  static const char* const kNonPublic[] = {
      "0.0.0.0/8",   "10.0.0.0/8",     "100.64.0.0/10",  "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
      "192.168.0.0/16", "224.0.0.0/3", "::/8",           "fc00::/7",    "fe80::/10",      "ff00::/8",
  };
  std::vector<Prefix> v4, v6;
  for (const char* text : kNonPublic) {
    auto p = Prefix::Parse(text);
    if (!p) throw std::logic_error(std::string("policy: bad non-public prefix ") + text);
    (p->Is4() ? v4 : v6).push_back(*p);
  }
  Complement(true, v4, out);
  Complement(false, v6, out);
  return out;
}

// Family (IPv4 first), then length (shorter first), then address.
bool BlockLess(const Prefix& a, const Prefix& b) {
  if (a.Is4() != b.Is4()) return a.Is4();
  if (a.bits() != b.bits()) return a.bits() < b.bits();
  return a.addr() < b.addr();
}

// Two rules, TCP then UDP, from the peer's addresses to the prefixes.
void RulesFrom(const Device& p, const std::vector<Prefix>& dsts, std::vector<FilterRule>& out) {
  std::vector<Prefix> srcs;
  srcs.reserve(p.Addrs.size());
  for (const Addr& a : p.Addrs) srcs.push_back(Full(a));
  std::vector<PortRange> ranges;
  ranges.reserve(dsts.size());
  for (const Prefix& net : dsts) {
    PortRange r;
    r.net = net;
    r.first = 0;
    r.last = 65535;
    ranges.push_back(std::move(r));
  }
  for (std::int64_t proto : {6, 17}) {
    FilterRule rule;
    rule.srcs = srcs;
    rule.dsts = ranges;
    rule.protos = {proto};
    out.push_back(std::move(rule));
  }
}

}  // namespace

std::string NormalizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t c;
    std::size_t n = DecodeUTF8(name, i, c);
    if (n == 0) {
      out.push_back(static_cast<char>(b));  // not UTF-8: kept as is
      ++i;
      continue;
    }
    AppendUTF8(out, LowerRune(c));
    i += n;
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool MatchPattern(std::string_view pattern, std::string_view name) {
  std::string n = NormalizeName(name);
  if (IsWildcard(pattern)) {
    std::string_view suffix = pattern.substr(1);  // "." + the rest
    return n.size() >= suffix.size() && std::string_view(n).ends_with(suffix);
  }
  return n == pattern;
}

int PatternSpecificity(std::string_view pattern) {
  if (IsWildcard(pattern)) {
    auto rest = pattern.substr(2);
    return static_cast<int>(std::count(rest.begin(), rest.end(), '.')) + 1;
  }
  return static_cast<int>(std::count(pattern.begin(), pattern.end(), '.')) + 1001;
}

const DomainRoute* RouteFor(const std::vector<DomainRoute>& routes, std::string_view name) {
  for (const DomainRoute& r : routes)
    if (MatchPattern(r.pattern, name)) return &r;
  return nullptr;
}

const std::vector<Prefix>& internetNets(bool allow_non_public) {
  static const std::vector<Prefix> kPublic = BuildInternetNets(false);
  static const std::vector<Prefix> kAll = BuildInternetNets(true);
  return allow_non_public ? kAll : kPublic;
}

bool ExitActive(const Device& d) { return HasFlag(d.Flags, "exit") && HasCapability(d, "exit"); }

bool HostsExits(const Device& d) { return HasCapability(d, "exit"); }

bool IsExit(const OrgState& o, const Device& d, TimePoint now) {
  if (d.Kind == DeviceKind::kExternalExit) {
    const ExternalExit* x = o.external_exits().Find(d.ID);
    if (!x) return false;
    const Device* gw = o.FindDevice(x->Gateway);
    return gw && o.usable(*gw, now) && HostsExits(*gw);
  }
  return ExitActive(d);
}

void internetFlows(const OrgState& o, Access& acc, const AccessRule& r, const App& a, TimePoint now) {
  int rank = !r.Subject.UserID.empty() ? 0 : !r.Subject.RoleID.empty() ? 1 : 2;
  for (DevIdx di : devicesOf(o, r.Subject)) {
    const Device& d = o.DeviceAt(di);
    if (!d.WireGuard.empty() || !o.usable(di, now) ||
        !conditionsMet(o, d, r.DeviceCheckID, o.device_checks(), r.MaxSessionAge, now, acc)) {
      continue;
    }
    acc.internet[di].push_back(InternetUse{&a, r.Internet, rank, r.ID});
    for (const std::string* gid : {&a.GatewayDevice, &a.Failover}) {
      auto gi = o.DeviceIndex(*gid);
      if (!gi || *gi == di) continue;
      const Device& g = o.DeviceAt(*gi);
      if (!g.ExitDown && !(o.usable(*gi, now) && IsExit(o, g, now))) continue;
      auto [it, fresh] = acc.exits[di].try_emplace(*gi);
      if (fresh && !g.ExitDown) {
        Flow f;
        f.src = endOf(o, o, di);
        f.dst = endOf(o, o, *gi);
        acc.add(std::move(f));
      }
      if (!a.Patterns.empty()) {
        it->second.blocks.insert(it->second.blocks.end(), a.Blocks.begin(), a.Blocks.end());
      } else {
        it->second.full = true;
      }
    }
  }
}

std::optional<ExitChoice> choice(const OrgState& o, const Access& acc, DevIdx device, const App& a) {
  if (device >= acc.exits.size()) return std::nullopt;
  const std::map<DevIdx, ExitUse>& uses = acc.exits[device];
  auto uses_exit = [&](const std::string& id) {
    auto i = o.DeviceIndex(id);
    return i && uses.contains(*i);
  };
  if (!uses_exit(a.GatewayDevice)) return std::nullopt;
  ExitChoice c;
  c.exit = a.GatewayDevice;
  c.failure = a.Failure;
  if (a.Failure == "failover") {
    if (uses_exit(a.Failover)) {
      c.failover = a.Failover;
    } else {
      c.failure = "block";
    }
  }
  return c;
}

InternetExits internetExits(const OrgState& o, DevIdx device, const Access& acc) {
  InternetExits out;
  if (device >= acc.internet.size()) return out;
  const InternetUse* best = nullptr;
  auto better = [](const InternetUse& a, const InternetUse& b) {
    bool ar = a.mode == "required", br = b.mode == "required";
    if (ar != br) return ar;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.app->Name != b.app->Name) return a.app->Name < b.app->Name;
    return a.rule < b.rule;
  };
  for (const InternetUse& u : acc.internet[device]) {
    if (!u.app->Patterns.empty() || !choice(o, acc, device, *u.app)) continue;
    out.allowed.push_back(u.app->GatewayDevice);
    if (u.mode != "default" && u.mode != "required") continue;
    if (!best || better(u, *best)) best = &u;
  }
  std::sort(out.allowed.begin(), out.allowed.end());
  out.allowed.erase(std::unique(out.allowed.begin(), out.allowed.end()), out.allowed.end());
  if (best) {
    out.default_ = choice(o, acc, device, *best->app);
    out.required = best->mode == "required";
  }
  return out;
}

std::vector<DomainRoute> domainRoutes(const OrgState& o, DevIdx device, const Access& acc) {
  struct Cand {
    const App* app;
    const std::string* pattern;
    int specificity;
    ExitChoice c;
  };
  std::vector<DomainRoute> out;
  if (device >= acc.internet.size()) return out;
  std::vector<Cand> cands;
  std::set<const App*> seen;
  for (const InternetUse& u : acc.internet[device]) {
    if (u.app->Patterns.empty() || !seen.insert(u.app).second) continue;
    std::optional<ExitChoice> c = choice(o, acc, device, *u.app);
    if (!c) continue;
    for (const std::string& p : u.app->Patterns) cands.push_back(Cand{u.app, &p, PatternSpecificity(p), *c});
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.specificity != b.specificity) return a.specificity > b.specificity;
    if (a.app->Name != b.app->Name) return a.app->Name < b.app->Name;
    if (a.app->ID != b.app->ID) return a.app->ID < b.app->ID;
    return *a.pattern < *b.pattern;
  });
  out.reserve(cands.size());
  for (Cand& c : cands) {
    DomainRoute r;
    r.id = c.app->ID;
    r.pattern = *c.pattern;
    r.exit = std::move(c.c.exit);
    r.failure = std::move(c.c.failure);
    r.failover = std::move(c.c.failover);
    r.blocks = c.app->Blocks;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<FilterRule> compileExits(const OrgState& o, controlproto::Netmap& nm, const Device& d,
                                     const Access& acc) {
  auto self = o.DeviceIndex(d.ID);
  if (!self) return {};
  InternetExits ie = internetExits(o, *self, acc);
  nm.exits.allowed = std::move(ie.allowed);
  nm.exits.default_ = std::move(ie.default_);
  nm.exits.required = ie.required;
  nm.exits.domains = domainRoutes(o, *self, acc);

  std::vector<FilterRule> rules;
  if (!IsExit(o, d, acc.now)) return rules;
  const std::vector<Prefix>& nets = internetNets(d.ExitAllowLAN);
  controlproto::ExitService service;
  service.allowLan = d.ExitAllowLAN;
  // Users by device index, and so in id order.
  for (DevIdx user = 0; user < acc.exits.size(); ++user) {
    auto e = acc.exits[user].find(*self);
    if (e == acc.exits[user].end()) continue;
    const Device* p = &o.DeviceAt(user);
    if (e->second.full) RulesFrom(*p, nets, rules);
    if (!e->second.blocks.empty()) {
      RulesFrom(*p, e->second.blocks, rules);
      service.blocks.insert(service.blocks.end(), e->second.blocks.begin(), e->second.blocks.end());
    }
  }
  std::sort(service.blocks.begin(), service.blocks.end(), BlockLess);
  service.blocks.erase(std::unique(service.blocks.begin(), service.blocks.end()), service.blocks.end());
  nm.services.exit = std::move(service);
  return rules;
}

}  // namespace kestramar::policy
