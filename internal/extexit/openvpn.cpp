/*
 * Runs the openvpn program as a child process and opens connections through its tun interface.
 * StartOpenVPN checks its input, writes the configuration file and creates the tunnel, whose own
 * thread starts the program and restarts it with growing pauses. Dial does not talk to that
 * thread: it ties each new socket to the interface and its current IPv4 address. The run context
 * links the two sides of the lifetime, since Close cancels it to stop the process or the pause and
 * then joins the thread.
 */
#include "internal/extexit/openvpn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "internal/extexit/config.h"
#include "platform/base/asio_context.h"
#include "platform/base/encoding.h"
#include "platform/base/sleep.h"
#include "platform/http/byte_stream.h"
#include "platform/netip/sockaddr.h"
#include "platform/process/process.h"

namespace kestramar::extexit {
namespace {

using std::chrono::seconds;

// After runs that end quickly the pauses are 1, 2, 4, 8, 16, 32 and then 60 seconds each time.
constexpr seconds kFirstPause{1};
constexpr seconds kLongestPause{60};
// A run longer than this counts as a working tunnel: the pauses start over.
constexpr seconds kLongRun{60};

// Creates each leading part in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the empty
// part before a leading slash. Existing directories keep their mode, and EEXIST also covers a
// plain file of that name, which shows up as an error in a later step.
base::Status MakeDirs(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(fmt::format("mkdir {}: {}", part, std::strerror(errno)));
    }
  }
  return base::Ok();
}

base::Status WriteConfig(const std::string& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. An existing
  // file is emptied and reused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  base::Status st = base::Ok();
  // The mode given to open applies only to a file it creates, so one left from an earlier start
  // could have wider access. If this fails, st stops the loop below and no text is written.
  if (::fchmod(fd, 0600) != 0) st = base::Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  for (std::size_t off = 0; st && off < text.size();) {
    // A write may take only part of the text, so off advances by what was accepted and the next
    // round sends the rest. An interrupted call is repeated from the same place.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = base::Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
    else off += static_cast<std::size_t>(n);
  }
  // The descriptor is closed on every path, but a close error is reported only when nothing failed
  // before it.
  if (::close(fd) != 0 && st) st = base::Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return st;
}

// An interface name: what the kernel takes, and a plain file name.
bool ValidDevName(const std::string& dev) {
  // Linux limits interface names to 15 characters plus the terminating zero.
  if (dev.empty() || dev.size() > 15 || dev == "." || dev == "..") return false;
  for (char c : dev) {
    // The slash matters twice, as the name also becomes part of the configuration file's path. The
    // cast is needed because isspace is undefined for negative values, which a plain char can
    // hold.
    if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) || c == '\0') return false;
  }
  return true;
}

