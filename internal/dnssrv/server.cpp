#include "internal/dnssrv/server.h"

#include <algorithm>
#include <array>
#include <exception>
#include <initializer_list>

#include "internal/dnssrv/filter_cache.h"
#include "internal/policy/dns.h"

namespace kestramar::dnssrv {

namespace {

using dns::Message;
using dns::Record;

constexpr std::string_view kTunnelCapability = "idp_tunnel";

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The question name, with one trailing dot removed, equal to the host.
bool IsTunnelHost(std::string_view name, std::string_view host) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return EqualFold(name, host);
}

// Whether the asking device (none: unknown) may reach the sign-in pages
// through the tunnel host.
bool TunnelDevice(const policy::Device* d) {
  if (!d || d->WireGuard == "network") return false;
  return std::find(d->Capabilities.begin(), d->Capabilities.end(), kTunnelCapability) != d->Capabilities.end();
}

// The SOA of negative answers, owned by the first zone that holds the
// lower-cased question name, else by that name itself.
void AddSoa(const policy::OrgState& snap, const Message& query, dns::Slots<Record>& authority) {
  Record& soa = authority.Add();
  if (query.question.empty()) {
    soa.name.assign(".");
  } else {
    // The zones are matched without regard to case, so the name is
    // lower-cased only when it owns the SOA itself.
    const std::string& name = query.question[0].name;
    const std::string* zone = nullptr;
    for (const std::string& z : snap.zones()) {
      if (dns::IsSubdomain(name, z)) {
        zone = &z;
        break;
      }
    }
    if (zone) {
      soa.name.assign(*zone);
      if (soa.name.empty() || soa.name.back() != '.') soa.name.push_back('.');
    } else {
      soa.name.assign(name);
      dns::LowerInPlace(soa.name);
    }
  }
  soa.type = dns::kTypeSOA;
  soa.klass = dns::kClassIN;
  soa.ttl = 10;
  soa.rdata.target.assign(kSoaMname);
  soa.rdata.mailbox.assign(kSoaRname);
  soa.rdata.serial = 1;
  soa.rdata.refresh = 3600;
  soa.rdata.retry = 600;
  soa.rdata.expire = 86400;
  soa.rdata.minimum = 10;
}

}  // namespace

// RA is always set: the answerer forwards what it does not own.
void reply(const Message& query, std::uint16_t rcode, Message& out) {
  dns::StartReply(query, out);
  out.rcode = rcode;
  out.ra = true;
  out.aa = false;
}

void addrRecords(std::string_view name, std::uint16_t qtype, std::span<const netip::Addr> addrs, std::uint32_t ttl,
                 dns::Slots<Record>& out) {
  if (qtype != dns::kTypeA && qtype != dns::kTypeAAAA) return;
  for (const netip::Addr& a : addrs) {
    if (qtype == dns::kTypeA ? !a.Is4() : !a.Is6()) continue;
    Record& r = out.Add();
    r.name.assign(name);
    r.type = qtype;
    r.klass = dns::kClassIN;
    r.ttl = ttl;
    const auto& b = a.As16();
    if (qtype == dns::kTypeA) {
      std::copy(b.begin() + 12, b.end(), r.rdata.ip.begin());
    } else {
      r.rdata.ip = b;
    }
  }
}

void addrReply(const Message& query, std::span<const netip::Addr> addrs, std::uint32_t ttl, Message& out) {
  reply(query, dns::kNoError, out);
  if (query.question.empty()) return;
  const dns::Question& q = query.question[0];
  addrRecords(q.name, q.type, addrs, ttl, out.answer);
}

void negative(const policy::OrgState& snap, const Message& query, std::uint16_t rcode, Message& out) {
  reply(query, rcode, out);
  AddSoa(snap, query, out.authority);
}

namespace {

// Removes every option of the query's OPT record whose code is one of
// `codes`, in one pass; bit i of the result tells whether codes[i] was there.
unsigned TakeOpts(Message& query, std::initializer_list<std::uint16_t> codes) {
  Record* opt = query.FindOpt();
  if (!opt) return 0;
  auto& options = opt->rdata.opt.options;
  unsigned found = 0;
  for (std::size_t i = 0; i < options.size();) {
    unsigned bit = 0;
    for (unsigned k = 0; k < codes.size(); ++k) {
      if (options[i].code == codes.begin()[k]) bit = 1u << k;
    }
    if (bit != 0) {
      options.Erase(i);
      found |= bit;
    } else {
      ++i;
    }
  }
  return found;
}

}  // namespace

