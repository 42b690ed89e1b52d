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
//                [--mode map|dns|entry-check]
//                [--dns-name NAME]                 dns: the name asked (default: the
//                                                  node's own mesh name); nodes whose
//                                                  device is not active, answered
//                                                  NXDOMAIN for any name, ask nothing
//                [--entry-domain D --entry-token T] entry-check: the session checked
//                [--entry-maps 0]                  entry-check: each channel also holds
//                                                  the node's map stream
//                [--inflight 1]                    dns, entry-check: calls in flight
//                                                  per node
//
// Prints one line of figures at the end (see the printf in main); in every
// mode the first maps, in "dns" and "entry-check" also the calls answered
// per second of the measured interval (from when every node held its first
// map, at the latest from half-way through the run) and their latency
// percentiles.

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  std::string server, serverKey, authKey, idsFile, os, mode = "map", dnsName, entryDomain, entryToken;
  int nodes = 1000, threads = 2, reportMs = 0, seconds = 30, sources = 8, late = 0, settleMs = 3000, inflight = 1;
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
  std::vector<double> lateDelays;  // seconds from a late node's stream to a peer's next map
  std::vector<double> callLatency;  // seconds, calls finished in the measured interval
  std::atomic<int> holding{0};
  std::atomic<std::uint64_t> maps{0}, keepAlives{0}, reports{0}, reportErrors{0}, failed{0}, calls{0},
      callErrors{0}, reportsMeasured{0}, inactive{0}, reportsOffered{0},
      reportsSkipped{0};
  // Nanoseconds from the start: when the last late node's stream opened
  // (0: none yet); when the measured interval began and ended.
  std::atomic<std::int64_t> lateAt{0}, measureFrom{0}, measureTo{0};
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
};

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
    const auto t1 = steady::now();
    const bool ok = r && r->status == 200 && (path != "/dns" || dnsAnswered(r->body));
    const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - s.start).count();
    const std::int64_t from = s.t.measureFrom.load(), to = s.t.measureTo.load();
    if (from != 0 && at >= from && (to == 0 || at <= to)) {
      if (ok) {
        ++s.t.calls;
        mine.push_back(std::chrono::duration<double>(t1 - t0).count());
        if (mine.size() >= kBatch) hand_over();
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
    if (!r) break;
  }
  hand_over();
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
    for (int i = 0; i < c.inflight; ++i)
      asio::co_spawn(ex, caller(n, s, "/entry/check", body, alive), asio::detached);
    while (steady::now() < s.stop) co_await sleepFor(100ms);
    *alive = false;
    n.close();
    co_await sleepFor(2000ms);
    co_return;
  }
  // The body is built before the await (see the dial above).
  std::string request = n.mapBody();
  if (dev.request) request = controlproto::ToJSON(*dev.request);
  auto st = co_await n.openMap(std::move(request));
  if (!st || *st != 200) co_return t.fail("map: " + (st ? n.failedBody() : st.error().message()));
  if (late) t.lateAt = nanosSince(s.start);
  auto alive = std::make_shared<bool>(true);
  std::string same;
  if (dev.request) same = unchangedReport(*dev.request);
  if (c.reportMs > 0) asio::co_spawn(ex, reporter(n, s, alive, index, std::move(same)), asio::detached);
  bool first = true;
  while (steady::now() < s.stop) {
    auto m = co_await n.next();
    if (!m) {
      if (steady::now() < s.stop) t.fail("stream: " + m.error().message());
      break;
    }
    if (m->keepAlive) {
      ++t.keepAlives;
      continue;
    }
    ++t.maps;
    if (first) {
      first = false;
      ++t.holding;
      {
        std::lock_guard lk(t.mu);
        t.firstMap.push_back(secondsSince(s.start));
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
        for (int i = 0; i < c.inflight; ++i) asio::co_spawn(ex, caller(n, s, path, body, alive), asio::detached);
      }
      continue;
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
      (c.mode != "map" && c.mode != "dns" && c.mode != "entry-check")) {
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
           tls.get()};
  s.stop = s.start + std::chrono::seconds(c.seconds);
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
    while (!done && steady::now() < s.stop) std::this_thread::sleep_for(10ms);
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
  if (c.mode != "map")
    std::printf(
        "holding_at_end=%d mode=%s inactive_not_asking=%llu calls=%llu errors=%llu measured=%.2fs "
        "rate=%.0f/s "
        "latency_p50=%.2fms p99=%.2fms\n",
        t.holding.load(), c.mode.c_str(), static_cast<unsigned long long>(t.inactive.load()),
        static_cast<unsigned long long>(t.calls.load()), static_cast<unsigned long long>(t.callErrors.load()),
        measured, measured > 0 ? static_cast<double>(t.calls.load()) / measured : 0.0,
        percentile(t.callLatency, 0.5) * 1e3, percentile(t.callLatency, 0.99) * 1e3);
  if (!t.firstError.empty()) std::printf("first failure: %s\n", t.firstError.c_str());
  if (!t.firstCallError.empty()) std::printf("first failed call: %s\n", t.firstCallError.c_str());
  return 0;
}