class openVPNTunnel final : public Tunnel {
 public:
  // Without a clock the tunnel makes its own; own_clock_ is declared before clock_ so that it
  // exists when the reference is bound. A clock passed in must outlive the tunnel. The thread
  // starts in the body, once the members it uses are initialised.
  openVPNTunnel(std::string dev, process::Command cmd, LogFunc logf, const base::Clock* clock)
      : dev_(std::move(dev)),
        own_clock_(clock ? nullptr : std::make_unique<base::SystemClock>()),
        clock_(clock ? *clock : *own_clock_),
        run_(base::Context::Background().WithCancel()) {
    loop_ = std::thread([this, cmd = std::move(cmd), logf = std::move(logf)] { run(cmd, logf, clock_); });
  }
  // Destroying a std::thread that is still joinable ends the program, so the loop has to be joined
  // here at the latest.
  ~openVPNTunnel() override { Close(); }

  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network,
                                              netip::AddrPort destination) override {
    if (!destination.addr().Is4() && !destination.addr().Is4In6()) co_return base::Fail(std::string(kNoAddressOfFamily));
    // An IPv4 address mapped into IPv6 becomes plain IPv4, to match the IPv4 source the socket is
    // bound to.
    const netip::AddrPort to(destination.addr().Unmap(), destination.port());
    // Looked up for each dial because a restarted openvpn may have been given another address.
    auto local = this->local();
    if (!local) co_return base::Fail(local.error());
    http::SocketHook to_device = bindToDevice(dev_);
    // Captures the device hook and the address by value, so it does not depend on this frame's
    // variables.
    http::SocketHook hook = [to_device, from = *local](int fd) -> base::Status {
      KM_TRY(to_device(fd));
      sockaddr_storage ss{};
      // Port 0 leaves the choice of the source port to the kernel.
      const socklen_t len = netip::ToSockaddr(netip::AddrPort(from, 0), ss);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        return base::Fail(fmt::format("bind {}: {}", from.ToString(), std::strerror(errno)));
      }
      return base::Ok();
    };
    auto ex = co_await boost::asio::this_coro::executor;
    if (network == "tcp") {
      auto s = co_await base::WithContext(ctx, http::DialTcp(ex, to.ToString(), hook));
      if (!s) co_return base::Fail(s.error());
      co_return packet::Conn::Stream(std::move(*s));
    }
    if (network == "udp") {
      auto d = co_await packet::DialUdp(ex, to.ToString(), hook);
      if (!d) co_return base::Fail(d.error());
      co_return packet::Conn::Datagram(std::move(*d));
    }
    // Names are matched exactly, so "tcp4" or "udp4" ends here as well.
    co_return base::Fail(fmt::format("unsupported network {}", base::Quote(network)));
  }

  // The interface's IPv4 address, asked of the system at every call.
  base::Result<netip::Addr> local() const { return tunnelLocal(dev_); }

  // Ends the run context (a running process is ended, a pause cut short)
  // and waits for the loop.
  void Close() override {
    // Cancelling comes first, or the join would wait on a loop that has no reason to end. The lock
    // lets several callers close at once: one joins, and the others wait and then find nothing to
    // join. The log function runs on the loop's thread, so it must not call Close, which would
    // make the thread join itself.
    run_.Cancel();
    std::lock_guard lock(close_mu_);
    if (loop_.joinable()) loop_.join();
  }

 private:
  // The restart loop, on its own thread.
  void run(const process::Command& cmd, const LogFunc& logf, const base::Clock& clock) {
    std::chrono::nanoseconds pause = kFirstPause;
    while (!run_.Done()) {
      const base::TimePoint started = clock.Now();
      // A new tail for each run keeps the output of earlier runs out of the log line.
      process::Tail output(kOutputTail);
      const process::Ended ended = process::Run(run_, clock, cmd, output);
      // An exit caused by Close is not logged and not followed by a pause.
      if (run_.Done()) break;
      if (logf) logf(fmt::format("external exit {}: openvpn exited: {}: {}", dev_, ended.how, output.Text()));
      // The next pause doubles the one actually used. After quick exits had brought it to 32
      // seconds, a run of 61 seconds is followed by 1 second, and a quick exit after that by 2.
      const std::chrono::nanoseconds wait = clock.Now() - started > kLongRun ? kFirstPause : pause;
      if (!base::SleepFor(run_, clock, wait)) break;
      pause = std::min<std::chrono::nanoseconds>(2 * wait, kLongestPause);
    }
  }

  const std::string dev_;
  std::unique_ptr<base::SystemClock> own_clock_;
  const base::Clock& clock_;
  base::Context run_;
  std::mutex close_mu_;
  std::thread loop_;
};

}  // namespace

// The routing options keep the server from changing the gateway's own routes and DNS; traffic
// reaches the tunnel because Dial binds to the device. A pull-filter text matches by prefix, so
// "route" also drops pushed options such as "route-gateway". The device type is spelled out
// because the interface name need not start with "tun".
std::vector<std::string> openVPNArgs(const std::string& config_path, const std::string& dev) {
  return {"--config",      config_path, "--dev",        dev,     "--dev-type",    "tun",
          "--route-noexec", "--script-security", "1",  "--pull-filter", "ignore", "redirect-gateway",
          "--pull-filter", "ignore",    "route",        "--pull-filter", "ignore", "dhcp-option",
          "--pull-filter", "ignore",    "block-outside-dns", "--persist-tun", "--verb", "2"};
}

// Success means that the program was found, the file written and the loop started, not that the
// tunnel is up. Later failures of openvpn appear only in the log, and until the interface has an
// address Dial cannot use it.
base::Result<std::unique_ptr<Tunnel>> StartOpenVPN(std::string_view config, const std::string& dir,
                                                   const std::string& dev, LogFunc logf, OpenVPNEnv env) {
  KM_TRY(CheckOpenVPN(config));
  // Checked before the name goes into the file path and the arguments.
  if (!ValidDevName(dev)) return base::Fail(fmt::format("invalid interface name {}", base::Quote(dev)));
  std::string search = env.search_path;
  // An empty search path means the process's PATH; an unset PATH is treated as empty, since a
  // string cannot be built from null.
  if (search.empty()) {
    const char* path = std::getenv("PATH");
    search = path ? path : "";
  }
  auto program = process::LookPath("openvpn", search);
  if (!program) return base::Fail("openvpn is not installed on the gateway");
  KM_TRY(MakeDirs(dir));
  // The program runs in the directory: the file's path must not depend on
  // where we run.
  char* real = ::realpath(dir.c_str(), nullptr);
  // The directory must exist by now, as realpath fails on a missing one; that is also where an
  // empty dir is caught.
  if (real == nullptr) return base::Fail(fmt::format("realpath {}: {}", dir, std::strerror(errno)));
  // With a null second argument realpath allocates the result, so it is copied first and then
  // freed.
  const std::string abs_dir = real;
  std::free(real);
  const std::string conf = abs_dir + "/" + dev + ".conf";
  KM_TRY(WriteConfig(conf, config));
  return std::unique_ptr<Tunnel>(std::make_unique<openVPNTunnel>(
      dev, process::Command{*program, openVPNArgs(conf, dev), abs_dir}, std::move(logf), env.clock));
}

}  // namespace kestramar::extexit
