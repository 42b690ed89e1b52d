#include "internal/netguard/netguard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/testing/loopback_receiver.h"

namespace kestramar::netguard {
namespace {

using namespace std::chrono_literals;
using netip::Addr;
using Clock = std::chrono::steady_clock;

Addr A(std::string_view s) { return Addr::Parse(s).value(); }

// A listening TCP socket on a loopback address; it accepts nothing, so a
// connection that reached it stays pending and shows as readable.
class Listener {
 public:
  explicit Listener(const char* ip, int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd_); }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // A connection accepted within `wait_ms`, or -1.
  int Accept(int wait_ms = 20) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Whether any connection has arrived.
  bool Reached(int wait_ms = 100) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback HTTP/1.1 receiver whose `respond` writes each whole answer,
// or none to leave the connection open without answering.
using Receiver = http::testing::LoopbackReceiver;

// The last request whole (head, blank line, body); empty before any.
std::string LastRequest(const Receiver& r) {
  const auto all = r.Requests();
  return all.empty() ? "" : all.back().head + "\r\n\r\n" + all.back().body;
}

std::string Reply(std::string_view status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra, body);
}

// Treats 127.0.0.1 as public, as a test stand-in for a host on the internet;
// everything else goes by the real rule.
ClientOptions LoopbackOneIsPublic() {
  return {.address_check_for_tests = [](const Addr& a) { return a == A("127.0.0.1") || Public(a); }};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(Public, AddressTable) {
  struct Case {
    std::string_view addr;
    bool public_;
  };
  const Case cases[] = {
      {"10.1.2.3", false},        {"172.31.255.255", false}, {"192.168.0.1", false},    {"100.64.0.1", false},
      {"100.127.255.255", false}, {"127.0.0.1", false},      {"169.254.169.254", false}, {"0.0.0.0", false},
      {"255.255.255.255", false}, {"224.0.0.1", false},      {"::1", false},             {"fe80::1", false},
      {"fd00::1", false},         {"::ffff:10.0.0.1", false}, {"::", false},             {"ff02::1", false},
      {"fc00::1", false},         {"239.255.255.250", false}, {"::ffff:127.0.0.1", false},
      {"172.32.0.1", true},       {"100.128.0.1", true},     {"192.0.2.1", true},       {"2001:db8::1", true},
      {"100.63.255.255", true},   {"172.15.255.255", true},  {"8.8.8.8", true},         {"::ffff:8.8.8.8", true},
      {"2606:4700::1111", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Public(A(c.addr)), c.public_) << c.addr;
    EXPECT_EQ(CheckPublic(A(c.addr)).has_value(), c.public_) << c.addr;
  }
  EXPECT_FALSE(Public(Addr()));
  auto st = CheckPublic(A("10.0.0.1"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kNotPublic));
  EXPECT_EQ(st.error().message(), "the address is not public");
}

TEST(Client, RefusesLoopbackBeforeConnecting) {
  Listener target("127.0.0.1");
  Client client(5s);
  const std::string port = std::to_string(target.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/x?token=secret",
                                 "http://[::1]:" + port + "/", "http://[::ffff:127.0.0.1]:" + port + "/",
                                 "http://127.1:" + port + "/"}) {
    auto start = Clock::now();
    auto r = client.Get(base::Context::Background(), url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(r.error().Is(kNotPublic)) << url << ": " << r.error().message();
    EXPECT_LT(Seconds(Clock::now() - start), 1.0) << url;
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(target.Reached());
  auto r = client.Get(base::Context::Background(), "http://127.0.0.1:" + port + "/");
  EXPECT_EQ(r.error().message(), "GET http://127.0.0.1:" + port + ": connect 127.0.0.1:" + port +
                                     ": the address is not public");
}

TEST(Client, RefusesARedirectToLoopback) {
  Listener inner("127.0.0.2");
  const std::string inner_url = "http://127.0.0.2:" + std::to_string(inner.port()) + "/admin";
  Receiver outer({.respond = [&](const Receiver::Request&) -> std::optional<std::string> {
    return Reply("302 Found", "", "Location: " + inner_url + "\r\n");
  }});
  Client client(5s, LoopbackOneIsPublic());
  auto r = client.Get(base::Context::Background(), outer.URL());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kNotPublic)) << r.error().message();
  EXPECT_EQ(outer.Count(), 1u);
  EXPECT_FALSE(inner.Reached());
}

// A redirect at /first, a 100,000-byte body at /big, else "201 Made".
std::optional<std::string> ThreeWays(const Receiver::Request& req) {
  if (req.head.starts_with("GET /first")) return Reply("301 Moved Permanently", "", "Location: /second\r\n");
  if (req.head.starts_with("GET /big")) return Reply("200 OK", std::string(100000, 'x'));
  return Reply("201 Made", "hello", "ETag: \"v1\"\r\n");
}

TEST(Client, DeliversRequestAndResponse) {
  Receiver server({.respond = ThreeWays});
  Client client(5s, LoopbackOneIsPublic());

  Request post;
  post.method = "POST";
  post.url = server.URL("/logout");
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = "logout_token=abc";
  auto r = client.Do(base::Context::Background(), post);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->StatusText(), "201 Made");
  EXPECT_EQ(r->Header("etag"), "\"v1\"");
  EXPECT_EQ(r->body, "hello");
  std::string seen = LastRequest(server);
  EXPECT_TRUE(seen.starts_with("POST /logout HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("\r\n\r\nlogout_token=abc")) << seen;
  // Compressed encodings are offered unless the request declines them.
  EXPECT_NE(seen.find("\r\nAccept-Encoding: "), std::string::npos) << seen;
  post.accept_compressed = false;
  ASSERT_TRUE(client.Do(base::Context::Background(), post).has_value());
  EXPECT_EQ(LastRequest(server).find("\r\nAccept-Encoding: "), std::string::npos);

  auto followed = client.Get(base::Context::Background(), server.URL("/first"));
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->status, 201);
  EXPECT_EQ(followed->Header("Location"), "");  // headers of the final response only
  EXPECT_TRUE(LastRequest(server).starts_with("GET /second "));

  Request capped;
  capped.url = server.URL("/big");
  capped.max_body_bytes = 65535;
  auto big = client.Do(base::Context::Background(), capped);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->body.size(), 65535u);
  EXPECT_TRUE(big->truncated);

