// The sidecar of bench/sidecar_proxy.sh: one domain served with the given
// certificate before a loopback application, identity headers on (the
// caller's node and assertion answered from memory, so cached after the
// first request), every TCP connection to the listening address handed to
// the sidecar as an intercepted one from a mesh caller. One thread.
//
//   sidecar_server CERT KEY DOMAIN BACKEND_PORT LISTEN...
//
// Prints "listening" once the certificate is installed; ends on SIGTERM.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include "internal/agent/certcache.h"
#include "internal/agent/sidecar.h"
#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"

namespace asio = boost::asio;
using namespace kestramar;

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hands every connection of `ln` to the sidecar as one from a mesh caller
// to port 443 of the site.
void acceptLoop(std::shared_ptr<http::Listener> ln, std::shared_ptr<agent::sidecar> s, netip::AddrPort dst) {
  ln->Accept([ln, s, dst](base::Result<http::Conn> c) {
    if (!c) return;
    const netip::AddrPort src(*netip::Addr::Parse("100.64.0.7"),
                              netip::AddrPort::Parse(c->remote_addr).value_or(netip::AddrPort()).port());
    auto ex = c->stream->get_executor();
    asio::co_spawn(ex, s->handle(std::move(c->stream), src, dst), asio::detached);
    acceptLoop(ln, s, dst);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: sidecar_server CERT KEY DOMAIN BACKEND_PORT LISTEN...\n");
    return 2;
  }
  const std::string certPem = readFile(argv[1]), keyPem = readFile(argv[2]), domain = argv[3];
  const auto backendPort = static_cast<std::uint16_t>(std::stoi(argv[4]));
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);  // until SIGTERM
  base::SystemClock clock;
  const auto expires = clock.Now() + std::chrono::hours(1);
  const std::string jwt = "e30." + base::Base64Encode(R"({"sub":"u1","groups":["ops","dev"]})", base::Base64::kUrlRaw) +
                          ".sig";
  int installed = 0;

  agent::sidecarDeps d;
  d.logf = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  d.clock = &clock;
  d.certPath = [](std::string_view) { return std::string(); };
  d.spawn = [&](std::string, base::Task<void> t) {
    asio::co_spawn(io, std::move(t), [&](std::exception_ptr) { ++installed; });
  };
  d.getCert = [&](base::Context, std::string) -> base::Task<base::Result<controlproto::CertResponse>> {
    co_return controlproto::CertResponse{certPem, keyPem};
  };
  d.getAssertion = [&](base::Context, std::string,
                       std::string) -> base::Task<base::Result<controlproto::AssertionResponse>> {
    co_return controlproto::AssertionResponse{jwt, expires};
  };
  d.unavailable = [](const base::Failure&) { return false; };
  d.executor = io.get_executor();
  d.whois = [](const netip::Addr&) -> base::Result<controlproto::Node> {
    controlproto::Node n;
    n.id = "n7";
    n.user = controlproto::UserRef{"u1", "u1@bench.test", "U"};
    n.teams = {"t1"};
    return n;
  };
  auto s = std::make_shared<agent::sidecar>(std::move(d));
  if (auto st = s->start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  controlproto::SidecarService svc;
  controlproto::SidecarSite site;
  site.addr = *netip::Addr::Parse("100.64.0.1");
  site.backend = *netip::Addr::Parse("127.0.0.1");
  controlproto::SidecarDomain dom;
  dom.fqdn = domain;
  dom.port = backendPort;
  dom.injectHeaders = true;
  dom.cert = agent::leafFingerprint(certPem);
  dom.srcs = {*netip::Prefix::Parse("100.64.0.0/10")};
  site.domains.push_back(dom);
  svc.sites.push_back(site);
  s->update(svc);
  while (installed == 0) io.run_one();
  if (!s->certFor(domain)) {
    std::fprintf(stderr, "the certificate did not install\n");
    return 1;
  }
  for (int i = 5; i < argc; ++i) {
    auto ln = http::ListenTcp(io, argv[i]);
    if (!ln) {
      std::fprintf(stderr, "%s\n", ln.error().message().c_str());
      return 1;
    }
    acceptLoop(std::shared_ptr<http::Listener>(std::move(*ln)), s, netip::AddrPort(site.addr, 443));
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    s->close();
    work.reset();
    io.stop();
  });
  std::printf("listening\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
