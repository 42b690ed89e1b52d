// The client against a fake Engine served by the test on a Unix socket (a
// Beast HTTP/1.1 server with Engine API bodies that counts connections and
// records request lines), and the address choice and escaping on their own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/docker/client.h"
#include "internal/docker/escape.h"
#include "internal/docker/records.h"
#include "platform/base/clock.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::docker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

// An Engine API 1.41 stand-in: exact request targets to replies, 404 for
// anything else.
class FakeEngine {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;  // read the request, never answer
    int gather = 0;     // hold the answers until this many requests for the target are in
  };

  explicit FakeEngine(std::string path) : path_(std::move(path)), acceptor_(io_) {
    acceptor_.open();
    acceptor_.bind(local::endpoint(path_));
    acceptor_.listen();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeEngine() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      std::lock_guard lock(mu_);
      for (auto* s : open_) s->close(ec);
      io_.stop();
    });
    thread_.join();
  }

  void Set(const std::string& target, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  int Accepted() const { return accepted_; }
  // Connections the client still holds open.
  int Open() const { return open_count_; }
  // Blocks until `n` requests have come in.
  bool WaitRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return targets_.size() >= n; });
  }
  // Blocks until no more than `n` connections are open.
  bool WaitOpenAtMost(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return open_count_ <= n; });
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, Serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(local::socket sock) {
    {
      std::lock_guard lock(mu_);
      ++open_count_;
      open_.push_back(&sock);
    }
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      Reply reply{404, R"({"message":"No such container"})"};
      int arrived = 0;
      {
        std::lock_guard lock(mu_);
        targets_.emplace_back(req.target());
        if (auto it = replies_.find(std::string(req.target())); it != replies_.end()) reply = it->second;
        arrived = ++arrivals_[std::string(req.target())];
        cv_.notify_all();
      }
      if (reply.hang) continue;  // wait for the next request or the client's end
      if (reply.gather > 0) {
        if (arrived % reply.gather == 0) {
          gate_.cancel();
        } else {
          co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled by the last
        }
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
      res.set(bhttp::field::content_type, "application/json");
      res.set("Api-Version", "1.41");
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
    }
    std::lock_guard lock(mu_);
    --open_count_;
    std::erase(open_, &sock);
    cv_.notify_all();
  }

  std::string path_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  local::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> arrivals_;
  asio::steady_timer gate_{io_, asio::steady_timer::time_point::max()};
  std::vector<std::string> targets_;
  std::vector<local::socket*> open_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_count_{0};
};

std::string Filter(const std::string& service) { return "/containers/json?filters=" + EscapeQuery(ServiceFilter(service)); }

// The percent-escapes of a query value undone.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class DockerTest : public ::testing::Test {
 protected:
  DockerTest() : engine_(dir_.File("engine.sock")), client_(dir_.File("engine.sock"), clock_) {}
  // The loop stops first; the client goes before the loop's context.
  ~DockerTest() override {
    work_.reset();
    io_.stop();
    loop_.join();
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  base::Result<std::vector<Container>> List() { return Run(client_.List(base::Context::Background())); }
  base::Result<netip::Addr> Lookup(std::string name, std::string network = "") {
    return Run(client_.Lookup(base::Context::Background(), std::move(name), std::move(network)));
  }

  base::testutil::TempDir dir_{"km-docker-"};
  base::SystemClock clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  FakeEngine engine_;
  Client client_;
  std::thread loop_{[this] { io_.run(); }};
};

TEST_F(DockerTest, ListReadsNamesServicesNetworksAndPortsWhateverTheKeysCase) {
  engine_.Set("/containers/json", {200, R"([
    {"Id": "1", "Names": ["/web", "/alias"], "State": "running", "Image": "x",
     "Labels": {"com.docker.compose.service": "front", "other": "y"},
     "Ports": [{"IP": "0.0.0.0", "PrivatePort": 80, "PublicPort": 8080, "Type": "tcp"},
               {"IP": "::", "PrivatePort": 80, "PublicPort": 8080, "Type": "tcp"},
               {"PrivatePort": 0, "Type": "tcp"}, {"PrivatePort": 5000, "Type": "sctp"},
               {"PrivatePort": 53, "Type": "udp"}, {"PrivatePort": 53, "Type": "tcp"}],
     "NetworkSettings": {"Networks": {"zeta": {"IPAddress": "10.0.0.26"}, "alpha": {"IPAddress": "10.0.0.1"}}}},
    {"names": ["/db"], "labels": {"com.docker.compose.service": "db"}, "ports": [{"privateport": 5432, "type": "tcp"}],
     "networksettings": {"networks": {"back": {"ipaddress": "10.0.0.9"}}}, "Mounts": [], "HostConfig": {}},
    {"Names": [], "Labels": null, "Ports": null}
  ])"});
  auto got = List();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const Container& unnamed = (*got)[0];
  const Container& db = (*got)[1];
  const Container& web = (*got)[2];
  EXPECT_EQ(unnamed.Name, "");
  EXPECT_EQ(db.Name, "db");
  EXPECT_EQ(db.Service, "db");
  EXPECT_EQ(db.Networks, std::vector<std::string>{"back"});
  EXPECT_EQ(db.Ports, (std::vector<Port>{{"tcp", 5432}}));
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Service, "front");
  EXPECT_EQ(web.Networks, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(web.Ports, (std::vector<Port>{{"tcp", 53}, {"udp", 53}, {"tcp", 80}}));
  // Only the Engine's default list: running containers.
  EXPECT_EQ(engine_.Targets(), std::vector<std::string>{"/containers/json"});
}

