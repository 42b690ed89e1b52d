#include "platform/http/runtime.h"
#include "platform/base/cpus.h"
#include "platform/http/tls_internal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

namespace kestramar::http {

// An io_context whose services can be shut down ahead of its destruction.
// Objects of one context may be held by handlers of another (a listener's
// lanes, a connection's server), so every context is shut down, dropping
// the handlers it still holds, before any is destroyed: what those
// handlers release then still finds its own context's services.
struct Runtime::Context : boost::asio::io_context {
  using io_context::io_context;
  void Shutdown() { shutdown(); }
};

struct Runtime::Guard {
  explicit Guard(boost::asio::io_context& io) : g(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> g;
};

namespace {

// At most this many socket records made ahead, over all loops.
constexpr std::size_t kMostSocketRecords = 32768;

// Makes `n` socket records in `loop`'s reactor: registers that many
// duplicates of one descriptor with it, all open at once, then closes them.
// Descriptors are handed out lowest first, so stopping at the first one
// numbered `ceiling` or above keeps every descriptor from there up free
// for the connections and files the server opens meanwhile. Gives the
// number made.
std::size_t MakeSocketRecords(boost::asio::io_context& loop, std::size_t n, std::size_t ceiling) {
  // A datagram socket: never readable nor hung up, so no registration
  // wakes the loop.
  int base = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (base < 0) return 0;
  std::vector<boost::asio::ip::udp::socket> held;
  held.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    if (static_cast<std::size_t>(fd) >= ceiling) {
      ::close(fd);
      break;
    }
    boost::system::error_code ec;
    boost::asio::ip::udp::socket s(loop);
    s.assign(boost::asio::ip::udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    held.push_back(std::move(s));
  }
  const std::size_t made = held.size();
  held.clear();
  ::close(base);
  return made;
}

}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned workers) : pool_(workers) {
  const unsigned cpus = base::UsableCpus();
  const unsigned loops = io_threads == 0 ? cpus : io_threads;
  if (io_threads == 0) io_threads = std::max(2u, cpus);
  io_threads_ = io_threads;
  io_ = std::make_unique<Context>(static_cast<int>(io_threads));
  // The shared loop's reactor too: its first socket or timer may come at
  // any time (a component's first socket, late on a busy machine), and the
  // descriptors of a runtime should not grow after it is made.
  { boost::asio::steady_timer opens_reactor(*io_); }
  guard_ = std::make_unique<Guard>(*io_);
  for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_->run(); });
  for (unsigned i = 0; i < loops; ++i) {
    // One thread each: the hint lets Asio skip what only several need.
    auto& loop = *loops_.emplace_back(std::make_unique<Context>(1));
    // Asio opens a context's reactor (three descriptors) on its first timer
    // or socket; open it now, so that the process's descriptors do not grow
    // as loops take their first connections.
    boost::asio::steady_timer opens_reactor(loop);
    loop_guards_.push_back(std::make_unique<Guard>(loop));
    // A loop without a library context of its own shares the default one.
    auto lib = internal::TlsLibrary::New();
    internal::TlsLibrary* bound = lib ? tls_libraries_.emplace_back(std::move(*lib)).get() : nullptr;
    threads_.emplace_back([&loop, bound] {
      internal::BindThreadTlsLibrary(bound);
      loop.run();
    });
  }
}

Runtime::~Runtime() {
  Stop();
  pool_.Stop();
  io_->Shutdown();
  for (auto& l : loops_) l->Shutdown();
}

std::size_t Runtime::ReserveSocketRecords() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const std::size_t limit = rl.rlim_cur == RLIM_INFINITY ? kMostSocketRecords : rl.rlim_cur;
  const std::size_t per_loop = std::min(limit, kMostSocketRecords) / std::max<std::size_t>(1, loops_.size());
  // An eighth of the limit (at least 64) stays free throughout.
  const std::size_t spare = std::max<std::size_t>(64, limit / 8);
  const std::size_t ceiling = limit > spare ? limit - spare : 0;
  std::size_t made = 0;
  for (auto& loop : loops_) made += MakeSocketRecords(*loop, per_loop, ceiling);
  return made;
}

boost::asio::io_context& Runtime::io() { return *io_; }
boost::asio::io_context& Runtime::ConnectionLoop(unsigned i) { return *loops_[i]; }

void Runtime::Stop() {
  if (guard_) guard_->g.reset();
  for (auto& g : loop_guards_) g->g.reset();
  io_->stop();
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

}  // namespace kestramar::http
