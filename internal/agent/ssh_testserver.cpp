// A test-only SSH server: the agent's server behind loopback listeners
// that stand in for the engine's intercept, each handing its connections
// over with a source address chosen on the command line.
//
//   km-ssh-testserver STATE_DIR [--euid N] [--rules PREFIX=USER,USER;...]
//                     SRC_ADDR:SRC_PORT...
//
// Prints "port SRC N" for each listener, then "ready"; log lines come as
// "log: ..." on standard output. Ends when its standard input ends.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "internal/agent/ssh.h"
#include "platform/base/clock.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"

using namespace kestramar;

namespace {

std::mutex outMu;
// Called from the main thread and, through the log callback, from the thread that serves
// connections, so whole lines are written under the lock. std::endl flushes each one, as a reader
// on a pipe waits for it.
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

// Keeps empty parts: "a,,b" gives three strings and "" gives one empty one. For the last part `at`
// is npos, and substr cuts the huge count down to the end of the string.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Accepts one connection and arms itself again, until an accept fails. The listener is a plain
// pointer and must outlive the pending accept; the server is shared by each callback.
void acceptLoop(http::Listener* ln, std::shared_ptr<agent::sshServer> srv, netip::AddrPort src) {
  ln->Accept([ln, srv, src](base::Result<http::Conn> c) {
    if (!c) return;
    // Taken before the call below, which moves the stream away.
    auto ex = c->stream->get_executor();
    boost::asio::co_spawn(ex, srv->handle(std::move(c->stream), src.addr(), src.port()), boost::asio::detached);
    acceptLoop(ln, srv, src);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: km-ssh-testserver STATE_DIR [--euid N] [--rules R] SRC..." << std::endl;
    return 2;
  }
  base::SystemClock clock;
  agent::sshDeps deps;
  deps.logf = [](std::string_view line) { say("log: " + std::string(line)); };
  deps.clock = &clock;
  // Stays unset without --rules, so that a server whose rules were never set can be told from one
  // given a list.
  std::optional<std::vector<controlproto::SSHRule>> rules;
  std::vector<netip::AddrPort> srcs;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // An option without its value falls through to the address parser and is reported as a bad
    // argument.
    if (arg == "--euid" && i + 1 < argc) {
      uid_t euid = static_cast<uid_t>(std::stoul(argv[++i]));
      deps.euid = [euid] { return euid; };
    } else if (arg == "--rules" && i + 1 < argc) {
      rules.emplace();
      for (const auto& r : split(argv[++i], ';')) {
        auto eq = r.find('=');
        controlproto::SSHRule rule;
        for (const auto& p : split(r.substr(0, eq), ','))
          if (auto pr = netip::Prefix::Parse(p)) rule.srcs.push_back(*pr);
        if (eq != std::string::npos)
          for (const auto& u : split(r.substr(eq + 1), ',')) rule.users.push_back(u);
        rules->push_back(std::move(rule));
      }
    } else if (auto ap = netip::AddrPort::Parse(arg)) {
      srcs.push_back(*ap);
    } else {
      std::cerr << "bad argument " << arg << std::endl;
      return 2;
    }
  }
  auto srv = agent::newSSHServerIn(std::move(deps), argv[1]);
  // Even a failed start prints "ready" and waits for its input to end, so a caller waiting for
  // that line goes on and can read the reason.
  if (!srv) {
    say("log: ssh: " + srv.error().message());
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 1;
  }
  if (rules) (*srv)->setRules(*rules);

  boost::asio::io_context io;
  std::vector<std::unique_ptr<http::Listener>> lns;
  for (const auto& src : srcs) {
    auto ln = http::ListenTcp(io, "127.0.0.1:0");
    if (!ln) {
      std::cerr << ln.error().message() << std::endl;
      return 1;
    }
    const std::string addr = (*ln)->Addr();
    say("port " + src.ToString() + " " + addr.substr(addr.rfind(':') + 1));
    acceptLoop(ln->get(), *srv, src);
    lns.push_back(std::move(*ln));
  }
  // Keeps run() from returning when no accept or connection is pending.
  auto work = boost::asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (auto& ln : lns) ln->Close();
  work.reset();
  // Makes run() return even with connections open, so that the join below can finish.
  io.stop();
  t.join();
  ::_exit(0);  // connections still being served end with the process
}