TEST_F(DockerTest, LookupByNameThenByComposeService) {
  engine_.Set("/containers/web/json", {200, R"({"Name": "/web", "State": {"Status": "running", "Running": true},
      "NetworkSettings": {"Networks": {"zeta": {"IPAddress": "10.0.0.26"}, "alpha": {"IPAddress": "10.0.0.1"}}}})"});
  engine_.Set("/containers/old/json", {200, R"({"State": {"Running": false},
      "NetworkSettings": {"Networks": {"n": {"IPAddress": "10.0.0.3"}}}})"});
  engine_.Set(Filter("old"), {200, R"([{"Names": ["/old-1"], "NetworkSettings": {"Networks": {"n": {"IPAddress": "10.0.0.4"}}}}])"});
  engine_.Set(Filter("app"), {200, R"([
      {"Names": ["/app-2"], "NetworkSettings": {"Networks": {"n": {"IPAddress": "10.0.0.12"}}}},
      {"Names": ["/app-1"], "NetworkSettings": {"Networks": {"n": {"IPAddress": "10.0.0.11"}}}},
      {"Names": ["/app-1"], "NetworkSettings": {"Networks": {"n": {"IPAddress": "10.0.0.99"}}}}])"});
  engine_.Set(Filter("none"), {200, "[]"});

  struct Case {
    std::string name, network, want;  // want: an address or the failure's text
  };
  const std::vector<Case> cases = {
      {"web", "", "10.0.0.1"},  // alpha before zeta
      {"web", "zeta", "10.0.0.26"},
      {"web", "gamma", "the container has no address on the network"},
      {"app", "", "10.0.0.11"},  // app-1 before app-2, the earliest of equal names
      {"old", "", "no running container with this name or compose service"},
      {"none", "", "no running container with this name or compose service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " on " + c.network);
    auto got = Lookup(c.name, c.network);
    EXPECT_EQ(got ? got->ToString() : got.error().message(), c.want);
  }
  // A stopped container found by name is not replaced by a service of that
  // name: its filter was never asked for.
  for (const auto& t : engine_.Targets()) EXPECT_NE(t, Filter("old"));
  // The filter the engine received is the exact JSON, escaped as a query value.
  const std::string prefix = "/containers/json?filters=";
  std::vector<std::string> filters;
  for (const auto& t : engine_.Targets()) {
    if (t.starts_with(prefix)) filters.push_back(t.substr(prefix.size()));
  }
  ASSERT_FALSE(filters.empty());
  EXPECT_EQ(Unescape(filters.front()), R"({"label":["com.docker.compose.service=app"],"status":["running"]})");
  EXPECT_EQ(filters.front().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
            std::string::npos);
  EXPECT_EQ(ServiceFilter("a\"b\\c"), R"({"label":["com.docker.compose.service=a\"b\\c"],"status":["running"]})");
}

TEST_F(DockerTest, NamesStayOnePathSegment) {
  for (const auto& name : {"a/b", "..", ".", "a b?#%", "x:y@z!$&'()*+,;="}) {
    auto got = Lookup(name);
    EXPECT_FALSE(got);
  }
  const std::vector<std::string> targets = engine_.Targets();
  std::vector<std::string> inspected;
  for (const auto& t : targets) {
    if (t.starts_with("/containers/") && !t.starts_with("/containers/json")) inspected.push_back(t);
  }
  EXPECT_EQ(inspected, (std::vector<std::string>{"/containers/a%2Fb/json", "/containers/%2E%2E/json",
                                                 "/containers/%2E/json", "/containers/a%20b%3F%23%25/json",
                                                 "/containers/x:y@z!$&'()*+,;=/json"}));
}

