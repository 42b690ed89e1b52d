// Whole control channels over loopback (TLS, WebSocket, Noise IK, HTTP/2)
// against the control server's Handler behind a TLS server whose
// connections all run on one thread:
//
//   Channel/Open             channels opened, 64 at a time, each up to a first
//                            small call answered; channels_per_server_core_s
//                            divides by the server thread's CPU time
//   Channel/Response256MiB   one 256 MiB response read through a channel;
//                            server_core_MiB_s divides by the server thread's
//                            CPU time; raw_seal_MiB_s is ChaCha20-Poly1305 of
//                            65,519-byte chunks on that same thread, between
//                            the responses, and of_raw_seal the first over the
//                            second; client_core_MiB_s divides by the
//                            client's one loop thread's CPU time
//   Channel/SmallCalls/N     small calls (a 33-byte body echoed, the size of
//                            a DNS query) from N open channels, one in flight
//                            on each; calls_per_server_core_s divides by the
//                            server thread's CPU time, p99_ms is the
//                            client's view (its threads share the cores)
//   Raw/Seal                 ChaCha20-Poly1305 of 65,519-byte chunks, in the same run
//
//   ctrlchannel_bench --idle N [CALLS]
//     not a benchmark: the server's resident memory per idle channel, with
//     N channels held open by a child process (this program again, with
//     --hold), so that the clients' memory is not counted; each channel
//     makes CALLS small calls (default 1) before it goes quiet, as an
//     agent's channel has served a few by then.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/control/server.h"
#include "internal/ctrlnoise/ctrlnoise.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/http/byte_stream.h"
#include "platform/http/h2_client.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "bench/ctrl_tls_dial.h"
#include "platform/http/tls.h"
#include "platform/noise/noise.h"
#include "platform/ws/ws.h"

