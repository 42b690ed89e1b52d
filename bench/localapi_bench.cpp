// The local API over its Unix-domain socket, on one keep-alive connection:
// GET "status" of an agent with 100 peers beside the same HTTP server
// answering the same bytes from a constant handler; and bytes through the
// dial upgrade to a loopback sink beside a direct loopback TCP copy, with
// the process's CPU time per GiB. Run it pinned to one core:
//
//   taskset -c 11 build/rel/bench/localapi_bench

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "bench/agent_peers.h"
#include "internal/agent/local.h"
#include "internal/agent/testing.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"
#include "platform/http/listener.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;

// A path in the run's scratch directory, which goes when the program ends.
std::string TempPath(const std::string& name) {
  // The static is made on the first call and destroyed at normal program exit, so the directory
  // lives as long as the benchmarks that put sockets in it. The process id in its name keeps two
  // runs at the same time apart.
  struct Scratch {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("km-localapi-bench-" + std::to_string(::getpid()));
    Scratch() { std::filesystem::create_directories(dir); }
    ~Scratch() {
      // The error_code overload reports a failed removal through ec instead of throwing, and an
      // exception leaving a destructor would end the program.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const Scratch scratch;
  return (scratch.dir / name).string();
}

// One loop thread, as the node daemon's API has.
struct Loop {
  // The order of these members matters: the thread starts as soon as it is constructed and uses
  // io, so io and the work guard must exist before it. Without the guard, run() would return at
  // once when nothing is queued yet.
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    // stop() makes run() return even if handlers are still pending; the join then has to finish
    // before io is destroyed.
    io.stop();
    thread.join();
  }
};

// serveLocal on a thread of its own until destroyed.
struct Serving {
  Serving(boost::asio::io_context& io, const std::string& path, http::Handler h) {
    // The listener is opened here, on the caller's thread, so that a benchmark can connect as soon
    // as the constructor returns instead of racing the new thread.
    auto l = http::ListenUnix(io, path);
    if (!l) std::abort();
    // ctx and clock are declared further down but are already initialised when the constructor
    // body runs. The thread keeps this pointer and a reference to io, so the object must stay
    // where it is and io must outlive it.
    thread = std::thread([&io, this, l = std::move(*l), h = std::move(h)]() mutable {
      (void)serveLocal(io, ctx, std::move(l), std::move(h), clock);
    });
  }
  ~Serving() {
    // Cancelling ctx is the signal for serveLocal to return, and the join waits for that. The
    // benchmarks declare their Serving after the loop it uses, so it is destroyed while the loop
    // thread still runs.
    ctx.Cancel();
    thread.join();
  }
  base::Context ctx = base::Context::Background().WithCancel();
  base::SystemClock clock;
  std::thread thread;
};

// The path must be shorter than sun_path, which is 108 bytes on Linux. Zeroing the address first
// supplies the terminating null after the copied bytes.
int ConnectUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// A stream socket may take fewer bytes than offered, so this goes on from where the last write
// stopped. It blocks while the receiver is behind, which is how Copy is held to the receiver's
// speed.
void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// One keep-alive exchange; the body's size.
std::size_t Exchange(int fd, std::string_view request, std::string& buf) {
  WriteAll(fd, request.data(), request.size());
  buf.clear();
  std::size_t head = std::string::npos, want = 0;
  char chunk[64 << 10];
  for (;;) {
    // The header end is searched for until found, then head is moved past the blank line to the
    // first byte of the body. The length's digits start 16 characters after the match, and
    // from_chars stops at the carriage return. With the blank line at 80 and a length of 500, head
    // becomes 84 and the reply is complete at 584 bytes.
    if (head == std::string::npos && (head = buf.find("\r\n\r\n")) != std::string::npos) {
      const auto at = buf.find("Content-Length: ");
      if (at == std::string::npos || at > head) std::abort();
      std::from_chars(buf.data() + at + 16, buf.data() + head, want);
      head += 4;
    }
    // This is tested before reading again: headers and body may arrive in one read, and a further
    // read on a keep-alive connection would block, since the server sends nothing until the next
    // request.
    if (head != std::string::npos && buf.size() >= head + want) return want;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// An agent whose map and engine hold 100 peers.
struct Node {
  Node() {
    Config c;
    c.StateDir = TempPath("state");
    c.Executor = loop.io.get_executor();
    c.Posture = controlproto::Posture{};
    auto made = Agent::New(std::move(c));
    if (!made) std::abort();
    a = std::move(*made);
    testing::Access::UseEngine(*a, engine);
    // The fixed seed gives the same random sequence on each run, so results can be compared.
    std::mt19937_64 rng(1);
    auto m = std::make_shared<controlproto::Netmap>();
    m->org = {"o1", "acme", "Acme"};
    m->self = bench::MakePeer(rng, 1000);
    m->status.state = "active";
    std::vector<dataplane::PeerStatus> status;
    for (int i = 0; i < 100; ++i) {
      m->peers.push_back(bench::MakePeer(rng, i));
      const auto& p = m->peers.back();
      // The identity fields come from the map's own peer, so the engine's list and the map
      // describe the same 100 peers. Half are online, and 34 (0, 3, up to 99) have a direct
      // address, so the encoder meets both filled and empty fields.
      status.push_back({.ID = p.id, .Name = p.name, .Addresses = p.addresses, .Online = i % 2 == 0,
                        .CurAddr = i % 3 == 0 ? "192.0.2.7:41641" : "", .Relay = "1", .RxBytes = i * 1000,
                        .TxBytes = i * 700});
    }
    testing::Access::SetServer(*a, "https://ctl.example.com", m);
    auto started = engine.Starter(std::make_shared<testHooks>())("privkey:" + std::string(63, '1') + "2", {});
    if (!started) std::abort();
    testing::Access::SetEngine(*a, *started);
    // A copy is kept before the list is moved into the engine; BM_StatusFresh hands it over again
    // for each request.
    peers = status;
    engine.SetStatus(std::move(status));
  }
  ~Node() { a->Close(); }
  // Members are destroyed in reverse order, so the agent and the engine go before the loop whose
  // executor the agent was given. The destructor body closes the agent first, with the loop thread
  // still running.
  Loop loop;
  testing::FakeEngine engine;
  std::vector<dataplane::PeerStatus> peers;  // what the engine hands over
  std::unique_ptr<Agent> a;
};

// The parts of the route: the snapshot, and its JSON.
void BM_StatusSnapshot(benchmark::State& state) {
  Node node;
  for (auto _ : state) benchmark::DoNotOptimize(node.a->Status());
}
BENCHMARK(BM_StatusSnapshot);

void BM_StatusEncode(benchmark::State& state) {
  Node node;
  // The snapshot is taken once, outside the loop, so that the time is the encoding alone.
  const localapi::Status st = node.a->Status();
  for (auto _ : state) benchmark::DoNotOptimize(localapi::ToJSON(st));
}
BENCHMARK(BM_StatusEncode);

// HTTP/1.1 keeps a connection open unless told otherwise, so the same bytes can be sent again and
// again on one socket.
constexpr std::string_view kStatusRequest = "GET /localapi/v1/status HTTP/1.1\r\nHost: local\r\n\r\n";

void BM_Status(benchmark::State& state) {
  Node node;
  const std::string path = TempPath("status.sock");
  Serving serving(node.loop.io, path, node.a->LocalHandler());
  const int fd = ConnectUnix(path);
  std::string buf;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = Exchange(fd, kStatusRequest, buf);
  ::close(fd);
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the server's work happens on other threads, which the benchmark
// thread's CPU time would not show.
BENCHMARK(BM_Status)->UseRealTime()->MinTime(2.0);

// The same, with the engine handing over a new list before each request
// (made outside the timing), so that every status writes its peers anew.
void BM_StatusFresh(benchmark::State& state) {
  Node node;
  const std::string path = TempPath("fresh.sock");
  Serving serving(node.loop.io, path, node.a->LocalHandler());
  const int fd = ConnectUnix(path);
  std::string buf;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    node.engine.SetStatus(node.peers);
    state.ResumeTiming();
    bytes = Exchange(fd, kStatusRequest, buf);
  }
  ::close(fd);
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusFresh)->UseRealTime()->MinTime(2.0);

// The same server and socket answering the status bytes from a constant.
void BM_StatusConstant(benchmark::State& state) {
  Node node;
  // The handler holds this string by reference, so it is declared before the Serving and outlives
  // it.
  const std::string body = localapi::ToJSON(node.a->Status()) + "\n";
  const std::string path = TempPath("constant.sock");
  Serving serving(node.loop.io, path, [&body](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
    co_return;
  });
  const int fd = ConnectUnix(path);
  std::string buf;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = Exchange(fd, kStatusRequest, buf);
  ::close(fd);
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusConstant)->UseRealTime()->MinTime(2.0);

// A loopback TCP server that reads and drops everything, one connection at
// a time.
struct Sink {
  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) std::abort();
    // Port 0 was bound, which lets the kernel choose a free one; getsockname reads back the choice
    // before the thread starts.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      std::vector<char> buf(256 << 10);
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        while (::read(c, buf.data(), buf.size()) > 0) {
        }
        ::close(c);
      }
    });
  }
  // On Linux, shutting down the listening socket wakes the thread blocked in accept4, which then
  // fails and ends the loop. The client must have closed its connection by then, or the thread
  // would still be in the inner read.
  ~Sink() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  int fd;
  std::uint16_t port;
  std::thread thread;
};

