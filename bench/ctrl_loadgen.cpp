// Simulated nodes against a running control server, over loopback: each
// node has its own machine and node keys, dials the server's HTTPS listener
// (TLS, then the WebSocket, Noise and HTTP/2 of the control channel), holds
// one map stream decoded and applied as an agent does, and reports its live
// state at a set rate.
//
//   ctrl_loadgen --server 127.0.0.1:PORT --server-key mkey:HEX
//                [--auth-key TOKEN | --ids FILE]   register fresh nodes, or speak as
//                                                  the devices of ctrl_synth_seed
//                                                  (a line: the id, then optionally a
//                                                  tab and the map request that repeats
//                                                  the device's stored state)
//                [--nodes 1000] [--threads 2] [--seconds 30] [--os android]
//                [--tls 1] [--sources 8]           TLS or plain TCP; source addresses
//                                                  127.0.0.1 .. 127.0.0.N
//                [--report-ms 0] [--report-same 0] reports every R ms once every
//                                                  node holds its first map, sent on
//                                                  time (at most 4 unanswered a node);
//                                                  unchanged ones (the device's stored
//                                                  live state when its map request is
//                                                  known)
//                [--late N] [--settle-ms 3000]     hold back N nodes, then bring them
//                                                  online one a second
//                [--mode map|dns|entry-check|rules]
//                [--dns-name NAME]                 dns: the name asked (default: the
//                                                  node's own mesh name); nodes whose
//                                                  device is not active, answered
//                                                  NXDOMAIN for any name, ask nothing
//                [--entry-domain D --entry-token T] entry-check: the session checked
//                [--entry-maps 0]                  entry-check: each channel also holds
//                                                  the node's map stream
//                [--inflight 1]                    dns, entry-check: calls in flight
//                                                  per node
//                [--rate 0]                        dns, entry-check: calls a second from
//                                                  all nodes together, each node's sent
//                                                  on time (at most --inflight
//                                                  unanswered); 0: back to back
//                [--changes 50 --api-token T       rules: once every node holds its
//                 --rule-subject team:ID|everyone  first map, every map shows the run's
//                 --rule-resource ID]              other nodes online (the server has
//                                                  applied the connect phase's online
//                                                  transitions; with --ids) and the
//                                                  streams are quiet, commits CHANGES
//                                                  access-rule changes
//                                                  through the server's API one after
//                                                  the other: a rule giving the
//                                                  resource to the subject is created,
//                                                  then deleted, and so on; each
//                                                  change's deltas are counted until
//                                                  the streams are quiet again
//
// Prints one line of figures at the end (see the printf in main); in every
// mode the first maps, in "dns" and "entry-check" also the calls answered
// per second of the measured interval (from when every node held its first
// map, at the latest from half-way through the run) and their latency
// percentiles; in "rules" for each change the time from the API call to
// the last node's decoded delta, and their percentiles over the changes.

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/ctrl_synth_keys.h"
#include "bench/ctrl_tls_dial.h"
#include "internal/control/sim_node.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/http/dial.h"

namespace asio = boost::asio;
using namespace kestramar;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

struct config {
  std::string server, serverKey, authKey, idsFile, os, mode = "map", dnsName, entryDomain, entryToken, apiToken,
      ruleSubject, ruleResource, apiHost = "control.example.test";
  int nodes = 1000, threads = 2, reportMs = 0, seconds = 30, sources = 8, late = 0, settleMs = 3000, inflight = 1,
      changes = 50, rate = 0;
  bool tls = true, reportSame = false, entryMaps = false;
};

double secondsSince(steady::time_point t0, steady::time_point t = steady::now()) {
  return std::chrono::duration<double>(t - t0).count();
}

std::int64_t nanosSince(steady::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - t0).count();
}

struct totals {
  std::mutex mu;
  std::vector<double> firstMap;  // seconds from the start
  // Each first map's size: its JSON, and the compressed stream up to it.
  std::vector<double> firstJSON, firstWire;
  std::vector<double> lateDelays;  // seconds from a late node's map request to a peer's next map
  std::vector<double> callLatency;  // seconds, calls finished in the measured interval
  std::atomic<int> holding{0};
  std::atomic<std::uint64_t> maps{0}, keepAlives{0}, reports{0}, reportErrors{0}, failed{0}, calls{0},
      callErrors{0}, reportsMeasured{0}, inactive{0}, reportsOffered{0}, streamBytes{0},
      reportsSkipped{0}, callsOffered{0}, callsSkipped{0};
  // Nanoseconds from the start: when the last late node asked for its map
  // (0: none yet); when the measured interval began and ended.
  std::atomic<std::int64_t> lateAt{0}, measureFrom{0}, measureTo{0};
  // Rule changes: true while one is being measured; then when each delta
  // arrived (nanoseconds from the start), under mu.
  std::atomic<bool> changing{false};
  std::vector<std::int64_t> deltaArrivals;
  // Over every node: the peers its decoded map shows offline although they
  // are nodes of this run. Zero once every online transition of the connect
  // phase reached every stream: the server has caught up.
  std::atomic<std::int64_t> offlinePeers{0};
  std::string firstError, firstCallError;
  void fail(const std::string& why) {
    ++failed;
    std::lock_guard lk(mu);
    if (firstError.empty()) firstError = why;
  }
};