namespace kestramar {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr std::size_t kBig = 256u << 20;
constexpr std::size_t kBlock = 64 * 1024;

// The server thread's CPU time: every connection runs on the one thread of
// the server's loop.
std::chrono::nanoseconds ThreadCPU(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The inner routes: a small answer, and 256 MiB flushed 64 KiB at a time.
http::Handler ChannelRoutes() {
  return [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.Path() == "/big") {
      const std::string block(kBlock, 'x');
      for (std::size_t sent = 0; sent < kBig; sent += kBlock) {
        w.Write(block);
        if (!co_await w.FlushAsync()) co_return;
      }
      co_return;
    }
    if (r.Path() == "/echo") {
      auto body = co_await r.ReadBody(65535);
      if (!body) {
        http::WriteError(w, 400, "bad body");
        co_return;
      }
      w.Header().Set("Content-Type", "application/dns-message");
      w.Write(*body);
      co_return;
    }
    w.Write("ok");
    co_return;
  };
}

// The server under test, made once: a self-signed certificate, the control
// Handler behind a TLS server on 127.0.0.1, one connection thread.
struct Bed {
  Bed() {
    dir = std::filesystem::temp_directory_path() / fmt::format("km-ctrlchannel-{}", getpid());
    std::filesystem::create_directories(dir);
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/k.pem -out {0}/c.pem 2>/dev/null",
        dir.string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    auto cert = http::Certificate::LoadFiles((dir / "c.pem").string(), (dir / "k.pem").string());
    if (!cert) throw std::runtime_error(cert.error().message());
    http::TlsServerOptions t;
    t.default_certificate = *cert;
    t.alpn = {"http/1.1"};
    auto tls = http::TlsContext::NewServer(t);
    if (!tls) throw std::runtime_error(tls.error().message());
    ctrl = std::make_unique<control::Server>(rt.io(), priv, ChannelRoutes(), base::Logger(), root, clock);
    http::ServerOptions o;
    o.handler = ctrl->Handler();
    o.tls = *tls;
    outer = std::make_unique<http::Server>(rt.io(), std::move(o));
    auto ln = http::ListenTcp(rt.io(), "127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().message());
    const std::string addr = (*ln)->Addr();
    port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    outer->Serve(std::move(*ln), [](base::Status) {});
    // The clock of the server's one loop thread.
    std::promise<clockid_t> p;
    asio::post(rt.io(), [&p] {
      clockid_t id{};
      pthread_getcpuclockid(pthread_self(), &id);
      p.set_value(id);
    });
    server_cpu = p.get_future().get();
  }
  ~Bed() {
    root.Cancel();
    outer->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  http::Runtime rt{1, 1};
  base::SystemClock clock;
  base::Context root = base::Context::Background().WithCancel();
  controlproto::MachinePrivate priv = controlproto::NewMachinePrivate();
  std::unique_ptr<control::Server> ctrl;
  std::unique_ptr<http::Server> outer;
  std::uint16_t port = 0;
  clockid_t server_cpu{};
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

// The client side of one channel, up to its HTTP/2 client.
struct Dialer {
  Dialer(std::uint16_t port, controlproto::MachineKey key) : port(port), server_key(key) {
    tls.set_verify_mode(asio::ssl::verify_none);  // our own server on loopback
  }
  asio::awaitable<base::Result<std::unique_ptr<http::H2Client>>> Open(asio::any_io_executor ex) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    auto s = co_await bench::DialTls(ex, tls, tcp::endpoint(loopback, port), loopback);
    if (!s) co_return std::unexpected(s.error());
    auto ws = co_await ws::Handshake(std::move(*s), fmt::format("127.0.0.1:{}", port), "/ctrl/v1", {});
    if (!ws) co_return std::unexpected(ws.error());
    auto conn = co_await ctrlnoise::Client(base::Context::Background(), std::move(*ws),
                                           controlproto::NewMachinePrivate(), server_key,
                                           ctrlnoise::HandshakeOptions{.clock = &clock});
    if (!conn) co_return std::unexpected(conn.error());
    co_return std::make_unique<http::H2Client>(http::ByteStreamPtr(conn->release()), h2);
  }
  std::uint16_t port;
  controlproto::MachineKey server_key;
  http::ClientOptions h2;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  base::SystemClock clock;
};

// A client loop with its own threads.
struct ClientLoop {
  explicit ClientLoop(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ClientLoop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
};

// Opens a channel and makes one call on it; the client, or the failure.
asio::awaitable<base::Result<std::unique_ptr<http::H2Client>>> OpenAndCall(Dialer& d, asio::any_io_executor ex,
                                                                            int calls = 1) {
  auto c = co_await d.Open(ex);
  if (!c) co_return c;
  for (int i = 0; i < calls; ++i) {
    auto r = co_await (*c)->Request("GET", "/ok", "ctrl");
    if (!r) co_return std::unexpected(r.error());
    if (r->status != 200) co_return base::Fail(fmt::format("status {}", r->status));
    auto body = co_await r->body->ReadAll();
    if (!body) co_return std::unexpected(body.error());
  }
  co_return c;
}

void ChannelOpen(benchmark::State& state) {
  Bed& bed = TheBed();
  ClientLoop loop(3);
  Dialer dialer(bed.port, bed.ctrl->pub_for_test());
  constexpr int kBatch = 64;
  std::chrono::nanoseconds cpu{0};
  for (auto _ : state) {
    const auto cpu0 = ThreadCPU(bed.server_cpu);
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kBatch; ++i) {
      auto strand = asio::make_strand(loop.io);
      done.push_back(asio::co_spawn(
          strand,
          [&dialer, strand]() -> asio::awaitable<bool> {
            auto c = co_await OpenAndCall(dialer, strand);
            if (!c) {
              std::cerr << c.error().message() << "\n";
              co_return false;
            }
            (*c)->Close();
            co_return true;
          },
          asio::use_future));
    }
    for (auto& f : done) {
      if (!f.get()) state.SkipWithError("a channel failed");
    }
    cpu += ThreadCPU(bed.server_cpu) - cpu0;
  }
  const double channels = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<std::int64_t>(channels));
  state.counters["server_cpu_us_per_channel"] =
      std::chrono::duration<double, std::micro>(cpu).count() / channels;
  state.counters["channels_per_server_core_s"] = channels / std::chrono::duration<double>(cpu).count();
}
BENCHMARK(ChannelOpen)->Name("Channel/Open")->UseRealTime()->Unit(benchmark::kMillisecond);

// ChaCha20-Poly1305 of a control channel's largest frame, in place.
struct Sealer {
  static constexpr std::size_t kChunk = 65519;
  Sealer() {
    noise::Key k{};
    k.fill(1);
    cs.InitializeKey(k);
  }
  void SealOne() {
    auto n = cs.EncryptWithAd({}, std::span(buf.data(), kChunk), buf.data());
    benchmark::DoNotOptimize(n);
  }
  noise::CipherState cs;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunk + noise::kTagSize, 7);
};

// Seals `bytes` in 65,519-byte chunks on the server's loop thread and
// returns that thread's CPU time for it: the raw rate of the core that
// serves the channels, under the same conditions.
std::chrono::nanoseconds SealOnServerThread(Bed& bed, std::size_t bytes) {
  std::promise<std::chrono::nanoseconds> p;
  asio::post(bed.rt.io(), [&] {
    Sealer sealer;
    const auto cpu0 = ThreadCPU(bed.server_cpu);
    for (std::size_t done = 0; done < bytes; done += Sealer::kChunk) sealer.SealOne();
    p.set_value(ThreadCPU(bed.server_cpu) - cpu0);
  });
  return p.get_future().get();
}

void ChannelResponse(benchmark::State& state) {
  Bed& bed = TheBed();
  ClientLoop loop(1);
  Dialer dialer(bed.port, bed.ctrl->pub_for_test());
  // A bulk reader's windows, so that the server's rate is measured rather
  // than the round trips of 64 KiB windows.
  dialer.h2.stream_window = 8 << 20;
  dialer.h2.connection_window = 16 << 20;
  auto strand = asio::make_strand(loop.io);
  auto opened = asio::co_spawn(strand, dialer.Open(strand), asio::use_future).get();
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  std::unique_ptr<http::H2Client> client = std::move(*opened);
  // The client's one loop thread, whose speed bounds the wall rate.
  clockid_t client_clock{};
  pthread_getcpuclockid(loop.threads.front().native_handle(), &client_clock);
  std::chrono::nanoseconds cpu{0}, seal_cpu{0}, client_cpu{0};
  for (auto _ : state) {
    state.PauseTiming();
    seal_cpu += SealOnServerThread(bed, kBig);
    state.ResumeTiming();
    const auto cpu0 = ThreadCPU(bed.server_cpu);
    const auto client0 = ThreadCPU(client_clock);
    auto got = asio::co_spawn(
                   strand,
                   [&]() -> asio::awaitable<std::size_t> {
                     auto r = co_await client->Request("GET", "/big", "ctrl");
                     if (!r) co_return 0;
                     std::size_t n = 0;
                     for (;;) {
                       auto chunk = co_await r->body->Next();
                       if (!chunk || chunk->empty()) break;
                       n += chunk->size();
                     }
                     co_return n;
                   },
                   asio::use_future)
                   .get();
    cpu += ThreadCPU(bed.server_cpu) - cpu0;
    client_cpu += ThreadCPU(client_clock) - client0;
    if (got != kBig) state.SkipWithError(fmt::format("read {} bytes", got).c_str());
  }
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    client->Close();
    client.reset();
    co_return;
  }, asio::use_future).get();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
  const double served = static_cast<double>(state.iterations()) * 256.0 / std::chrono::duration<double>(cpu).count();
  const double sealed = static_cast<double>(state.iterations()) * 256.0 / std::chrono::duration<double>(seal_cpu).count();
  state.counters["server_core_MiB_s"] = served;
  state.counters["client_core_MiB_s"] =
      static_cast<double>(state.iterations()) * 256.0 / std::chrono::duration<double>(client_cpu).count();
  state.counters["raw_seal_MiB_s"] = sealed;
  state.counters["of_raw_seal"] = served / sealed;
}
BENCHMARK(ChannelResponse)->Name("Channel/Response256MiB")->UseRealTime()->Unit(benchmark::kMillisecond);

