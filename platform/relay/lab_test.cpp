// The relay and STUN across network namespaces: the server in P, client A
// behind a masquerading router R, client B directly beside P, each client
// a process of its own (forked before any thread exists) so that B can be
// killed outright.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/relay/client.h"
#include "platform/relay/server.h"
#include "platform/stun/query.h"
#include "platform/stun/server.h"
#include "tests/netlab/lab.h"

namespace kestramar::relay {
namespace {

using namespace std::chrono_literals;

Key KeyOf(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

std::string Hex(const Key& k) { return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }

// A client process in namespace `ns`: reports "up", "recv SRC DATA",
// "absent KEY N" and "stun ADDR" as lines on `fd`; when `to` is set, sends
// "from-a" to it once a byte arrives on `go` (the parent writes it when
// both clients are up).
[[noreturn]] void ClientProcess(int fd, int go, const std::string& ns, Key priv, std::string relay_ip,
                                std::string pin, std::optional<Key> to, std::string stun_server) {
  netlab::InNamespace in(ns);
  if (!in.ok()) _exit(3);
  auto say = [fd](const std::string& line) {
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) < 0) _exit(4);
  };
  http::Runtime rt(2, 1);
  base::SystemClock clock;
  if (!stun_server.empty()) {
    auto got = boost::asio::co_spawn(rt.io(), stun::Query(base::Context::Background(), rt.io().get_executor(),
                                                          stun_server, clock),
                                     boost::asio::use_future)
                   .get();
    say(got ? "stun " + got->ToString() : "stun failed: " + got.error().message());
  }
  ClientOptions o;
  o.private_key = priv;
  o.node.ipv4 = relay_ip;
  o.node.port = 4443;
  o.node.cert_name = pin;
  o.clock = &clock;
  o.executor = rt.io().get_executor();
  o.on_state = [&](bool up, const std::string& cause) { say(up ? std::string("up") : "down " + cause); };
  o.on_datagram = [&](const Key& src, std::string_view d) { say("recv " + Hex(src) + " " + std::string(d)); };
  o.on_absent = [&](const Key& k, AbsentReason r) { say("absent " + Hex(k) + " " + std::to_string(static_cast<int>(r))); };
  auto c = Client::New(std::move(o));
  if (!c || !(*c)->Start(base::Context::Background())) _exit(5);
  (*c)->Connect();
  char byte = 0;
  if (to && read(go, &byte, 1) == 1) (*c)->Send(*to, "from-a");
  for (;;) pause();  // until the test kills it
}

// The lines a client process writes, gathered by a thread.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::thread reader;
  explicit Lines(int fd) {
    reader = std::thread([this, fd] {
      FILE* f = fdopen(fd, "r");
      char buf[512];
      while (f && fgets(buf, sizeof buf, f)) {
        std::lock_guard lock(mu);
        lines.emplace_back(buf, strcspn(buf, "\n"));
        cv.notify_all();
      }
      if (f) fclose(f);
    });
  }
  ~Lines() { reader.join(); }
  std::string WaitFor(const std::string& prefix) {
    std::unique_lock lock(mu);
    std::string found;
    cv.wait_for(lock, 30s, [&] {
      for (const auto& l : lines) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// Forks `child` with the write end of a pipe for its lines and the read
// end of one for the parent's word to go on.
pid_t Fork(int& read_fd, int& go_fd, const std::function<void(int, int)>& child) {
  int p[2], g[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  if (pipe2(g, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    close(g[1]);
    child(p[1], g[0]);
    _exit(0);
  }
  close(p[1]);
  close(g[0]);
  read_fd = p[0];
  go_fd = g[1];
  return pid;
}

TEST(RelayLab, DatagramsAbsenceAndStunAcrossNamespaces) {
  if (auto why = netlab::Unavailable({"nft", "openssl"}); !why.empty()) GTEST_SKIP() << why;
  auto lab = netlab::Lab::Create();
  ASSERT_TRUE(lab) << lab.error().message();
  auto& L = **lab;
  auto P = L.AddNamespace("p"), R = L.AddNamespace("r"), A = L.AddNamespace("a"), B = L.AddNamespace("b");
  ASSERT_TRUE(P && R && A && B);
  ASSERT_TRUE(L.AddVeth({*P, "pr", {"10.212.1.1/24"}}, {*R, "rp", {"10.212.1.2/24"}}));
  ASSERT_TRUE(L.AddVeth({*R, "ra", {"10.212.2.1/24"}}, {*A, "ar", {"10.212.2.2/24"}}));
  ASSERT_TRUE(L.AddVeth({*P, "pb", {"10.212.3.1/24"}}, {*B, "bp", {"10.212.3.2/24"}}));
  ASSERT_TRUE(L.Run(*A, "ip route add default via 10.212.2.1"));
  ASSERT_TRUE(L.Run(*R, fmt::format("sysctl -qw net.ipv4.ip_forward=1 && nft add table ip {0}nat && "
                                    "nft add chain ip {0}nat post '{{ type nat hook postrouting priority 100; }}' && "
                                    "nft add rule ip {0}nat post oifname {0}rp masquerade",
                                    L.prefix())));

  // The certificate and its pin, before any thread exists.
  const std::string dir = L.scratch() + "/cert";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                    "-subj /CN=relay.lab -keyout {0}/k.pem -out {0}/c.pem >/dev/null 2>&1 && "
                                    "openssl x509 -in {0}/c.pem -outform der | sha256sum | cut -c1-64 >{0}/pin",
                                    dir)
                            .c_str()),
            0);
  std::string pin;
  std::getline(std::ifstream(dir + "/pin"), pin);
  pin = "sha256-raw:" + pin;
  const Key a_priv = KeyOf(0xa1), b_priv = KeyOf(0xb1);
  const Key a_pub = PublicKeyOf(a_priv), b_pub = PublicKeyOf(b_priv);

  int a_fd = -1, b_fd = -1, a_go = -1, b_go = -1;
  const pid_t b_pid = Fork(b_fd, b_go, [&](int fd, int go) {
    ClientProcess(fd, go, *B, b_priv, "10.212.3.1", pin, std::nullopt, "");
  });
  const pid_t a_pid = Fork(a_fd, a_go, [&](int fd, int go) {
    ClientProcess(fd, go, *A, a_priv, "10.212.1.1", pin, b_pub, "10.212.1.1:3478");
  });
  ASSERT_GT(a_pid, 0);
  ASSERT_GT(b_pid, 0);
  Lines a_lines(a_fd), b_lines(b_fd);

  // The relay and STUN in P: their sockets are made on this thread while
  // it is in P; the admission stub stays on the test's own loopback.
  http::Runtime rt(2, 1);
  base::SystemClock clock;
  http::ServerOptions vo;
  vo.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("{\"Allow\":true}"); });
  http::Server verifier(rt.io(), std::move(vo));
  auto vln = http::ListenTcp(rt.io(), "127.0.0.1:0");
  ASSERT_TRUE(vln);
  const std::string url = "http://" + (*vln)->Addr() + "/admit";
  verifier.Serve(std::move(*vln), nullptr);
  ServerOptions ro;
  ro.private_key = NewPrivateKey();
  ro.verify_url = url;
  ro.clock = &clock;
  ro.executor = rt.io().get_executor();
  auto relay = Server::New(std::move(ro));
  ASSERT_TRUE(relay);
  ASSERT_TRUE((*relay)->Start(base::Context::Background()));
  auto cert = http::Certificate::LoadFiles(dir + "/c.pem", dir + "/k.pem");
  ASSERT_TRUE(cert);
  http::TlsServerOptions t;
  t.default_certificate = *cert;
  t.alpn = {"http/1.1"};
  http::ServerOptions so;
  so.tls = *http::TlsContext::NewServer(t);
  so.handler = (*relay)->UpgradeHandler();
  http::Server front(rt.io(), std::move(so));
  stun::Server stun_server(rt.io().get_executor(), clock, base::Logger(), {.address = "10.212.1.1:3478"});
  {
    netlab::InNamespace in(*P);
    ASSERT_TRUE(in.ok());
    auto ln = http::ListenTcp(rt.io(), "0.0.0.0:4443");
    ASSERT_TRUE(ln) << ln.error().message();
    front.Serve(std::move(*ln), nullptr);
    ASSERT_TRUE(stun_server.Start(base::Context::Background()));
  }

  // A's query left through the router's masquerade: it sees the router.
  EXPECT_TRUE(a_lines.WaitFor("stun").starts_with("stun 10.212.1.2:")) << a_lines.WaitFor("stun");
  EXPECT_EQ(a_lines.WaitFor("up"), "up");
  EXPECT_EQ(b_lines.WaitFor("up"), "up");
  ASSERT_EQ(write(a_go, "g", 1), 1);
  EXPECT_EQ(b_lines.WaitFor("recv"), "recv " + Hex(a_pub) + " from-a");

  kill(b_pid, SIGKILL);
  waitpid(b_pid, nullptr, 0);
  EXPECT_EQ(a_lines.WaitFor("absent"), "absent " + Hex(b_pub) + " 1");

  kill(a_pid, SIGKILL);
  waitpid(a_pid, nullptr, 0);
  close(a_go);
  close(b_go);
  front.Close();
  stun_server.Close();
  (*relay)->Close();
  verifier.Close();
}

}  // namespace
}  // namespace kestramar::relay