// One DNS query for `name`, type A, in wire format.
std::string dnsQuery(std::string_view name, std::uint16_t id) {
  std::string q;
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id & 0xff));
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  std::size_t at = 0;
  while (at < name.size()) {
    std::size_t dot = name.find('.', at);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - at));
    q.append(name.substr(at, dot - at));
    at = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// A reply is good when it is NOERROR with at least one answer.
bool dnsAnswered(const std::string& r) {
  return r.size() >= 12 && (static_cast<unsigned char>(r[3]) & 0x0f) == 0 && (r[6] != 0 || r[7] != 0);
}

// What a DNS reply says, for the report of a failed call.
std::string dnsSummary(const std::string& r) {
  if (r.size() < 12) return fmt::format("a reply of {} bytes", r.size());
  return fmt::format("rcode={} answers={}", static_cast<unsigned char>(r[3]) & 0x0f,
                     static_cast<unsigned char>(r[6]) * 256 + static_cast<unsigned char>(r[7]));
}

struct shared {
  const config& c;
  totals& t;
  steady::time_point start, stop;
  asio::ip::tcp::endpoint server;
  asio::ssl::context* tls;
  // The device ids of this run's nodes (empty when the nodes register).
  std::unordered_set<std::string> nodeIds;
};

// The peers of the map that are nodes of this run and shown offline.
std::int64_t offlineNodePeers(const shared& s, const controlproto::Netmap& m) {
  std::int64_t n = 0;
  for (const auto& p : m.peers) n += !p.online && s.nodeIds.contains(p.id) ? 1 : 0;
  return n;
}

http::Task<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One of the organisation's devices: its id and, when known, the map
// request that repeats its stored state.
struct seededDevice {
  std::string id;
  std::optional<controlproto::MapRequest> request;
};

// A report of what `req` holds: nothing the server does not know already.
std::string unchangedReport(const controlproto::MapRequest& req) {
  controlproto::Report r;
  r.discoKey = req.discoKey;
  r.endpoints = req.endpoints;
  r.homeRelay = req.homeRelay;
  return controlproto::ToJSON(r);
}

// One report and its count: answered, or failed.
http::Task<void> reportOnce(control::simNode& n, const shared& s, std::shared_ptr<int> inflight, std::string body) {
  auto r = co_await n.call("/report", body);
  --*inflight;
  if (r && r->status == 204) {
    ++s.t.reports;
    const std::int64_t at = nanosSince(s.start), from = s.t.measureFrom.load(), to = s.t.measureTo.load();
    if (from != 0 && at >= from && (to == 0 || at <= to)) ++s.t.reportsMeasured;
  } else {
    ++s.t.reportErrors;
  }
}

// Reports at a fixed rate from when every node holds its first map (the
// measured interval), so that the connections' set-up is not measured with
// them: one every --report-ms, each node at a phase of its own, sent on
// time whether or not the last one was answered (a closed loop would offer
// less the slower the answers), with at most kReportsInFlight unanswered;
// a report that would exceed that is counted as not sent.
http::Task<void> reporter(control::simNode& n, const shared& s, std::shared_ptr<bool> alive, int index,
                          std::string same) {
  constexpr int kReportsInFlight = 4;
  const auto period = std::chrono::milliseconds(s.c.reportMs);
  auto ex = co_await asio::this_coro::executor;
  while (*alive && s.t.measureFrom.load() == 0) co_await sleepFor(period);
  asio::steady_timer timer(ex);
  auto next = steady::now() + std::chrono::milliseconds(index % std::max(1, s.c.reportMs));
  auto inflight = std::make_shared<int>(0);
  int round = 0;
  while (*alive) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += period;
    if (!*alive) break;
    if (*inflight >= kReportsInFlight) {
      ++s.t.reportsSkipped;
      continue;
    }
    // Alternates between two endpoint sets, so that every report changes,
    // unless unchanged reports are asked for.
    const int port = 40000 + (s.c.reportSame ? 0 : (round++ & 1));
    std::string body = s.c.reportSame && !same.empty()
                           ? same
                           : fmt::format(R"({{"endpoints":["10.{}.{}.{}:{}"]}})", (index >> 16) & 255,
                                         (index >> 8) & 255, index & 255, port);
    ++*inflight;
    const std::int64_t at = nanosSince(s.start), to = s.t.measureTo.load();
    if (to == 0 || at <= to) ++s.t.reportsOffered;
    asio::co_spawn(ex, reportOnce(n, s, inflight, std::move(body)), asio::detached);
  }
}