bool takeOpt(Message& query, std::uint16_t code) { return TakeOpts(query, {code}) != 0; }

namespace {

// Whether the query's OPT record carries one of the private options.
bool CarriesPrivateOpts(const Message& query) {
  const Record* opt = query.FindOpt();
  if (!opt) return false;
  for (const dns::Option& o : opt->rdata.opt.options) {
    if (o.code == kOptNoMapping || o.code == kOptTellForwarded) return true;
  }
  return false;
}

}  // namespace

void addOpt(Message& reply, const Message& query, std::uint16_t code) {
  Record* opt = reply.FindOpt();
  if (!opt) {
    const Record* qopt = query.FindOpt();
    opt = &reply.additional.Add();
    opt->name.assign(".");
    opt->type = dns::kTypeOPT;
    opt->rdata.opt.udp_size = qopt ? qopt->rdata.opt.udp_size : kDefaultPayload;
    opt->klass = opt->rdata.opt.udp_size;
  }
  dns::Option& o = opt->rdata.opt.options.Add();
  o.code = code;
  o.data.assign(1, '\x01');
}

namespace {

// What Answer has left to do once the steps that never wait have run.
enum class Rest {
  Done,     // the reply is complete
  Filters,  // the policy needs a filter list still in its first load
  Map,      // a name mapped through an exit
  Forward,  // the upstream resolvers'
};

// What the steps that never wait hand to the ones that may.
struct Pending {
  bool no_mapping = false;
  bool tell_forwarded = false;
  const policy::Device* asking = nullptr;
  policy::Verdict v;
};

// Step 5 as far as it needs no wait.
Rest ByVerdict(const policy::OrgState& snap, const Message& query, const policy::Verdict& v, Message& out) {
  const dns::Question& q = query.question[0];
  switch (v.kind) {
    case policy::VerdictKind::Answer:
      reply(query, dns::kNoError, out);
      out.aa = true;
      if (!v.alias.empty()) {
        Record& r = out.answer.Add();
        r.name.assign(q.name);
        r.type = dns::kTypeCNAME;
        r.klass = dns::kClassIN;
        r.ttl = kAnswerTTL;
        r.rdata.target.assign(v.alias);
        if (r.rdata.target.back() != '.') r.rdata.target.push_back('.');
      } else {
        addrRecords(q.name, q.type, v.addrs, kAnswerTTL, out.answer);
        if (out.answer.empty()) AddSoa(snap, query, out.authority);
      }
      return Rest::Done;
    case policy::VerdictKind::NXDomain:
      negative(snap, query, dns::kNXDomain, out);
      return Rest::Done;
    case policy::VerdictKind::Blocked: {
      const std::array<netip::Addr, 2> addrs{netip::Addr::V4(0, 0, 0, 0), netip::Addr::V6({})};
      addrReply(query, addrs, kAnswerTTL, out);
      return Rest::Done;
    }
    case policy::VerdictKind::ExitMapping:
      if (q.type == dns::kTypeA || q.type == dns::kTypeAAAA) return Rest::Map;
      if (q.type == dns::kTypeSVCB || q.type == dns::kTypeHTTPS || q.type == dns::kTypeANY) {
        negative(snap, query, dns::kNoError, out);
        return Rest::Done;
      }
      return Rest::Forward;  // other types are the upstream's
    case policy::VerdictKind::Forward:
      break;
  }
  return Rest::Forward;
}

// Steps 1 to 5 up to the first wait, in a plain function: a coroutine keeps
// every local in its heap frame, and one holding all of these would not fit
// Asio's per-thread frame cache, so each query would allocate its frame.
Rest AnswerAtOnce(const Server& srv, const base::Context& ctx, const policy::OrgState& snap, std::string_view org,
                  std::string_view device, Message& query, base::TimePoint now, Message& out, Pending& p) {
  // 1. Format check.
  if (query.opcode != dns::kOpQuery || query.question.size() != 1 || query.qr) {
    reply(query, dns::kFormErr, out);
    return Rest::Done;
  }
  // 2. The private options, taken before anything else reads the query so
  // that neither reaches an upstream resolver.
  const unsigned taken = TakeOpts(query, {kOptNoMapping, kOptTellForwarded});
  p.no_mapping = (taken & 1u) != 0;
  p.tell_forwarded = (taken & 2u) != 0;
  const dns::Question& q = query.question[0];
  // The asking device, looked up once for steps 3 and 4.
  const bool filtering = srv.Filters && !snap.subscriptions().empty();
  p.asking = srv.TunnelHost || filtering ? snap.FindDevice(device) : nullptr;

  // 3. The sign-in tunnel host (the device is checked first: it is cheaper
  // than the hook, and the outcome is the same).
  if (srv.TunnelHost && TunnelDevice(p.asking)) {
    const std::string host = srv.TunnelHost();
    if (!host.empty() && IsTunnelHost(q.name, host)) {
      if (q.type == dns::kTypeA || q.type == dns::kTypeAAAA) {
        const std::array<netip::Addr, 2> addrs{kTunnelV4, kTunnelV6};
        addrReply(query, addrs, kAnswerTTL, out);
      } else {
        negative(snap, query, dns::kNoError, out);
      }
      return Rest::Done;
    }
  }

  // 4. The policy's verdict, with the organisation's filter lists when a
  // cache is installed and the organisation subscribes to any; a list in
  // its first load is waited for by ResolveFiltered.
  if (filtering) {
    orgFilters filters(*srv.Filters, ctx, org);
    if (p.asking && filters.take(snap, *p.asking)) return Rest::Filters;
    p.v = policy::Resolve(snap, device, q.name, now, p.no_mapping, &filters);
  } else {
    p.v = policy::Resolve(snap, device, q.name, now, p.no_mapping, nullptr);
  }
  return ByVerdict(snap, query, p.v, out);
}

// Step 4 when a filter list the asking device is covered by is still in
// its first load: waits for it, then asks the policy.
base::Task<void> ResolveFiltered(FilterCache& cache, const base::Context& ctx, const policy::OrgState& snap,
                                 std::string_view org, std::string_view device, const Message& query,
                                 base::TimePoint now, Pending& p) {
  orgFilters filters(cache, ctx, org);
  if (filters.take(snap, *p.asking)) co_await filters.wait();
  p.v = policy::Resolve(snap, device, query.question[0].name, now, p.no_mapping, &filters);
}

// Step 5 for a name mapped through an exit, asked for A or AAAA.
base::Task<void> AnswerMapped(const Server& srv, const base::Context& ctx, std::string_view org,
                              const std::string& exit, const Message& query, Message& out) {
  base::Result<MappedAddrs> mapped = base::Fail("no name mapping installed");
  if (srv.MapName) {
    try {
      mapped = co_await srv.MapName(ctx, std::string(org), exit, query.question[0].name);
    } catch (const std::exception& e) {
      mapped = base::Fail(e.what());
    }
  }
  if (!mapped) {
    reply(query, dns::kServFail, out);
    co_return;
  }
  const std::array<netip::Addr, 2> addrs{mapped->v4, mapped->v6};
  const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(srv.MappingTTL).count();
  addrReply(query, addrs, static_cast<std::uint32_t>(std::max<std::int64_t>(0, ttl)), out);
}

}  // namespace

