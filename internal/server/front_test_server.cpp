// A small server that runs the HTTPS front and the plain listener with no
// other component, for black-box tests of the front with real clients.
//
//   km-front-test-server --data-dir DIR [--https ADDR] [--http ADDR]
//       [--public-url URL] [--console DIR] [--fault-route] [--threads N]
//
// Logs "listening" with the bound addresses on standard error, serves until
// SIGTERM or SIGINT, then shuts both listeners down within 10 seconds and
// exits 0. A listener failure prints "error: ..." and exits 1.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "internal/server/front.h"
#include "internal/server/tls_config.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"

namespace ks = kestramar::server;
namespace http = kestramar::http;
namespace base = kestramar::base;

int main(int argc, char** argv) {
  std::string data_dir, https = "127.0.0.1:0", plain, public_url = "https://localhost", console;
  bool fault_route = false;
  unsigned threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "error: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--data-dir") data_dir = next();
    else if (a == "--https") https = next();
    else if (a == "--http") plain = next();
    else if (a == "--public-url") public_url = next();
    else if (a == "--console") console = next();
    else if (a == "--fault-route") fault_route = true;
    else if (a == "--threads") threads = static_cast<unsigned>(std::stoul(next()));
    else {
      std::fprintf(stderr, "usage: %s --data-dir DIR [--https ADDR] [--http ADDR] [--public-url URL] "
                   "[--console DIR] [--fault-route] [--threads N]\n", argv[0]);
      return 2;
    }
  }
  if (data_dir.empty()) {
    std::fprintf(stderr, "error: --data-dir is required\n");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  base::Logger log(std::make_shared<base::FdLogSink>(2), base::LogLevel::kInfo);
  http::Runtime rt(threads);
  auto url = [public_url] { return public_url; };

  ks::TlsOptions to;
  to.data_dir = data_dir;
  to.public_url = url;
  to.log = log;
  to.redirect = ks::redirectHTTPS(url);
  auto tls = ks::tlsConfig(to);
  if (!tls) {
    std::fprintf(stderr, "error: %s\n", tls.error().message().c_str());
    return 1;
  }

  ks::FrontComponents c;
  if (!console.empty()) c.console = http::DirFileSystem(console);
  if (fault_route) {
    c.api = http::Blocking([](http::ResponseWriter& w, http::Request& r) {
      if (r.Path() == "/api/v1/fault") throw std::runtime_error("deliberate fault");
      http::WriteNotFound(w);
    });
  }
  http::ServerOptions so;
  so.handler = ks::FrontHandler(log, std::move(c));
  so.tls = tls->tls;
  so.pool = &rt.pool();
  so.error_log = log.LineAdapter(base::LogLevel::kDebug);
  http::Server front(rt.io(), so);

  auto results = std::make_shared<std::promise<base::Status>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto report = [results, once](base::Status st) {
    if (!once->exchange(true)) results->set_value(std::move(st));
  };
  auto result = results->get_future();

  auto ln = http::ListenTcp(rt, https);
  if (!ln) {
    std::fprintf(stderr, "error: %s\n", ln.error().message().c_str());
    return 1;
  }
  std::string https_addr = (*ln)->Addr();
  front.Serve(std::move(*ln), report);

  std::unique_ptr<http::Server> plain_server;
  std::string http_addr;
  if (!plain.empty()) {
    http::ServerOptions po;
    po.handler = tls->plain;
    po.pool = &rt.pool();
    plain_server = std::make_unique<http::Server>(rt.io(), po);
    auto pl = http::ListenTcp(rt, plain);
    if (!pl) {
      std::fprintf(stderr, "error: %s\n", pl.error().message().c_str());
      return 1;
    }
    http_addr = (*pl)->Addr();
    plain_server->Serve(std::move(*pl), report);
  }
  log.Info("listening", {{"https", https_addr}, {"http", http_addr}, {"public_url", public_url},
                        {"threads", std::to_string(rt.IoThreads())},
                        {"connection_loops", std::to_string(rt.ConnectionLoops())}});

  // A signal, or a listener that stopped on its own.
  std::thread waiter([&signals, report] {
    int sig = 0;
    sigwait(&signals, &sig);
    report(base::Fail(base::kCanceled));
  });
  base::Status st = result.get();
  if (!st && !st.error().Is(base::kCanceled)) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    std::_Exit(1);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto a = front.Shutdown(deadline);
  auto b = plain_server ? plain_server->Shutdown(deadline) : base::Ok();
  log.Info("stopped", {{"https", a ? "ok" : a.error().message()}, {"http", b ? "ok" : b.error().message()}});
  waiter.detach();
  rt.Stop();
  std::_Exit(0);
}