void ChannelSmallCalls(benchmark::State& state) {
  Bed& bed = TheBed();
  ClientLoop loop(2);
  Dialer dialer(bed.port, bed.ctrl->pub_for_test());
  const int channels = static_cast<int>(state.range(0));
  constexpr int kCallsPerChannel = 20;
  struct Channel {
    asio::strand<asio::io_context::executor_type> strand;
    std::unique_ptr<http::H2Client> client;
  };
  std::vector<Channel> open;
  for (int i = 0; i < channels; i += 50) {
    std::vector<std::pair<asio::strand<asio::io_context::executor_type>,
                          std::future<base::Result<std::unique_ptr<http::H2Client>>>>>
        batch;
    for (int j = i; j < std::min(channels, i + 50); ++j) {
      auto strand = asio::make_strand(loop.io);
      batch.emplace_back(strand, asio::co_spawn(strand, OpenAndCall(dialer, strand), asio::use_future));
    }
    for (auto& [strand, f] : batch) {
      auto c = f.get();
      if (!c) {
        state.SkipWithError(c.error().message().c_str());
        return;
      }
      open.push_back(Channel{strand, std::move(*c)});
    }
  }
  const std::string query(33, 'q');
  std::vector<double> latencies;
  std::mutex mu;
  std::chrono::nanoseconds cpu{0};
  for (auto _ : state) {
    const auto cpu0 = ThreadCPU(bed.server_cpu);
    std::vector<std::future<bool>> done;
    for (auto& ch : open) {
      done.push_back(asio::co_spawn(
          ch.strand,
          [&]() -> asio::awaitable<bool> {
            std::vector<double> mine;
            mine.reserve(kCallsPerChannel);
            for (int k = 0; k < kCallsPerChannel; ++k) {
              const auto t0 = std::chrono::steady_clock::now();
              auto r = co_await ch.client->Request("POST", "/echo", "ctrl", {}, query);
              if (!r || r->status != 200) co_return false;
              auto body = co_await r->body->ReadAll();
              if (!body || body->size() != query.size()) co_return false;
              mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            std::lock_guard lock(mu);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            co_return true;
          },
          asio::use_future));
    }
    for (auto& f : done) {
      if (!f.get()) state.SkipWithError("a call failed");
    }
    cpu += ThreadCPU(bed.server_cpu) - cpu0;
  }
  for (auto& ch : open) {
    asio::co_spawn(ch.strand, [&]() -> asio::awaitable<void> {
      ch.client->Close();
      ch.client.reset();
      co_return;
    }, asio::use_future).get();
  }
  const double calls = static_cast<double>(state.iterations()) * channels * kCallsPerChannel;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.counters["server_us_per_call"] = std::chrono::duration<double, std::micro>(cpu).count() / calls;
  state.counters["calls_per_server_core_s"] = calls / std::chrono::duration<double>(cpu).count();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  }
}
BENCHMARK(ChannelSmallCalls)->Name("Channel/SmallCalls")->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void RawSeal(benchmark::State& state) {
  Sealer sealer;
  for (auto _ : state) sealer.SealOne();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Sealer::kChunk));
}
BENCHMARK(RawSeal)->Name("Raw/Seal");

