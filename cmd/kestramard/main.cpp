// kestramard: the node daemon. It keeps one agent over a state directory
// and serves the local API on a Unix-domain socket until SIGTERM or SIGINT.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "cmd/common/flags.h"
#include "cmd/common/signal_watch.h"
#include "cmd/kestramard/duration.h"
#include "cmd/kestramard/netwatch.h"
#include "internal/agent/agent.h"
#include "platform/base/decimal.h"
#include "platform/http/listener.h"

namespace kestramar::cmd {
namespace {

constexpr unsigned kLoopThreads = 2;

// The line and its newline go out in one fputs call, so lines logged by different threads do not
// mix.
void LogLine(std::string_view line) {
  std::fputs(fmt::format("{}\n", line).c_str(), stderr);
  std::fflush(stderr);
}

int Fail(std::string_view message) {
  LogLine(fmt::format("error: {}", message));
  return 1;
}

// Returns 2 for a bad argument or flag value found here, 1 when starting or serving fails, and 0
// after an ordinary stop. What is started in order (signals, loop threads, socket, agent, network
// watch) is taken down with the watch first and the loop last.
int Run(std::span<const std::string> args) {
  FlagSet flags("kestramard");
  std::string state_dir, socket_path, tun, port_text, docker, hostname;
  bool netstack = false, verbose = false;
  std::string wireguard_addr, wireguard_idle_text;
  flags.Text("state-dir", "DIR", &state_dir, "/var/lib/kestramar", "the node's state directory");
  flags.Text("socket", "PATH", &socket_path, "/run/kestramar/kestramard.sock", "the local API's Unix-domain socket");
  flags.Text("tun", "NAME", &tun, "kestramar0", "the TUN interface of the mesh");
  flags.Bool("netstack", &netstack, "carry the mesh in a user-space network stack, without a TUN interface");
  flags.Text("port", "N", &port_text, "0", "the UDP port of the mesh (0: any)");
  flags.Text("docker", "PATH", &docker, "", "the Docker Engine API socket whose containers are reported");
  flags.Text("hostname", "NAME", &hostname, "", "the node's name in place of the host's");
  flags.Bool("verbose", &verbose, "log more");
  flags.Text("wireguard-addr", "HOST:PORT", &wireguard_addr, "",
             "the address of the hosted WireGuard devices' listener in place of the map's port");
  flags.Text("wireguard-idle", "DURATION", &wireguard_idle_text, "15m",
             "how long a hosted WireGuard device's node runs without traffic");
  if (auto exit = flags.Parse(args)) return *exit;
  if (!flags.Args().empty()) {
    std::fputs(fmt::format("unexpected argument: {}\n{}", flags.Args()[0], flags.FlagList()).c_str(), stderr);
    return 2;
  }
  auto port = base::ParseDecimal<std::uint16_t>(port_text);
  if (!port) {
    std::fputs(fmt::format("invalid value for --port: {}\n{}", port_text, flags.FlagList()).c_str(), stderr);
    return 2;
  }

  auto wireguard_idle = ParseDuration(wireguard_idle_text);
  // ParseDuration accepts "0s", so a zero idle time has to be refused here.
  if (!wireguard_idle || *wireguard_idle <= std::chrono::nanoseconds::zero()) {
    std::fputs(fmt::format("invalid value for --wireguard-idle: {}\n{}", wireguard_idle_text, flags.FlagList()).c_str(),
               stderr);
    return 2;
  }

  // Before any thread starts: every thread inherits the blocked signals.
  auto signals = SignalWatch::Start(base::Context::Background());
  if (!signals) return Fail(signals.error().message());

  boost::asio::io_context io;
  // Without this guard io.run() would return at once, as nothing is queued yet, and the loop
  // threads would end.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kLoopThreads; ++i) threads.emplace_back([&io] { io.run(); });
  // Each return below must come after this call: destroying a std::thread that was not joined
  // terminates the process.
  auto stop_loop = [&] {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  };

  // The socket is taken before the agent is made, so a second daemon on the same path gives up
  // before it has an agent on the state directory.
  auto listener = http::ListenUnix(io, socket_path);
  if (!listener) {
    stop_loop();
    if (listener.error().Is(http::kUnixSocketInUse))
      return Fail(fmt::format("another kestramard is running on {}", socket_path));
    return Fail(listener.error().message());
  }

  agent::Config cfg;
  cfg.StateDir = state_dir;
  cfg.Netstack = netstack;
  if (!netstack) cfg.TUNName = tun;
  cfg.ListenPort = *port;
  cfg.Docker = docker;
  cfg.Hostname = hostname;
  cfg.Verbose = verbose;
  cfg.WireGuardAddr = wireguard_addr;
  cfg.WireGuardIdle = *wireguard_idle;
  cfg.Logf = LogLine;
  // The agent gets the loop's executor, so the loop has to outlive its work; the shutdown below
  // keeps that order.
  cfg.Executor = io.get_executor();
  auto a = agent::Agent::New(std::move(cfg));
  if (!a) {
    // The listener has not been handed to the agent yet, so it is dropped here, before its loop
    // stops.
    listener->reset();
    stop_loop();
    return Fail(a.error().message());
  }
  if (base::Status started = (*a)->Start(); !started) {
    (*a)->Close();
    listener->reset();
    stop_loop();
    return Fail(started.error().message());
  }
  LogLine(fmt::format("kestramard: serving the local API on {}", socket_path));

  // Changes of the host's links, addresses and routes, but for the TUN's own.
  auto watch = NetWatch::Start([&a] { (*a)->NetworkChanged(); }, netstack ? std::string() : tun);
  // Not fatal: the node goes on serving, but NetworkChanged is then not called for changes of the
  // host's network.
  if (!watch) LogLine(fmt::format("kestramard: not watching the network: {}", watch.error().message()));

  // This thread stays in the call while the API is served. Both a signal, through the context, and
  // a failure to serve lead into the same shutdown below.
  base::Status served = (*a)->ServeLocal(signals.value()->context(), std::move(*listener));
  LogLine("kestramard: stopping");
  // The watch goes first: its destructor joins its thread, so no NetworkChanged can reach an agent
  // that is closing or gone.
  if (watch) watch->reset();
  (*a)->Close();
  a->reset();
  stop_loop();
  // A serving error is reported only now, so that it does not skip the teardown.
  if (!served) return Fail(served.error().message());
  return 0;
}

}  // namespace
}  // namespace kestramar::cmd

int main(int argc, char** argv) {
  // Skips the program name; with an argc of 0 there is none, and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return kestramar::cmd::Run(args);
  } catch (const std::exception& e) {
    return kestramar::cmd::Fail(e.what());
  }
}
