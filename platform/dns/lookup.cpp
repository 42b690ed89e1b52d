/*
 * Turns a host name into addresses in stages, any of which may end the lookup: a literal address,
 * the hosts file, then the nameservers of resolv.conf one after another. Both file formats go
 * through one line splitter, and addresses from files and replies alike are gathered by AddOnce.
 * For each nameserver LookupIP runs the A and AAAA exchanges together and gives both results to
 * Judge, whose verdict ends the lookup or moves it on. The files are read again on each lookup
 * that gets that far, so an edit takes effect at the next call.
 */
#include "platform/dns/lookup.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "platform/base/read_file.h"
#include "platform/dns/client.h"
#include "platform/dns/message.h"

namespace kestramar::dns {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The fields of a line, without its comment.
std::vector<std::string_view> Fields(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    // Blanks at the end of the line leave j == i here, which must not become an empty field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// `f` is called for blank and comment lines too, with no fields, so callbacks check the size
// before they index. The fields are views into `text` and last no longer than it does.
template <class F>
void EachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    f(Fields(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// "GW.Lab." becomes "gw.lab". The root name "." becomes empty, which LookupIP refuses.
std::string Canonical(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  LowerInPlace(out);
  return out;
}

void AddOnce(std::vector<netip::Addr>& out, netip::Addr a) {
  a = a.Unmap();
  if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

// A file that cannot be read counts as empty: a host without a hosts file
// still resolves, and one without a resolv.conf says so below.
std::string ReadOrEmpty(const std::string& path) {
  auto text = base::ReadFileIfExists(path);
  if (!text || !*text) return {};
  return std::move(**text);
}

// `name` must come without its final dot, as Canonical leaves it, because one is added here.
Message Ask(const std::string& name, std::uint16_t qtype) {
  Message q;
  q.rd = true;
  q.question.Add(dns::Question{.name = name + ".", .type = qtype, .klass = kClassIN});
  return q;
}

// One nameserver's verdict.
struct Verdict {
  enum Kind { kAddrs, kNoSuchHost, kNoAddress, kTryNext } kind = kTryNext;
  std::vector<netip::Addr> addrs;
  std::string why;  // for kTryNext
};

// Addresses in either reply win over whatever the other one says. Without any, a single NXDOMAIN
// is enough for kNoSuchHost, but kNoAddress takes two NOERROR replies: an empty A reply beside a
// SERVFAIL for AAAA leaves `empty` at 1, so the verdict stays kTryNext with "rcode 2".
Verdict Judge(const base::Result<Message>& a, const base::Result<Message>& aaaa) {
  Verdict v;
  bool nx = false;
  int empty = 0;  // NOERROR replies
  for (const base::Result<Message>* r : {&a, &aaaa}) {
    if (!*r) {
      v.why = (*r).error().message();
      continue;
    }
    const Message& m = **r;
    if (m.rcode == kNXDomain) {
      nx = true;
      continue;
    }
    if (m.rcode != kNoError) {
      v.why = fmt::format("rcode {}", m.rcode);
      continue;
    }
    // Counted before the records are looked at, so a reply with addresses counts as well; the
    // number matters only when no address was found.
    ++empty;
    for (const Record& rec : m.answer) {
      // Owner names are not compared, so the addresses at the end of a CNAME chain are taken along
      // with direct ones.
      if (rec.klass != kClassIN) continue;
      if (rec.type == kTypeA) {
        AddOnce(v.addrs, netip::Addr::V4(rec.rdata.ip[0], rec.rdata.ip[1], rec.rdata.ip[2], rec.rdata.ip[3]));
      } else if (rec.type == kTypeAAAA) {
        AddOnce(v.addrs, netip::Addr::V6(rec.rdata.ip));
      }
    }
  }
  // IPv4 first, whatever order the replies came in.
  std::stable_partition(v.addrs.begin(), v.addrs.end(), [](const netip::Addr& x) { return x.Is4(); });
  if (!v.addrs.empty()) {
    v.kind = Verdict::kAddrs;
  } else if (nx) {
    v.kind = Verdict::kNoSuchHost;  // the name has no records of any type
  } else if (empty == 2) {
    v.kind = Verdict::kNoAddress;
  }
  return v;
}

}  // namespace

std::vector<netip::Addr> ResolvConfNameservers(std::string_view text) {
  std::vector<netip::Addr> out;
  EachLine(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 2 || f[0] != "nameserver") return;
    if (auto a = netip::Addr::Parse(f[1])) AddOnce(out, *a);
  });
  return out;
}

std::vector<netip::Addr> HostsFileAddrs(std::string_view text, std::string_view name) {
  const std::string want = Canonical(name);
  std::vector<netip::Addr> out;
  EachLine(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 2) return;
    auto a = netip::Addr::Parse(f[0]);
    if (!a) return;
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (Canonical(f[i]) == want) {
        AddOnce(out, *a);
        break;
      }
    }
  });
  std::stable_partition(out.begin(), out.end(), [](const netip::Addr& x) { return x.Is4(); });
  return out;
}

base::Task<base::Result<std::vector<netip::Addr>>> LookupIP(base::Context ctx, std::string host,
                                                            LookupOptions options) {
  if (auto literal = netip::Addr::Parse(host)) {
    std::vector<netip::Addr> one{literal->Unmap()};
    co_return one;
  }
  const std::string name = Canonical(host);
  if (name.empty()) co_return base::Fail("no such host");
  if (std::vector<netip::Addr> listed = HostsFileAddrs(ReadOrEmpty(options.hosts_file), name); !listed.empty()) {
    co_return listed;
  }
  const std::vector<netip::Addr> servers = ResolvConfNameservers(ReadOrEmpty(options.resolv_conf));
  if (servers.empty()) co_return base::Fail(fmt::format("no nameserver in {}", options.resolv_conf));
  std::string last;
  for (const netip::Addr& ns : servers) {
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    // Derived from `ctx`, so the caller's end reaches the exchanges in both cases; the clock only
    // adds the per-server limit.
    const base::Context one = options.clock ? ctx.WithTimeout(options.per_server, *options.clock) : ctx.WithCancel();
    const std::string server = netip::AddrPort(ns, 53).ToString();
    // A failed exchange is a returned value, not an exception, so it does not cut the other one
    // short: both results are there for Judge. The two queries are temporaries that live until the
    // whole co_await expression is done.
    auto [a, aaaa] =
        co_await (Exchange(one, Ask(name, kTypeA), server) && Exchange(one, Ask(name, kTypeAAAA), server));
    one.Cancel();
    // Checked before judging: once `ctx` has ended, the exchanges may have failed for that reason
    // alone, and the caller should get the context's failure rather than a nameserver's.
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    Verdict v = Judge(a, aaaa);
    switch (v.kind) {
      case Verdict::kAddrs:
        co_return std::move(v.addrs);
      case Verdict::kNoSuchHost:
        co_return base::Fail("no such host");
      case Verdict::kNoAddress:
        co_return base::Fail("no address");
      case Verdict::kTryNext:
        last = fmt::format("nameserver {}: {}", server, v.why);
        break;
    }
  }
  // `servers` was not empty and only kTryNext leaves the switch without returning, so `last` holds
  // the final server's cause; those of earlier servers are dropped.
  co_return base::Fail(last);
}

}  // namespace kestramar::dns