  for (std::string_view bad : {"ftp://127.0.0.1/", "file:///etc/passwd", "not a url"}) {
    auto f = client.Get(base::Context::Background(), bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_TRUE(f.error().message().starts_with("invalid URL")) << f.error().message();
  }
}

// An HTTP/1.1 server on 127.0.0.1 that keeps each connection open and
// answers every request on it ("ok"), counting the connections it accepted.
// Requests are answered in rounds of `round`: each waits (bounded) until
// its round is complete, so that a round's transfers all run at once.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(int round) : listener_("127.0.0.1"), round_(round) {
    thread_ = std::thread([this] { Accept(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    cv_.notify_all();
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }
  int Accepted() const { return accepted_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      int fd = listener_.Accept();
      if (fd < 0) continue;
      ++accepted_;
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string buf;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (auto end = buf.find("\r\n\r\n"); end != std::string::npos; end = buf.find("\r\n\r\n")) {
        buf.erase(0, end + 4);
        {
          std::unique_lock lock(mu_);
          const int target = (arrived_ / round_ + 1) * round_;
          ++arrived_;
          cv_.notify_all();
          cv_.wait_for(lock, 10s, [&] { return stop_ || arrived_ >= target; });
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
      }
    }
    close(fd);
  }

  Listener listener_;
  const int round_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Requests running at once each hold a connection of their own; when they
// are done, every one of those connections is kept for the next requests
// (none is closed for want of room in the pool), so a second round as
// large as the first opens no connection.
TEST(Client, KeepsTheConnectionsOfConcurrentRequests) {
  constexpr int kAtOnce = 12;
  KeepAliveServer server(kAtOnce);
  Client client(10s, LoopbackOneIsPublic());
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<base::Result<Response>>> got;
    for (int i = 0; i < kAtOnce; ++i) {
      got.push_back(std::async(std::launch::async, [&] { return client.Get(base::Context::Background(), server.Url()); }));
    }
    for (auto& f : got) {
      auto r = f.get();
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
  }
  EXPECT_EQ(server.Accepted(), kAtOnce);
}

// Runs the tasks on the event loop, on the test's thread, until all are done;
// with `one_strand`, all of them on a single strand of it.
std::vector<base::Result<Response>> OnLoop(boost::asio::io_context& io,
                                           std::vector<base::Task<base::Result<Response>>> tasks,
                                           bool one_strand = false) {
  io.restart();
  auto strand = boost::asio::make_strand(io.get_executor());
  std::vector<std::future<base::Result<Response>>> got;
  for (auto& t : tasks) {
    got.push_back(one_strand ? boost::asio::co_spawn(strand, std::move(t), boost::asio::use_future)
                             : boost::asio::co_spawn(io, std::move(t), boost::asio::use_future));
  }
  io.run();
  std::vector<base::Result<Response>> out;
  for (auto& f : got) out.push_back(f.get());
  return out;
}

base::Result<Response> OneOnLoop(boost::asio::io_context& io, const Client& c, const base::Context& ctx, Request r) {
  std::vector<base::Task<base::Result<Response>>> one;
  one.push_back(c.DoAsync(ctx, std::move(r)));
  return std::move(OnLoop(io, std::move(one)).front());
}

Request Get(std::string url, std::size_t cap = 0) {
  Request r;
  r.url = std::move(url);
  r.max_body_bytes = cap;
  return r;
}

// The event-loop path makes the same requests as Do, with the same checks,
// caps and failures, and keeps the connections of concurrent requests in
// its loop's cache.
TEST(Client, DoAsyncOnTheLoop) {
  Receiver server({.respond = ThreeWays});
  Client client(10s, LoopbackOneIsPublic());
  const auto bg = base::Context::Background();
  boost::asio::io_context io(1);

  Request post;
  post.method = "POST";
  post.url = server.URL("/logout");
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = "logout_token=abc";
  auto r = OneOnLoop(io, client, bg, post);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->StatusText(), "201 Made");
  EXPECT_EQ(r->Header("etag"), "\"v1\"");
  EXPECT_EQ(r->body, "hello");
  const std::string seen = LastRequest(server);
  EXPECT_TRUE(seen.starts_with("POST /logout HTTP/1.1\r\n")) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\nlogout_token=abc")) << seen;

  auto followed = OneOnLoop(io, client, bg, Get(server.URL("/first")));
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->status, 201);
  EXPECT_TRUE(LastRequest(server).starts_with("GET /second "));

  auto big = OneOnLoop(io, client, bg, Get(server.URL("/big"), 65535));
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->body.size(), 65535u);
  EXPECT_TRUE(big->truncated);

