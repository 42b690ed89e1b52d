// The entry proxy of bench/entry_proxy.sh: one route served with the given
// certificate before a loopback application, identity headers on, the
// session of the cookie "__Host-kestramar_entry=bench" answered from memory
// by a stand-in server (so cached after the first request), and the route's
// upstream dialled on loopback in place of a mesh engine. One thread.
//
//   entry_server CERT KEY DOMAIN BACKEND_PORT LISTEN...
//
// Prints "listening" once it listens; ends on SIGTERM.

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "internal/agent/entry.h"
#include "platform/base/clock.h"
#include "platform/http/dial.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"

namespace asio = boost::asio;
using namespace kestramar;

// All setup happens before io.run(), and the callbacks then run on this one thread, so they share
// the proxy and the server list without locks. clock, io and servers are captured by reference and
// must outlive the loop.
int main(int argc, char** argv) {
  // The program name, four fixed arguments and at least one LISTEN make 6; the listen addresses
  // start at argv[5].
  if (argc < 6) {
    std::fprintf(stderr, "usage: entry_server CERT KEY DOMAIN BACKEND_PORT LISTEN...\n");
    return 2;
  }
  const std::string domain = argv[3];
  const std::string target = std::string("127.0.0.1:") + argv[4];
  asio::io_context io(1);
  base::SystemClock clock;
  // A string_view need not end in a null byte, so the length is passed as the precision.
  auto logf = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };

  agent::entryEnv env;
  env.logf = logf;
  env.clock = &clock;
  env.executor = io.get_executor();
  env.checkInterval = std::chrono::seconds(60);
  // Any token is accepted and echoed back with the same user and groups; the expiry is taken from
  // the clock at each call, so each answer is good for another hour.
  env.checkSession = [&clock](base::Context, std::string token,
                              std::string) -> base::Task<base::Result<controlproto::EntrySession>> {
    controlproto::EntrySession s;
    s.token = std::move(token);
    s.user = {.id = "u1", .email = "u1@bench.test"};
    s.groups = {"ops", "dev"};
    s.assertion = "e30.eyJzdWIiOiJ1MSJ9.sig";
    s.expires = clock.Now() + std::chrono::hours(1);
    co_return s;
  };
  env.redeem = [](base::Context, std::string, std::string) -> base::Task<base::Result<controlproto::EntrySession>> {
    co_return base::Fail("no sign-in in the benchmark");
  };
  auto p = std::make_shared<agent::entryProxy>(env);
  p->server.store(std::make_shared<const std::string>("https://ctl.bench.test"));
  auto route = std::make_shared<agent::entryRoute>();
  route->dom.id = "d1";
  route->dom.fqdn = domain;
  route->dom.injectHeaders = true;
  agent::upstreamSpec up;
  up.target = target;
  up.dial = [&io, target](base::Context, std::string, std::string) -> base::Task<base::Result<http::ByteStreamPtr>> {
    co_return co_await http::DialTcp(io.get_executor(), target);
  };
  up.clock = &clock;
  up.logf = logf;
  route->proxy = agent::newReverseProxy(up);
  p->routes[domain] = route;

  auto cert = http::Certificate::LoadFiles(argv[1], argv[2]);
  if (!cert) {
    std::fprintf(stderr, "%s\n", cert.error().message().c_str());
    return 1;
  }
  http::TlsServerOptions to;
  to.default_certificate = *cert;
  to.alpn = {"h2", "http/1.1"};
  auto tls = http::TlsContext::NewServer(std::move(to));
  if (!tls) {
    std::fprintf(stderr, "%s\n", tls.error().message().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<http::Server>> servers;
  // Each address gets its own server, but all share p, so a session cached through one listener
  // also serves the others. One address that fails to open ends the program.
  for (int i = 5; i < argc; ++i) {
    http::ServerOptions so;
    so.tls = *tls;
    // Capturing the shared_ptr by value keeps the proxy alive as long as a handler exists.
    so.handler = [p](http::ResponseWriter& w, http::Request& r) { return p->ServeHTTP(w, r); };
    so.idle_timeout = std::chrono::seconds(300);
    so.error_log = logf;
    auto ln = http::ListenTcp(io, argv[i]);
    if (!ln) {
      std::fprintf(stderr, "%s\n", ln.error().message().c_str());
      return 1;
    }
    servers.push_back(std::make_unique<http::Server>(io, std::move(so)));
    servers.back()->Serve(std::move(*ln), nullptr);
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // The pending wait also keeps io.run() from running out of work. The servers are closed before
  // the loop stops.
  signals.async_wait([&](const boost::system::error_code&, int) {
    for (auto& s : servers) s->Close();
    io.stop();
  });
  std::printf("listening\n");
  // Piped stdout is normally block-buffered; without the flush, a waiting script would not see the
  // line while io.run() blocks.
  std::fflush(stdout);
  io.run();
  return 0;
}