// One finished call of the "dns" and "entry-check" modes: counted when it
// ended in the measured interval, its latency added to `mine`; the first
// failure kept for the report. False when the call failed.
bool countCall(const shared& s, const std::string& path, const base::Result<control::simReply>& r,
               steady::time_point t0, steady::time_point t1, std::vector<double>& mine) {
  const bool ok = r && r->status == 200 && (path != "/dns" || dnsAnswered(r->body));
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - s.start).count();
  const std::int64_t from = s.t.measureFrom.load(), to = s.t.measureTo.load();
  if (from != 0 && at >= from && (to == 0 || at <= to)) {
    if (ok) {
      ++s.t.calls;
      mine.push_back(std::chrono::duration<double>(t1 - t0).count());
    } else {
      ++s.t.callErrors;
    }
  }
  if (!ok) {
    std::lock_guard lk(s.t.mu);
    if (s.t.firstCallError.empty())
      s.t.firstCallError = !r ? r.error().message()
                              : fmt::format("{} {}", r->status,
                                            path == "/dns" && r->status == 200 ? dnsSummary(r->body)
                                                                               : r->body.substr(0, 200));
  }
  return ok;
}

// Calls of the "dns" and "entry-check" modes, back to back, until the stop.
// Latencies go to the totals in batches as they come: the run may stop
// this coroutine at any call.
http::Task<void> caller(control::simNode& n, const shared& s, std::string path, std::string body,
                        std::shared_ptr<bool> alive) {
  constexpr std::size_t kBatch = 8;
  std::vector<double> mine;
  auto hand_over = [&] {
    std::lock_guard lk(s.t.mu);
    s.t.callLatency.insert(s.t.callLatency.end(), mine.begin(), mine.end());
    mine.clear();
  };
  while (*alive && steady::now() < s.stop) {
    const auto t0 = steady::now();
    auto r = co_await n.call(path, body);
    countCall(s, path, r, t0, steady::now(), mine);
    if (mine.size() >= kBatch) hand_over();
    if (!r) break;
  }
  hand_over();
}

// What a paced caller asks, shared by its calls.
struct callSpec {
  std::string path, body;
};

// One call of a paced caller, and its count.
http::Task<void> pacedCall(control::simNode& n, const shared& s, std::shared_ptr<int> inflight,
                           std::shared_ptr<const callSpec> spec) {
  const auto t0 = steady::now();
  auto r = co_await n.call(spec->path, spec->body);
  const auto t1 = steady::now();
  --*inflight;
  std::vector<double> mine;
  countCall(s, spec->path, r, t0, t1, mine);
  if (!mine.empty()) {
    std::lock_guard lk(s.t.mu);
    s.t.callLatency.push_back(mine.front());
  }
}

// Calls at a fixed rate instead (--rate, shared by every node): each node
// one every nodes/rate seconds at a phase of its own, sent on time whether
// or not the last was answered, so that the latency is that of the rate
// offered rather than of as many calls as the server turns round; at most
// --inflight unanswered, a call past that counted as not sent.
http::Task<void> pacedCaller(control::simNode& n, const shared& s, std::shared_ptr<const callSpec> spec,
                             std::shared_ptr<bool> alive, int index) {
  const auto period = std::chrono::nanoseconds(
      static_cast<std::int64_t>(1e9 * static_cast<double>(s.c.nodes) / static_cast<double>(s.c.rate)));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = steady::now() + period * (index % s.c.nodes) / s.c.nodes;
  auto inflight = std::make_shared<int>(0);
  while (*alive && steady::now() < s.stop) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += period;
    if (!*alive) break;
    const std::int64_t at = nanosSince(s.start), from = s.t.measureFrom.load(), to = s.t.measureTo.load();
    const bool measured = from != 0 && at >= from && (to == 0 || at <= to);
    if (*inflight >= s.c.inflight) {
      if (measured) ++s.t.callsSkipped;
      continue;
    }
    if (measured) ++s.t.callsOffered;
    ++*inflight;
    asio::co_spawn(ex, pacedCall(n, s, inflight, spec), asio::detached);
  }
}