// The dial upgrade's operations: only Dial, to loopback.
class dialOps final : public localOps {
 public:
  explicit dialOps(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  localapi::Status Status() override { return {}; }
  localapi::Prefs Prefs() override { return {}; }
  base::Status SetPrefs(localapi::Prefs) override { return base::Ok(); }
  base::Task<LoginResult> Login(base::Context, localapi::LoginRequest) override { co_return LoginResult{}; }
  base::Task<base::Status> WaitLogin(base::Context) override { co_return base::Ok(); }
  base::Status Up() override { return base::Ok(); }
  base::Task<base::Status> Down() override { co_return base::Ok(); }
  base::Task<base::Status> Logout(base::Context) override { co_return base::Ok(); }
  base::Task<base::Result<localapi::PingResult>> Ping(base::Context, std::string) override { co_return base::Fail("no"); }
  base::Result<localapi::WhoIs> WhoIs(netip::Addr) override { return base::Fail("no"); }
  base::Task<base::Result<packet::Conn>> Dial(base::Context, std::string, std::string host, std::uint16_t port) override {
    auto s = co_await http::DialTcp(ex_, host + ":" + std::to_string(port));
    if (!s) co_return std::unexpected(s.error());
    co_return packet::Conn::Stream(std::move(*s));
  }
  base::Result<localapi::ExitStatus> Internet() override { return base::Fail("no"); }
  base::Result<localapi::ExitStatus> SetInternet(std::string) override { return base::Fail("no"); }
  base::Task<base::Result<apiReply>> API(base::Context, std::string) override { co_return base::Fail("no"); }
  base::Task<base::Result<localapi::DNSQueryResult>> DNSQuery(base::Context, std::string, std::string) override {
    co_return base::Fail("no");
  }
  std::uint32_t OwnUID() const override { return static_cast<std::uint32_t>(::geteuid()); }
  const base::Clock& Clock() const override { return clock_; }

 private:
  boost::asio::any_io_executor ex_;
  base::SystemClock clock_;
};

// User plus system time of the whole process, all threads included, so a copy is charged for the
// client, the relay and the sink together.
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr std::size_t kChunk = 256 << 10;

void Copy(benchmark::State& state, int fd) {
  std::vector<char> buf(kChunk, 'x');
  const double cpu0 = CPUSeconds();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    WriteAll(fd, buf.data(), buf.size());
    bytes += buf.size();
  }
  const double cpu = CPUSeconds() - cpu0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // CPU seconds divided by GiB written: 8,192 chunks of 256 KiB are 2 GiB, so 1 s of CPU time
  // gives 0.5.
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / (1 << 30));
}