TEST_F(DockerTest, FailuresSayWhatWentWrong) {
  engine_.Set("/containers/e500/json", {500, R"({"message":"boom"})"});
  engine_.Set("/containers/bad/json", {200, "{not json"});
  engine_.Set("/containers/type/json", {200, R"({"State": {"Running": "yes"}})"});
  engine_.Set("/containers/big/json", {200, "\"" + std::string(9 << 20, 'a') + "\""});
  engine_.Set("/containers/port/json", {200, "x"});
  engine_.Set("/containers/json", {200, R"([{"Names": ["/p"], "Ports": [{"PrivatePort": 70000, "Type": "tcp"}]}])"});
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{
           {"e500", "docker: 500 Internal Server Error"},
           {"bad", "decode reply: "},
           {"type", "decode reply: State.Running: not a boolean"},
           {"big", "docker: reply larger than 8 MiB"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = Lookup(c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want) << got.error().message();
  }
  auto listed = List();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "decode reply: Ports.PrivatePort: not a port number");

  // No socket at all, and a socket file nobody listens on.
  const std::string refused = dir_.File("refused.sock");
  {
    local::socket s(io_);
    s.open();
    s.bind(local::endpoint(refused));
  }
  base::SystemClock clock;
  for (const auto& [path, cause] : std::vector<std::pair<std::string, std::string>>{
           {dir_.File("missing.sock"), "No such file or directory"}, {refused, "Connection refused"}}) {
    Client nowhere(path, clock);
    auto got = Run(nowhere.Lookup(base::Context::Background(), "web", ""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("docker: dial unix {}: {}", path, cause));
  }
}

TEST_F(DockerTest, AnEngineThatNeverAnswersFailsAfterFiveSeconds) {
  engine_.Set("/containers/slow/json", {200, "", /*hang=*/true});
  base::ManualClock clock(base::TimePoint{});
  Client client(dir_.File("engine.sock"), clock);
  auto call = asio::co_spawn(io_, client.Lookup(base::Context::Background(), "slow", ""), asio::use_future);
  ASSERT_TRUE(engine_.WaitRequests(1));
  ASSERT_TRUE(clock.WaitArmedTimers(1, 10s));
  clock.Advance(4999ms);
  EXPECT_EQ(call.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1ms);
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "docker: timed out after 5s");
}

TEST_F(DockerTest, ConnectionsAreReusedAndAtMostTwoKept) {
  engine_.Set("/containers/json", {200, "[]"});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(List());
  EXPECT_EQ(engine_.Accepted(), 1);

  // Five at once, each held by the engine until all five are in.
  std::vector<std::future<base::Result<std::vector<Container>>>> calls;
  engine_.Set("/containers/json", {200, "[]", false, 5});
  for (int i = 0; i < 5; ++i) {
    calls.push_back(asio::co_spawn(io_, client_.List(base::Context::Background()), asio::use_future));
  }
  for (auto& c : calls) ASSERT_TRUE(c.get());
  EXPECT_GE(engine_.Accepted(), 5);  // the five ran side by side, the idle one reused
  EXPECT_TRUE(engine_.WaitOpenAtMost(2)) << engine_.Open() << " connections still open";
  engine_.Set("/containers/json", {200, "[]"});
  const int before = engine_.Accepted();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(List());
  EXPECT_EQ(engine_.Accepted(), before);
  EXPECT_LE(engine_.Open(), 2);
}

TEST(PickAddr, ChoosesTheFirstUsableAddressInNetworkOrder) {
  struct Case {
    std::string name;
    Networks nets;
    std::string network, want;
  };
  const std::vector<Case> cases = {
      {"only a global IPv6 address", {{"n", {"", "fd00::5"}}}, "", "fd00::5"},
      {"IPv4 in IPv6 form", {{"n", {"::ffff:10.0.0.5", ""}}}, "", "10.0.0.5"},
      {"unspecified and loopback skipped", {{"a", {"0.0.0.0", "::"}}, {"b", {"127.0.0.1", "::1"}}, {"c", {"10.1.1.1", ""}}},
       "", "10.1.1.1"},
      {"loopback in IPv6 form skipped", {{"a", {"::ffff:127.0.0.1", ""}}}, "", "the container has no address on the network"},
      {"not an address", {{"a", {"web", "also not"}}}, "", "the container has no address on the network"},
      {"IPv4 before IPv6", {{"a", {"10.0.0.2", "fd00::2"}}}, "", "10.0.0.2"},
      {"only the network named", {{"a", {"10.0.0.2", ""}}, {"b", {"10.0.0.3", ""}}}, "b", "10.0.0.3"},
      {"the network named has none", {{"a", {"10.0.0.2", ""}}, {"b", {"", ""}}}, "b",
       "the container has no address on the network"},
      {"no networks", {}, "", "the container has no address on the network"},
  };
  for (const auto& c : cases) {
    auto got = pickAddr(c.nets, c.network);
    EXPECT_EQ(got ? got->ToString() : got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestramar::docker