// Bytes the allocator has handed out and not had back.
double HeapKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024;
}

long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct IdleCost {
  double cpu_ms_per_s = 0;
  double wakeups_per_s = 0;
};

// The process's CPU time and voluntary context switches over `interval`,
// each per second of it.
IdleCost MeasureIdle(std::chrono::seconds interval) {
  auto sample = [] {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const double cpu_ms =
        (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    return std::pair{cpu_ms, static_cast<double>(ru.ru_nvcsw)};
  };
  const auto [cpu0, sw0] = sample();
  std::this_thread::sleep_for(interval);
  const auto [cpu1, sw1] = sample();
  const double secs = static_cast<double>(interval.count());
  // The sleeping thread's own two switches are not the server's.
  return IdleCost{(cpu1 - cpu0) / secs, (sw1 - sw0 - 2) / secs};
}

// The child: holds `n` channels open, each after `calls` calls, until its
// standard input ends.
int Hold(std::uint16_t port, const std::string& key_text, int n, int calls) {
  auto key = controlproto::MachineKey::Parse(key_text);
  if (!key) {
    std::cerr << "hold: bad key\n";
    return 2;
  }
  ClientLoop loop(2);
  Dialer dialer(port, *key);
  std::vector<std::unique_ptr<http::H2Client>> held;
  std::mutex mu;
  for (int i = 0; i < n; i += 50) {
    std::vector<std::future<bool>> batch;
    for (int j = i; j < std::min(n, i + 50); ++j) {
      auto strand = asio::make_strand(loop.io);
      batch.push_back(asio::co_spawn(
          strand,
          [&, strand]() -> asio::awaitable<bool> {
            auto c = co_await OpenAndCall(dialer, strand, calls);
            if (!c) {
              std::cerr << "hold: " << c.error().message() << "\n";
              co_return false;
            }
            std::lock_guard lock(mu);
            held.push_back(std::move(*c));
            co_return true;
          },
          asio::use_future));
    }
    for (auto& f : batch) {
      if (!f.get()) return 1;
    }
  }
  std::cout << "held " << held.size() << std::endl;
  char c;
  while (std::cin.get(c)) {
  }
  std::_Exit(0);  // the server side ends the channels
}

int Idle(int n, int calls) {
  Bed& bed = TheBed();
  // One channel first, so that lazily made state (TLS tables, the first
  // session) is not counted per channel.
  {
    ClientLoop loop(1);
    Dialer d(bed.port, bed.ctrl->pub_for_test());
    auto strand = asio::make_strand(loop.io);
    auto c = asio::co_spawn(strand, OpenAndCall(d, strand), asio::use_future).get();
    if (!c) {
      std::cerr << c.error().message() << "\n";
      return 1;
    }
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
      (*c)->Close();
      c->reset();
      co_return;
    }, asio::use_future).get();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  malloc_trim(0);
  const long before = RSSKiB();
  const double heap_before = HeapKiB();
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    const std::string port = std::to_string(bed.port), key = bed.ctrl->pub_for_test().String(),
                      count = std::to_string(n), per = std::to_string(calls);
    // The executable's path as the link names it (a memory profiler that
    // runs this program answers the link with the program, not itself).
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    execl(self.c_str(), "ctrlchannel_bench", "--hold", port.c_str(), key.c_str(), count.c_str(), per.c_str(),
          nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::string out;
  char buf[256];
  while (out.find('\n') == std::string::npos) {
    const ssize_t got = read(from_child[0], buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  if (!out.starts_with("held ")) {
    std::cerr << "the child did not hold its channels: " << out << "\n";
    close(to_child[1]);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long with = RSSKiB();
  const double heap_with = HeapKiB();
  // What the idle channels cost the server in time: its CPU and its
  // threads' voluntary context switches (wake-ups) over a fixed interval.
  const IdleCost cost = MeasureIdle(std::chrono::seconds(5));
  malloc_trim(0);
  const long trimmed = RSSKiB();
  std::cout << fmt::format("{} idle channels ({} calls each): server RSS {} KiB before, {} KiB with them "
                           "({} after malloc_trim): {:.1f} KiB per channel ({:.1f} after trim); "
                           "heap in use {:.1f} KiB per channel; idle server CPU {:.2f} ms/s, "
                           "{:.0f} wake-ups/s\n",
                           n, calls, before, with, trimmed, static_cast<double>(with - before) / n,
                           static_cast<double>(trimmed - before) / n, (heap_with - heap_before) / n,
                           cost.cpu_ms_per_s, cost.wakeups_per_s);
  close(to_child[1]);
  waitpid(pid, nullptr, 0);
  // The server ends the channels as their connections drop: let it finish
  // before the process exits under them.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 0;
}

}  // namespace
}  // namespace kestramar

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--hold") {
    return kestramar::Hold(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], std::stoi(argv[4]),
                           std::stoi(argv[5]));
  }
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--idle") {
    return kestramar::Idle(std::stoi(argv[2]), argc == 4 ? std::stoi(argv[3]) : 1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