  Listener target("127.0.0.2");
  auto refused = OneOnLoop(io, client, bg, Get("http://127.0.0.2:" + std::to_string(target.port()) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kNotPublic)) << refused.error().message();
  EXPECT_FALSE(target.Reached());

  // Rounds of requests at once: the later ones open no connection. In the
  // last, the requests wait on one strand, whose finished transfers are
  // handed back together. A burst of 40 is more than one lane of the loop
  // takes: it spreads over two, and each keeps its connections.
  for (const int at_once : {12, 40}) {
    KeepAliveServer keep(at_once);
    for (int round = 0; round < 3; ++round) {
      std::vector<base::Task<base::Result<Response>>> tasks;
      for (int i = 0; i < at_once; ++i) tasks.push_back(client.DoAsync(bg, Get(keep.Url())));
      for (auto& got : OnLoop(io, std::move(tasks), /*one_strand=*/round == 2)) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->body, "ok");
      }
    }
    EXPECT_EQ(keep.Accepted(), at_once);
  }

  // A context cancelled while the request waits for its answer ends it at
  // once, and the loop's next request is served.
  std::promise<void> arrived;
  std::once_flag once;
  Receiver holding({.respond = [&](const Receiver::Request&) -> std::optional<std::string> {
    std::call_once(once, [&] { arrived.set_value(); });
    return std::nullopt;
  }});
  auto ctx = bg.WithCancel();
  std::thread canceller([&] {
    arrived.get_future().wait_for(30s);  // the deadline only stops a broken run
    ctx.Cancel();
  });
  const auto start = Clock::now();
  auto cancelled = OneOnLoop(io, client, ctx, Get(holding.URL()));
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error().message();
  EXPECT_LT(Seconds(Clock::now() - start), 9.0);
  auto after = OneOnLoop(io, client, bg, Get(server.URL("/again")));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->body, "hello");
}