void BM_DialUpgrade(benchmark::State& state) {
  Loop loop;
  Sink sink;
  const std::string path = TempPath("dial.sock");
  Serving serving(loop.io, path, localHandler(std::make_shared<dialOps>(loop.io.get_executor())));
  const int fd = ConnectUnix(path);
  const std::string head = "POST /localapi/v1/dial?network=tcp&host=127.0.0.1&port=" + std::to_string(sink.port) +
                           " HTTP/1.1\r\nHost: local\r\nConnection: Upgrade\r\nUpgrade: kestramar-dial\r\n\r\n";
  WriteAll(fd, head.data(), head.size());
  std::string reply;
  // The reply is read one byte at a time so that nothing behind the blank line is taken from the
  // upgraded stream. Copy may start only after a 101, because from then on the connection carries
  // raw bytes instead of HTTP.
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) reply += c;
  if (!reply.starts_with("HTTP/1.1 101")) std::abort();
  Copy(state, fd);
  ::close(fd);
}
BENCHMARK(BM_DialUpgrade)->UseRealTime()->MinTime(3.0);

// The baseline for BM_DialUpgrade: the same Copy into the same kind of sink, without the Unix
// socket and the relay between them.
void BM_DirectTCP(benchmark::State& state) {
  Sink sink;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(sink.port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  Copy(state, fd);
  ::close(fd);
}
BENCHMARK(BM_DirectTCP)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace kestramar::agent

BENCHMARK_MAIN();