// The callers of one node: --inflight back to back, or one paced.
void startCallers(const asio::any_io_executor& ex, control::simNode& n, const shared& s, const std::string& path,
                  const std::string& body, const std::shared_ptr<bool>& alive, int index) {
  if (s.c.rate > 0) {
    asio::co_spawn(ex, pacedCaller(n, s, std::make_shared<const callSpec>(callSpec{path, body}), alive, index),
                   asio::detached);
    return;
  }
  for (int i = 0; i < s.c.inflight; ++i) asio::co_spawn(ex, caller(n, s, path, body, alive), asio::detached);
}

http::Task<void> node(const shared& s, control::simOptions o, seededDevice dev, int index, bool late) {
  const std::string& device = dev.id;
  const config& c = s.c;
  totals& t = s.t;
  auto ex = co_await asio::this_coro::executor;
  const auto source = asio::ip::make_address_v4(0x7f000001u + static_cast<unsigned>(index % std::max(1, c.sources)));
  // Not a conditional expression around the two awaits: g++ 12 frees its
  // temporaries wrongly there.
  base::Result<http::ByteStreamPtr> conn = base::Fail("not dialled");
  if (c.tls) {
    conn = co_await bench::DialTls(ex, *s.tls, s.server, source);
  } else {
    conn = co_await http::DialTcp(ex, s.server.address().to_string() + ":" + std::to_string(s.server.port()));
  }
  if (!conn) co_return t.fail("dial: " + conn.error().message());
  auto made = co_await control::simNode::connect(std::move(*conn), o);
  if (!made) co_return t.fail(made.error().message());
  control::simNode& n = **made;
  if (device.empty()) {
    auto reg = co_await n.registerWith(c.authKey, fmt::format("sim-{}", index));
    if (!reg || reg->status != 200) co_return t.fail("register: " + (reg ? reg->body : reg.error().message()));
  }
  if (c.mode == "entry-check" && !c.entryMaps) {
    // The server checks an entry node against the map it compiled for the
    // device, streamed or not: the channels only call, so that a thousand
    // channels of one large gateway map measure the checks, not the map's
    // copies.
    ++t.holding;
    auto alive = std::make_shared<bool>(true);
    const std::string body = fmt::format(R"({{"token":"{}","domain":"{}"}})", c.entryToken, c.entryDomain);
    startCallers(ex, n, s, "/entry/check", body, alive, index);
    while (steady::now() < s.stop) co_await sleepFor(100ms);
    *alive = false;
    n.close();
    co_await sleepFor(2000ms);
    co_return;
  }
  // The body is built before the await (see the dial above).
  std::string request = n.mapBody();
  if (dev.request) request = controlproto::ToJSON(*dev.request);
  // A late node's delay runs from its map request: the server sets the
  // device online as it opens the stream, so its peers' deltas may arrive
  // before the stream's answer does.
  if (late) t.lateAt = nanosSince(s.start);
  auto st = co_await n.openMap(std::move(request));
  if (!st || *st != 200) co_return t.fail("map: " + (st ? n.failedBody() : st.error().message()));
  auto alive = std::make_shared<bool>(true);
  std::string same;
  if (dev.request) same = unchangedReport(*dev.request);
  if (c.reportMs > 0) asio::co_spawn(ex, reporter(n, s, alive, index, std::move(same)), asio::detached);
  bool first = true;
  std::int64_t shown_offline = 0;
  std::uint64_t counted_bytes = 0;
  while (steady::now() < s.stop) {
    auto m = co_await n.next();
    if (!m) {
      if (steady::now() < s.stop) t.fail("stream: " + m.error().message());
      break;
    }
    t.streamBytes += n.streamBytes() - counted_bytes;
    counted_bytes = n.streamBytes();
    if (m->keepAlive) {
      ++t.keepAlives;
      continue;
    }
    ++t.maps;
    if (!s.nodeIds.empty() && n.map()) {
      const std::int64_t now_offline = offlineNodePeers(s, *n.map());
      t.offlinePeers += now_offline - shown_offline;
      shown_offline = now_offline;
    }
    if (first) {
      first = false;
      ++t.holding;
      {
        std::lock_guard lk(t.mu);
        t.firstMap.push_back(secondsSince(s.start));
        t.firstJSON.push_back(static_cast<double>(controlproto::ToJSON(*m).size()));
        t.firstWire.push_back(static_cast<double>(n.streamBytes()));
      }
      // A device that may not use the mesh is answered NXDOMAIN for every
      // name, its own too: such nodes ask nothing.
      const bool active = n.map() && n.map()->status.state == "active";
      if (c.mode == "dns" && !active) ++t.inactive;
      if ((c.mode == "dns" && active) || c.mode == "entry-check") {
        std::string path = "/dns", body;
        if (c.mode == "dns") {
          std::string name = c.dnsName;
          if (name.empty() && n.map() && !n.map()->dns.zones.empty())
            name = n.map()->self.name + "." + n.map()->dns.zones.front();
          body = dnsQuery(name, static_cast<std::uint16_t>(index));
        } else {
          path = "/entry/check";
          body = fmt::format(R"({{"token":"{}","domain":"{}"}})", c.entryToken, c.entryDomain);
        }
        startCallers(ex, n, s, path, body, alive, index);
      }
      continue;
    }
    if (t.changing.load()) {
      const std::int64_t at = nanosSince(s.start);
      std::lock_guard lk(t.mu);
      t.deltaArrivals.push_back(at);
    }
    const std::int64_t late_at = t.lateAt.load();
    if (late_at != 0) {
      const double delay = static_cast<double>(nanosSince(s.start) - late_at) / 1e9;
      if (delay < 1.0) {
        std::lock_guard lk(t.mu);
        t.lateDelays.push_back(delay);
      }
    }
  }
  *alive = false;
  n.close();
  // The reporter and callers may still hold the node: keep it until they end.
  co_await sleepFor(std::chrono::milliseconds(c.reportMs + 2000));
}