// Sets proxy variables for the lifetime of the object.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      setenv(name, proxy.c_str(), 1);
    }
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
  }
  ~ProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  }
};

TEST(Client, IgnoresProxyEnvironment) {
  Listener proxy("127.0.0.1");
  Receiver server({.respond = [](const Receiver::Request&) -> std::optional<std::string> {
    return Reply("200 OK", "direct");
  }});
  ProxyEnvironment env("http://127.0.0.1:" + std::to_string(proxy.port()));

  Client client(5s, LoopbackOneIsPublic());
  auto r = client.Get(base::Context::Background(), server.URL());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "direct");
  EXPECT_FALSE(proxy.Reached());

  // The environment is live: a plain handle without our settings goes to the proxy.
  CURL* plain = curl_easy_init();
  std::string url = server.URL();
  curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
  curl_easy_setopt(plain, CURLOPT_TIMEOUT_MS, 300L);
  curl_easy_setopt(plain, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(plain);
  curl_easy_cleanup(plain);
  EXPECT_TRUE(proxy.Reached());
}

// The upper bounds below only show that a limit ended the request: without
// one it would wait for good (a silent server) or far longer.
TEST(Client, OverallLimitCoversSlowResponsesAndRedirects) {
  Receiver silent({.respond = [](const Receiver::Request&) -> std::optional<std::string> { return std::nullopt; }});
  Client client(1s, LoopbackOneIsPublic());
  auto start = Clock::now();
  auto r = client.Get(base::Context::Background(), silent.URL());
  double took = Seconds(Clock::now() - start);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(kNotPublic));
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 10.0);

  // Each hop is quick enough alone; together they exceed the limit.
  Receiver slow_hops({.respond = [](const Receiver::Request&) -> std::optional<std::string> {
    std::this_thread::sleep_for(400ms);
    return Reply("302 Found", "", "Location: /again\r\n");
  }});
  start = Clock::now();
  r = client.Get(base::Context::Background(), slow_hops.URL());
  took = Seconds(Clock::now() - start);
  ASSERT_FALSE(r.has_value());
  // The time limit ended it, not the count of redirects.
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_LT(took, 10.0);

  // A context cancelled while the request waits for its answer ends it.
  std::promise<void> arrived;
  std::once_flag once;
  Receiver holding({.respond = [&](const Receiver::Request&) -> std::optional<std::string> {
    std::call_once(once, [&] { arrived.set_value(); });
    return std::nullopt;
  }});
  auto ctx = base::Context::Background().WithCancel();
  Client patient(30s, LoopbackOneIsPublic());
  std::thread canceller([&] {
    arrived.get_future().wait_for(30s);  // the deadline only stops a broken run
    ctx.Cancel();
  });
  start = Clock::now();
  r = patient.Get(ctx, holding.URL());
  took = Seconds(Clock::now() - start);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().message();
  EXPECT_LT(took, 10.0);
}

TEST(Client, ConnectAttemptGivesUpAfterTenSeconds) {
  // A listener whose accept queue is full drops new connection requests, so
  // the connect never completes, like a host that does not answer.
  Listener full("127.0.0.1", 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(full.port());
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  // Backlog 0 holds one connection: once one is queued, the queue is full.
  ASSERT_TRUE(full.Reached(10000));

  Client client(60s, LoopbackOneIsPublic());
  auto start = Clock::now();
  auto r = client.Get(base::Context::Background(), "http://127.0.0.1:" + std::to_string(full.port()) + "/");
  double took = Seconds(Clock::now() - start);
  for (int fd : fillers) close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(took, 9.5) << r.error().message();
  EXPECT_LT(took, 30.0) << r.error().message();  // well before the overall 60 s
}

}  // namespace
}  // namespace kestramar::netguard
