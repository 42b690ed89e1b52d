#include "internal/dnssrv/server.h"

#include <algorithm>
#include <array>
#include <exception>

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
    soa.name.assign(query.question[0].name);
    dns::LowerInPlace(soa.name);
    for (const std::string& zone : snap.zones()) {
      if (dns::IsSubdomain(soa.name, zone)) {
        soa.name.assign(zone);
        if (soa.name.empty() || soa.name.back() != '.') soa.name.push_back('.');
        break;
      }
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

bool takeOpt(Message& query, std::uint16_t code) {
  Record* opt = query.FindOpt();
  if (!opt) return false;
  auto& options = opt->rdata.opt.options;
  bool found = false;
  for (std::size_t i = 0; i < options.size();) {
    if (options[i].code == code) {
      options.Erase(i);
      found = true;
    } else {
      ++i;
    }
  }
  return found;
}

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

base::Task<void> Server::Answer(base::Context ctx, const policy::OrgState& snap, std::string_view org,
                                std::string_view device, Message& query, base::TimePoint now, Message& out) const {
  // 1. Format check.
  if (query.opcode != dns::kOpQuery || query.question.size() != 1 || query.qr) {
    reply(query, dns::kFormErr, out);
    co_return;
  }
  // 2. The private options, taken before anything else reads the query so
  // that neither reaches an upstream resolver.
  const bool no_mapping = takeOpt(query, kOptNoMapping);
  const bool tell_forwarded = takeOpt(query, kOptTellForwarded);
  const dns::Question& q = query.question[0];
  // The asking device, looked up once for steps 3 and 4.
  const bool filtering = Filters && !snap.subscriptions().empty();
  const policy::Device* asking = TunnelHost || filtering ? snap.FindDevice(device) : nullptr;

  // 3. The sign-in tunnel host (the device is checked first: it is cheaper
  // than the hook, and the outcome is the same).
  if (TunnelHost && TunnelDevice(asking)) {
    const std::string host = TunnelHost();
    if (!host.empty() && IsTunnelHost(q.name, host)) {
      if (q.type == dns::kTypeA || q.type == dns::kTypeAAAA) {
        const std::array<netip::Addr, 2> addrs{kTunnelV4, kTunnelV6};
        addrReply(query, addrs, kAnswerTTL, out);
      } else {
        negative(snap, query, dns::kNoError, out);
      }
      co_return;
    }
  }

  // 4. The policy's verdict, with the organisation's filter lists when a
  // cache is installed and the organisation subscribes to any.
  // (Not a conditional expression: g++ 12 mishandles the temporaries of a
  // co_await inside one, and frees memory it never allocated.)
  policy::Verdict v;
  if (filtering) {
    orgFilters filters(*Filters, ctx, org);
    if (asking && filters.take(snap, *asking)) co_await filters.wait();
    v = policy::Resolve(snap, device, q.name, now, no_mapping, &filters);
  } else {
    v = policy::Resolve(snap, device, q.name, now, no_mapping, nullptr);
  }

  // 5. By verdict.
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
      co_return;
    case policy::VerdictKind::NXDomain:
      negative(snap, query, dns::kNXDomain, out);
      co_return;
    case policy::VerdictKind::Blocked: {
      const std::array<netip::Addr, 2> addrs{netip::Addr::V4(0, 0, 0, 0), netip::Addr::V6({})};
      addrReply(query, addrs, kAnswerTTL, out);
      co_return;
    }
    case policy::VerdictKind::ExitMapping:
      if (q.type == dns::kTypeA || q.type == dns::kTypeAAAA) {
        base::Result<MappedAddrs> mapped = base::Fail("no name mapping installed");
        if (MapName) {
          try {
            mapped = co_await MapName(ctx, std::string(org), v.exit, q.name);
          } catch (const std::exception& e) {
            mapped = base::Fail(e.what());
          }
        }
        if (!mapped) {
          reply(query, dns::kServFail, out);
          co_return;
        }
        const std::array<netip::Addr, 2> addrs{mapped->v4, mapped->v6};
        const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(MappingTTL).count();
        addrReply(query, addrs, static_cast<std::uint32_t>(std::max<std::int64_t>(0, ttl)), out);
        co_return;
      }
      if (q.type == dns::kTypeSVCB || q.type == dns::kTypeHTTPS || q.type == dns::kTypeANY) {
        negative(snap, query, dns::kNoError, out);
        co_return;
      }
      break;  // other types are the upstream's
    case policy::VerdictKind::Forward:
      break;
  }

  // 6. Forwarding.
  co_await forward(ctx, snap, org, query, out);
  if (tell_forwarded && out.rcode != dns::kServFail) addOpt(out, query, kOptTellForwarded);
}

base::Task<Message> Server::Answer(base::Context ctx, const policy::OrgState& snap, std::string_view org,
                                   std::string_view device, Message& query, base::TimePoint now) const {
  Message out;
  co_await Answer(std::move(ctx), snap, org, device, query, now, out);
  co_return out;
}

}  // namespace kestramar::dnssrv