base::Task<void> Server::Answer(const base::Context& ctx, const policy::OrgState& snap, std::string_view org,
                                std::string_view device, Message& query, base::TimePoint now, Message& out) const {
  Pending p;
  Rest rest = AnswerAtOnce(*this, ctx, snap, org, device, query, now, out, p);
  if (rest == Rest::Done) co_return;
  if (rest == Rest::Filters) {
    co_await ResolveFiltered(*Filters, ctx, snap, org, device, query, now, p);
    rest = ByVerdict(snap, query, p.v, out);
  }
  if (rest == Rest::Map) {
    co_await AnswerMapped(*this, ctx, org, p.v.exit, query, out);
    co_return;
  }
  if (rest != Rest::Forward) co_return;

  // 6. Forwarding.
  co_await forward(ctx, snap, org, query, out);
  if (p.tell_forwarded && out.rcode != dns::kServFail) addOpt(out, query, kOptTellForwarded);
}

bool Server::AnswerNow(const base::Context& ctx, const policy::OrgState& snap, std::string_view org,
                       std::string_view device, Message& query, base::TimePoint now, Message& out) const {
  // Taking an option changes the query, which must stay as it is when the
  // answer has to wait; a query that carries none loses nothing below.
  if (CarriesPrivateOpts(query)) return false;
  Pending p;
  const Rest rest = AnswerAtOnce(*this, ctx, snap, org, device, query, now, out, p);
  return rest == Rest::Done || (rest == Rest::Forward && forwardCached(snap, org, query, out));
}

base::Task<Message> Server::Answer(base::Context ctx, const policy::OrgState& snap, std::string_view org,
                                   std::string_view device, Message& query, base::TimePoint now) const {
  Message out;
  co_await Answer(ctx, snap, org, device, query, now, out);
  co_return out;
}

}  // namespace kestramar::dnssrv