// One call of the server's API on a TLS connection of its own (HTTP/1.1,
// closed after the answer): the status and the body.
struct apiReply {
  int status = 0;
  std::string body;
};

// A body sent in chunks, joined; empty when the chunks do not parse.
std::string unchunk(std::string_view in) {
  std::string out;
  while (true) {
    const auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return {};
    const std::size_t n = std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    if (n == 0) return out;
    if (in.size() < eol + 2 + n) return {};
    out.append(in.substr(eol + 2, n));
    in.remove_prefix(std::min(in.size(), eol + 2 + n + 2));
  }
}

http::Task<base::Result<apiReply>> apiCall(asio::ssl::context& tls, asio::ip::tcp::endpoint server,
                                           std::string host, std::string method, std::string target,
                                           std::string token, std::string body) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await bench::DialTls(ex, tls, server, asio::ip::make_address_v4(0x7f000001u));
  if (!conn) co_return base::Fail("dial: " + conn.error().message());
  auto& tls_stream = static_cast<bench::tlsClientStream&>(**conn).raw();
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, target, host, token, body.size(), body);
  auto [wec, wrote] = co_await asio::async_write(tls_stream, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return base::Fail("write: " + wec.message());
  std::string in;
  char buf[16384];
  while (true) {
    auto [rec, n] = co_await tls_stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    in.append(buf, n);
    if (rec) break;  // the end of the answer (the server closes)
  }
  const auto head_end = in.find("\r\n\r\n");
  if (in.size() < 12 || head_end == std::string::npos)
    co_return base::Fail(fmt::format("an answer of {} bytes", in.size()));
  apiReply r;
  r.status = std::atoi(in.c_str() + 9);
  std::string head = in.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
  r.body = in.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) r.body = unchunk(r.body);
  co_return r;
}

// A rule change: what the call answered and when the deltas came, in
// seconds from the call.
struct changeFigures {
  bool create = false;
  std::size_t deltas = 0;
  double api = 0, first = 0, last = 0;
};

// Rule changes one after the other, each measured until the streams are
// quiet again (no delta for a second, at most 30 s): a rule giving the
// resource to the subject, created and deleted in turn.
std::vector<changeFigures> runChanges(const shared& s, const std::string& host) {
  const config& c = s.c;
  totals& t = s.t;
  std::vector<changeFigures> out;
  // The server has caught up with the connect phase: every node's map shows
  // every other node online (at most 120 s), so the first change does not
  // wait behind the online transitions still being applied.
  const auto wait_from = steady::now();
  while (!s.nodeIds.empty() && t.offlinePeers.load() > 0 && steady::now() - wait_from < 120s &&
         steady::now() < s.stop)
    std::this_thread::sleep_for(20ms);
  std::printf("caught_up_after=%.3fs offline_peers=%lld\n", secondsSince(wait_from),
              static_cast<long long>(t.offlinePeers.load()));
  std::fflush(stdout);
  // The streams are quiet: no map for two seconds, and the settling time.
  std::this_thread::sleep_for(std::chrono::milliseconds(c.settleMs));
  for (std::uint64_t seen = t.maps.load();;) {
    std::this_thread::sleep_for(2s);
    const std::uint64_t now = t.maps.load();
    if (now == seen || steady::now() >= s.stop) break;
    seen = now;
  }
  std::string subject;
  if (c.ruleSubject == "everyone") {
    subject = R"({"type":"everyone","id":""})";
  } else {
    const auto colon = c.ruleSubject.find(':');
    subject = fmt::format(R"({{"type":"{}","id":"{}"}})", c.ruleSubject.substr(0, colon),
                          c.ruleSubject.substr(colon + 1));
  }
  const std::string create = fmt::format(
      R"({{"subject":{},"resourceId":"{}","portIds":[],"path":"any","description":"load generator","approvalRequired":false}})",
      subject, c.ruleResource);
  std::string rule_id;
  asio::io_context io;
  for (int k = 0; k < c.changes && steady::now() < s.stop; ++k) {
    changeFigures f;
    f.create = rule_id.empty();
    {
      std::lock_guard lk(t.mu);
      t.deltaArrivals.clear();
    }
    t.changing = true;
    const std::int64_t t0 = nanosSince(s.start);
    std::optional<base::Result<apiReply>> reply;
    asio::co_spawn(io,
                   apiCall(*s.tls, s.server, host, f.create ? "POST" : "DELETE",
                           "/api/v1/org/access-rules" + (f.create ? std::string() : "/" + rule_id), c.apiToken,
                           f.create ? create : std::string()),
                   [&](std::exception_ptr e, base::Result<apiReply> r) {
                     if (e) r = base::Fail("the call threw");
                     reply = std::move(r);
                   });
    io.run();
    io.restart();
    const std::int64_t t1 = nanosSince(s.start);
    f.api = static_cast<double>(t1 - t0) / 1e9;
    if (!*reply || (*reply)->status != (f.create ? 201 : 204)) {
      t.changing = false;
      t.fail(fmt::format("change {}: {}", k,
                         !*reply ? reply->error().message()
                                 : fmt::format("{} {}", (*reply)->status, (*reply)->body.substr(0, 300))));
      break;
    }
    if (f.create) {
      boost::system::error_code ec;
      auto v = boost::json::parse((*reply)->body, ec);
      if (ec || !v.is_object() || !v.as_object().contains("id") || !v.as_object().at("id").is_string()) {
        t.changing = false;
        t.fail("change " + std::to_string(k) + ": no rule id in " + (*reply)->body.substr(0, 300));
        break;
      }
      rule_id = v.as_object().at("id").as_string().c_str();
    } else {
      rule_id.clear();
    }
    // Quiet: a second without a delta since the last one, or 10 s without
    // any (a change the worker takes long to apply must not leave its
    // deltas to the next one).
    while (true) {
      std::this_thread::sleep_for(20ms);
      const std::int64_t now = nanosSince(s.start);
      std::int64_t last = 0;
      {
        std::lock_guard lk(t.mu);
        for (std::int64_t a : t.deltaArrivals) last = std::max(last, a);
      }
      if ((last != 0 && now - last >= 1'000'000'000) || now - t1 >= 10'000'000'000 ||
          now - t0 >= 30'000'000'000)
        break;
    }
    t.changing = false;
    std::lock_guard lk(t.mu);
    f.deltas = t.deltaArrivals.size();
    if (f.deltas > 0) {
      const auto [lo, hi] = std::minmax_element(t.deltaArrivals.begin(), t.deltaArrivals.end());
      f.first = static_cast<double>(*lo - t0) / 1e9;
      f.last = static_cast<double>(*hi - t0) / 1e9;
    }
    std::printf("change=%d %s deltas=%zu api=%.1fms first=%.1fms last=%.1fms\n", k, f.create ? "create" : "delete",
                f.deltas, f.api * 1e3, f.first * 1e3, f.last * 1e3);
    std::fflush(stdout);
    out.push_back(f);
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Descriptors: one per node, and the process's own.
void raiseFileLimit(int nodes) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t want = static_cast<rlim_t>(nodes) + 256;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(rl.rlim_max, want);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) std::perror("setrlimit");
  }
  if (rl.rlim_cur < want)
    std::fprintf(stderr, "warning: %llu open files allowed, %d nodes need about %llu\n",
                 static_cast<unsigned long long>(rl.rlim_cur), nodes, static_cast<unsigned long long>(want));
}

// The devices of an ids file; a map request that does not parse is left
// out (the node then sends the bare request).
std::vector<seededDevice> readIds(const std::string& file) {
  std::vector<seededDevice> ids;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    seededDevice d{line.substr(0, tab), std::nullopt};
    if (tab != std::string::npos) {
      controlproto::MapRequest req;
      if (controlproto::FromJSON(std::string_view(line).substr(tab + 1), req))
        d.request = std::move(req);
      else
        std::fprintf(stderr, "warning: the map request of %s does not parse\n", d.id.c_str());
    }
    ids.push_back(std::move(d));
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  config c;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") c.server = v;
    else if (k == "--server-key") c.serverKey = v;
    else if (k == "--auth-key") c.authKey = v;
    else if (k == "--ids") c.idsFile = v;
    else if (k == "--os") c.os = v;
    else if (k == "--mode") c.mode = v;
    else if (k == "--dns-name") c.dnsName = v;
    else if (k == "--entry-domain") c.entryDomain = v;
    else if (k == "--entry-token") c.entryToken = v;
    else if (k == "--entry-maps") c.entryMaps = v == "1";
    else if (k == "--nodes") c.nodes = std::atoi(v.c_str());
    else if (k == "--threads") c.threads = std::atoi(v.c_str());
    else if (k == "--report-ms") c.reportMs = std::atoi(v.c_str());
    else if (k == "--report-same") c.reportSame = v == "1";
    else if (k == "--seconds") c.seconds = std::atoi(v.c_str());
    else if (k == "--sources") c.sources = std::atoi(v.c_str());
    else if (k == "--tls") c.tls = v == "1";
    else if (k == "--late") c.late = std::atoi(v.c_str());
    else if (k == "--settle-ms") c.settleMs = std::atoi(v.c_str());
    else if (k == "--inflight") c.inflight = std::max(1, std::atoi(v.c_str()));
    else if (k == "--rate") c.rate = std::max(0, std::atoi(v.c_str()));
    else if (k == "--changes") c.changes = std::atoi(v.c_str());
    else if (k == "--api-token") c.apiToken = v;
    else if (k == "--api-host") c.apiHost = v;
    else if (k == "--rule-subject") c.ruleSubject = v;
    else if (k == "--rule-resource") c.ruleResource = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  auto key = controlproto::MachineKey::Parse(c.serverKey);
  const auto colon = c.server.rfind(':');
  boost::system::error_code ec;
  const auto server_ip = asio::ip::make_address(c.server.substr(0, colon == std::string::npos ? 0 : colon), ec);
  if (ec || !key || (c.authKey.empty() && c.idsFile.empty()) ||
      (c.mode != "map" && c.mode != "dns" && c.mode != "entry-check" && c.mode != "rules") ||
      (c.mode == "rules" && (c.apiToken.empty() || c.ruleSubject.empty() || c.ruleResource.empty()))) {
    std::fprintf(stderr, "usage: ctrl_loadgen --server IP:PORT --server-key mkey:HEX (--auth-key TOKEN | --ids FILE) ...\n");
    return 2;
  }
  // Loopback only.
  if (!server_ip.is_loopback()) {
    std::fprintf(stderr, "ctrl_loadgen: the server must be on loopback\n");
    return 2;
  }
  std::vector<seededDevice> ids;
  if (!c.idsFile.empty()) {
    ids = readIds(c.idsFile);
    c.nodes = std::min<int>(c.nodes, static_cast<int>(ids.size()));
  }
  c.late = std::min(c.late, c.nodes);
  raiseFileLimit(c.nodes);

  base::SystemClock clock;
  asio::io_context io;
  totals t;
  auto tls = bench::NewClientTls();
  shared s{c, t, steady::now(), {}, asio::ip::tcp::endpoint(server_ip, static_cast<unsigned short>(
                                                                           std::atoi(c.server.c_str() + colon + 1))),
           tls.get(), {}};
  s.stop = s.start + std::chrono::seconds(c.seconds);
  for (int i = 0; i < c.nodes && static_cast<std::size_t>(i) < ids.size(); ++i)
    s.nodeIds.insert(ids[static_cast<std::size_t>(i)].id);
  auto spawn = [&](int i, bool late) {
    control::simOptions o{.server = *key, .os = c.os, .clock = &clock};
    seededDevice dev;
    if (!ids.empty()) {
      dev = ids[static_cast<std::size_t>(i)];
      o.machine = bench::SynthMachine(dev.id);
      o.node = policy::FixtureKey(dev.id);
    }
    asio::co_spawn(asio::make_strand(io), node(s, o, std::move(dev), i, late), asio::detached);
  };
  const int first = c.nodes - c.late;
  for (int i = 0; i < first; ++i) spawn(i, false);

  // The driver: once every node is holding (or failed), the measured
  // interval begins; late nodes come one a second after the settling time.
  std::atomic<bool> done{false};
  double all_held_at = 0;
  std::vector<changeFigures> changes;
  std::thread driver([&] {
    // At the latest half-way through the run, with the nodes holding then.
    const auto latest = s.start + (s.stop - s.start) / 2;
    while (steady::now() < latest && t.holding.load() + static_cast<int>(t.failed.load()) < first)
      std::this_thread::sleep_for(10ms);
    all_held_at = secondsSince(s.start);
    t.measureFrom = nanosSince(s.start);
    for (int i = 0; i < c.late && steady::now() < s.stop; ++i) {
      std::this_thread::sleep_for(i == 0 ? std::chrono::milliseconds(c.settleMs) : 1000ms);
      asio::post(io, [&, i] { spawn(first + i, true); });
    }
    if (c.mode == "rules") changes = runChanges(s, c.apiHost);
    while (c.mode != "rules" && !done && steady::now() < s.stop) std::this_thread::sleep_for(10ms);
    t.measureTo = nanosSince(s.start);
    // Streams wait for their next message (a keep-alive comes every 50 s):
    // the run ends here, with every node still connected.
    io.stop();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < c.threads; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& th : threads) th.join();
  done = true;
  driver.join();

  std::lock_guard lk(t.mu);
  const double measured = static_cast<double>(t.measureTo.load() - t.measureFrom.load()) / 1e9;
  std::printf("nodes=%d first_maps=%zu failed=%llu all_held_at=%.3fs first_map_p50=%.3fs p99=%.3fs max=%.3fs "
              "maps=%llu keep_alives=%llu reports=%llu report_errors=%llu\n",
              c.nodes, t.firstMap.size(), static_cast<unsigned long long>(t.failed.load()), all_held_at,
              percentile(t.firstMap, 0.5), percentile(t.firstMap, 0.99), percentile(t.firstMap, 1.0),
              static_cast<unsigned long long>(t.maps.load()), static_cast<unsigned long long>(t.keepAlives.load()),
              static_cast<unsigned long long>(t.reports.load()),
              static_cast<unsigned long long>(t.reportErrors.load()));
  std::printf("first_map_json_p50=%.0fB max=%.0fB first_map_wire_p50=%.0fB max=%.0fB stream_wire_per_node=%.0fB\n",
              percentile(t.firstJSON, 0.5), percentile(t.firstJSON, 1.0), percentile(t.firstWire, 0.5),
              percentile(t.firstWire, 1.0),
              static_cast<double>(t.streamBytes.load()) / std::max<double>(1, static_cast<double>(c.nodes)));
  if (c.reportMs > 0)
    std::printf("reports_in_interval=%llu measured=%.2fs report_rate=%.0f/s offered=%.0f/s not_sent=%llu\n",
                static_cast<unsigned long long>(t.reportsMeasured.load()), measured,
                measured > 0 ? static_cast<double>(t.reportsMeasured.load()) / measured : 0.0,
                measured > 0 ? static_cast<double>(t.reportsOffered.load()) / measured : 0.0,
                static_cast<unsigned long long>(t.reportsSkipped.load()));
  if (c.late > 0)
    std::printf("late_nodes=%d peer_deltas=%zu delay_p50=%.1fms p99=%.1fms max=%.1fms\n", c.late,
                t.lateDelays.size(), percentile(t.lateDelays, 0.5) * 1e3, percentile(t.lateDelays, 0.99) * 1e3,
                percentile(t.lateDelays, 1.0) * 1e3);
  if (c.mode == "rules") {
    std::vector<double> last, api, deltas;
    for (const auto& f : changes) {
      if (f.deltas == 0) continue;
      last.push_back(f.last);
      api.push_back(f.api);
      deltas.push_back(static_cast<double>(f.deltas));
    }
    std::printf(
        "changes=%zu with_deltas=%zu deltas_p50=%.0f min=%.0f max=%.0f last_delta_p50=%.1fms p99=%.1fms max=%.1fms "
        "api_p50=%.1fms p99=%.1fms\n",
        changes.size(), last.size(), percentile(deltas, 0.5), percentile(deltas, 0), percentile(deltas, 1.0),
        percentile(last, 0.5) * 1e3, percentile(last, 0.99) * 1e3, percentile(last, 1.0) * 1e3,
        percentile(api, 0.5) * 1e3, percentile(api, 0.99) * 1e3);
  }
  if (c.mode != "map" && c.mode != "rules")
    std::printf(
        "holding_at_end=%d mode=%s inactive_not_asking=%llu calls=%llu errors=%llu measured=%.2fs "
        "rate=%.0f/s "
        "latency_p50=%.2fms p99=%.2fms\n",
        t.holding.load(), c.mode.c_str(), static_cast<unsigned long long>(t.inactive.load()),
        static_cast<unsigned long long>(t.calls.load()), static_cast<unsigned long long>(t.callErrors.load()),
        measured, measured > 0 ? static_cast<double>(t.calls.load()) / measured : 0.0,
        percentile(t.callLatency, 0.5) * 1e3, percentile(t.callLatency, 0.99) * 1e3);
  if (c.mode != "map" && c.mode != "rules" && c.rate > 0)
    std::printf("paced rate asked=%d/s offered=%.0f/s not_sent=%llu\n", c.rate,
                measured > 0 ? static_cast<double>(t.callsOffered.load()) / measured : 0.0,
                static_cast<unsigned long long>(t.callsSkipped.load()));
  if (!t.firstError.empty()) std::printf("first failure: %s\n", t.firstError.c_str());
  if (!t.firstCallError.empty()) std::printf("first failed call: %s\n", t.firstCallError.c_str());
  return 0;
}
