// The local API: its routes over a scripted set of operations, who may call
// what over a real Unix-domain socket, and the dial upgrade.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/local.h"
#include "internal/localapi/client.h"
#include "internal/localapi/error.h"
#include "platform/base/testing/shell.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"
#include "platform/http/listener.h"
#include "tests/common/curl.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;

// Operations that answer what the test set, and remember what they got.
class scriptedOps final : public localOps {
 public:
  localapi::Status Status() override { return localapi::Status{.State = "running"}; }
  localapi::Prefs Prefs() override {
    std::lock_guard lock(mu);
    return prefs;
  }
  base::Status SetPrefs(localapi::Prefs p) override {
    std::lock_guard lock(mu);
    prefs = std::move(p);
    return base::Ok();
  }
  base::Task<LoginResult> Login(base::Context, localapi::LoginRequest req) override {
    {
      // The inner block releases the lock before the coroutine returns. Each call overwrites the
      // record, so a test sees the last login that got this far.
      std::lock_guard lock(mu);
      login = req;
    }
    co_return LoginResult{localapi::LoginResponse{.State = "logging_in", .VerifyURL = "https://s/verify", .UserCode = "ABCD"},
                          base::Ok()};
  }
  base::Task<base::Status> WaitLogin(base::Context) override { co_return base::Ok(); }
  base::Status Up() override { return up; }
  base::Task<base::Status> Down() override { co_return base::Ok(); }
  // A plain error without an API code, which the logout route turns into status 500 with the code
  // "failed".
  base::Task<base::Status> Logout(base::Context) override { co_return base::Fail("the disk is full"); }
  base::Task<base::Result<localapi::PingResult>> Ping(base::Context, std::string target) override {
    // 1500 microseconds appear in the JSON reply as 1500000, since the latency is written in
    // nanoseconds.
    co_return localapi::PingResult{.Peer = target, .IP = "100.64.0.2", .Relay = 3, .Latency = 1500us};
  }
  base::Result<localapi::WhoIs> WhoIs(netip::Addr addr) override {
    // One address is known; every other one gives a coded error, which the whois route answers
    // with 404.
    if (addr.ToString() != "100.64.0.2") return localapi::Fail(localapi::kNotFound, "no peer has address " + addr.ToString());
    return localapi::WhoIs{controlproto::Node{.id = "n2", .name = "host-a"}};
  }
  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network, std::string host,
                                              std::uint16_t port) override {
    const std::string address = host + ":" + std::to_string(port);
    // Makes real connections: "udp" gives one that keeps datagrams apart, any other name a TCP
    // stream. Both run on ex, so a test has to set it before it dials.
    if (network == "udp") {
      auto d = co_await packet::DialUdp(ex, address);
      if (!d) co_return std::unexpected(d.error());
      co_return packet::Conn::Datagram(std::move(*d));
    }
    (void)ctx;
    auto s = co_await http::DialTcp(ex, address);
    if (!s) co_return std::unexpected(s.error());
    co_return packet::Conn::Stream(std::move(*s));
  }
  base::Result<localapi::ExitStatus> Internet() override { return localapi::ExitStatus{.Nodes = {{"e1", "exit-a", true}}}; }
  base::Result<localapi::ExitStatus> SetInternet(std::string exit) override {
    return localapi::ExitStatus{.Nodes = {{"e1", "exit-a", true}}, .Selected = exit};
  }
  base::Task<base::Result<apiReply>> API(base::Context, std::string path) override {
    // The length is given because the data ends in a zero byte: built from the literal alone, the
    // string would stop there and hold 4 bytes, not 5. The type is not JSON, so the route wraps
    // the data in base64.
    if (path == "/logo") co_return apiReply{"image/png", std::string("\x89PNG\0", 5)};
    co_return apiReply{"application/json; charset=utf-8", "{\"path\":\"" + path + "\"}"};
  }
  base::Task<base::Result<localapi::DNSQueryResult>> DNSQuery(base::Context, std::string name,
                                                              std::string type) override {
    co_return localapi::DNSQueryResult{"NOERROR", {name + " 60 IN " + type + " 100.64.0.2"}};
  }
  // Fixed at root rather than read from the process, as the agent's own adapter does.
  std::uint32_t OwnUID() const override { return 0; }
  const base::Clock& Clock() const override { return clock; }

  // Guards prefs and login inside the operations. The tests set up and read login without it,
  // between requests, when no operation is running.
  std::mutex mu;
  localapi::Prefs prefs;
  std::optional<localapi::LoginRequest> login;
  base::Status up = base::Ok();
  base::SystemClock clock;
  boost::asio::any_io_executor ex;
};

// serveLocal on its own thread until the end of the test.
class Serving {
 public:
  // The listener and the handler move into the thread, but io and clock are captured by reference
  // and must outlive it. The thread also holds this, so the object has to stay where it was built.
  Serving(boost::asio::io_context& io, std::unique_ptr<http::Listener> l, http::Handler h,
          const base::Clock& clock) {
    thread_ = std::thread([this, &io, &clock, l = std::move(l), h = std::move(h)]() mutable {
      result_.set_value(serveLocal(io, ctx_, std::move(l), std::move(h), clock));
    });
  }
  // Ends serving; what serveLocal returned.
  base::Status Stop() {
    // Cancelling comes before the join, which waits for serveLocal to return. The future gives its
    // value once, so call Stop a single time.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return future_.get();
  }
  ~Serving() {
    // Covers a test that left early through a failed ASSERT: destroying a thread that is still
    // joinable would end the whole program. After a Stop there is nothing left to join.
    if (thread_.joinable()) base::IgnoreFailure(Stop(), "the test has its verdict");
  }

 private:
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::promise<base::Status> result_;
  // Initialised from result_, so it has to be declared after it.
  std::future<base::Status> future_ = result_.get_future();
  std::thread thread_;
};

// Serves the API on a Unix-domain socket in the test's own directory and gives each test a client
// for that path.
class LocalTest : public AgentTest {
 protected:
  std::string Socket() { return dir.File("run/api.sock"); }
  std::unique_ptr<Serving> ServeUnix(http::Handler h) { return ServeUnix(std::move(h), real_clock); }
  // The socket is listening before the serving thread starts, so a client can connect as soon as
  // this returns. The clock is borrowed and has to outlive the returned object.
  std::unique_ptr<Serving> ServeUnix(http::Handler h, const base::Clock& on) {
    auto l = http::ListenUnix(loop.io, Socket());
    EXPECT_TRUE(l) << l.error().message();
    return std::make_unique<Serving>(loop.io, std::move(*l), std::move(h), on);
  }
  base::SystemClock real_clock;
  // Must name the same path as Socket(). It is built before anything listens there, and each test
  // starts a server before using it.
  localapi::Client client{dir.File("run/api.sock")};
};

// A ping body of exactly n bytes: the JSON around the name takes 13, so 4097 gives a name of 4084
// letters. n must be at least 13, or the subtraction wraps to a huge length.
std::string Repeat(std::size_t n) { return "{\"target\":\"" + std::string(n - 13, 'a') + "\"}"; }

// Sends the cases in order through one server and one set of operations, so later cases see what
// earlier ones stored.
TEST_F(LocalTest, Routes) {
  auto ops = std::make_shared<scriptedOps>();
  ops->ex = loop.io.get_executor();
  auto serving = ServeUnix(localHandler(ops));
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;  // the whole body; "*" for any
  };
  // The JSON around the key takes 14 bytes, so a key of 1 MiB less 13 makes a body of 1 MiB plus
  // 1, the smallest that is over the limit.
  const std::string big_login = "{\"authKey\":\"" + std::string((1 << 20) - 13, 'k') + "\"}";
  ASSERT_EQ(big_login.size(), (1u << 20) + 1);
  // The order matters for prefs: the first GET shows null, the one after the POST shows the stored
  // routes. Ping is tried on both sides of its limit, with 4096 bytes accepted and 4097 refused.
  // The dial has a usable address and port but comes as a plain request, without an upgrade, and
  // gets 400.
  const Case cases[] = {
      {"GET", "status", "", 200, "*"},
      {"HEAD", "status", "", 200, ""},
      {"POST", "status", "", 405, ""},
      {"GET", "nothing", "", 404, "404 page not found\n"},
      {"POST", "login", R"({"authKey":"k1","orgSlug":"alpha","unknown":1})", 200,
       "{\"state\":\"logging_in\",\"verifyUrl\":\"https://s/verify\",\"userCode\":\"ABCD\"}\n"},
      {"POST", "login", big_login, 400, R"({"code":"bad_request","message":"http: request body too large"})"},
      {"POST", "login", "{", 400, "*"},
      {"POST", "login/wait", "", 200, "*"},
      {"POST", "up", "", 204, ""},
      {"POST", "down", "", 204, ""},
      {"POST", "logout", "", 500, R"({"code":"failed","message":"the disk is full"})"},
      {"POST", "ping", R"({"target":"host-a"})", 200,
       "{\"peer\":\"host-a\",\"ip\":\"100.64.0.2\",\"relay\":3,\"latency\":1500000}\n"},
      {"POST", "ping", Repeat(4097), 400, R"({"code":"bad_request","message":"http: request body too large"})"},
      {"POST", "ping", Repeat(4096), 200, "*"},
      {"GET", "whois", "", 400, R"({"code":"bad_request","message":"invalid addr"})"},
      {"GET", "whois?addr=100.64.0.9", "", 404, R"({"code":"not_found","message":"no peer has address 100.64.0.9"})"},
      {"GET", "whois?addr=100.64.0.2", "", 200, "*"},
      {"GET", "prefs", "", 200, "{\"advertiseRoutes\":null}\n"},
      {"POST", "prefs", R"({"advertiseRoutes":["10.9.0.0/16"],"noDns":true})", 204, ""},
      {"GET", "prefs", "", 200, "{\"advertiseRoutes\":[\"10.9.0.0/16\"],\"noDns\":true}\n"},
      {"POST", "dial?network=tcp&host=127.0.0.1&port=80", "", 400,
       R"({"code":"bad_request","message":"invalid dial request"})"},
      {"GET", "internet", "", 200, "{\"nodes\":[{\"id\":\"e1\",\"name\":\"exit-a\",\"alive\":true}]}\n"},
      {"POST", "internet", R"({"exit":"e1"})", 200,
       "{\"nodes\":[{\"id\":\"e1\",\"name\":\"exit-a\",\"alive\":true}],\"selected\":\"e1\"}\n"},
      {"GET", "api?path=/v1/devices", "", 200, "{\"path\":\"/v1/devices\"}"},
      {"GET", "api?path=/logo", "", 200, "{\"type\":\"image/png\",\"data\":\"iVBORwA=\"}\n"},
      {"POST", "dns/query", R"({"name":"host-a.","type":"A"})", 200,
       "{\"rcode\":\"NOERROR\",\"answers\":[\"host-a. 60 IN A 100.64.0.2\"]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = client.Do(c.method, c.target, c.body);
    // Checks that the exchange itself worked; an error status such as 404 is still a reply and is
    // compared below.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.reply != "*") {
      EXPECT_EQ(r->body, c.reply);
    }
    // An unknown route gets a plain-text 404, while a 404 from an operation, such as whois for an
    // unknown address, is a JSON error.
    if (c.target == "nothing") {
      EXPECT_EQ(r->contentType, "text/plain; charset=utf-8");
    } else if (c.status != 405 && c.status != 204) {
      EXPECT_EQ(r->contentType, "application/json");
    }
  }
  // What the login got, unknown keys dropped.
  ASSERT_TRUE(ops->login);
  // Still the first login's key: the oversized body and the broken JSON sent after it were refused
  // before they reached the operation.
  EXPECT_EQ(ops->login->AuthKey, "k1");
  EXPECT_EQ(ops->login->OrgSlug, "alpha");

  // An operation's own Error keeps its code.
  ops->up = localapi::Fail(localapi::kNeedsLogin, "not logged in; run kestramar login");
  auto up = client.Do("POST", "up");
  ASSERT_TRUE(up);
  // The code picks the status: needs_login gives 409, where the uncoded logout error gave 500.
  EXPECT_EQ(up->status, 409);
  EXPECT_EQ(up->body, R"({"code":"needs_login","message":"not logged in; run kestramar login"})");

  // 405 names the methods, a port out of range is refused.
  const std::string sock = Socket();
  // Uses curl with -i because the Allow header is what matters here, and -i prints the headers
  // along with the body.
  auto allow = base::testutil::Sh("curl -s -i -X POST --unix-socket " + sock + " http://local/localapi/v1/status");
  EXPECT_NE(allow.out.find("405"), std::string::npos) << allow.out;
  EXPECT_NE(allow.out.find("Allow: GET"), std::string::npos) << allow.out;
  EXPECT_NE(allow.out.find("HEAD"), std::string::npos) << allow.out;
  // One above the highest port, 65535; cut down to 16 bits it would turn into port 0.
  auto far = client.Do("POST", "dial?network=tcp&host=127.0.0.1&port=65536");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->status, 400);
  EXPECT_EQ(far->body, R"({"code":"bad_request","message":"invalid dial request"})");
  // Ending by cancellation counts as success, so an error here would mean that serving failed.
  EXPECT_TRUE(serving->Stop());
}

// One caller of the permission matrix: how curl is started as that caller.
struct Caller {
  std::string name;
  // Empty for the test's own user, which is root here.
  std::string prefix;  // setpriv ... for another user
  // A TCP connection carries no user id of its caller, so this caller stands for one the server
  // cannot identify.
  bool tcp = false;
};

// Runs curl as root, as the operator, as another user and over TCP against one agent, and checks
// who is let through as the operator changes.
TEST_F(LocalTest, WhoMayDoWhat) {
  // Switching to another user with setpriv takes root's rights.
  ASSERT_EQ(::geteuid(), 0u) << "the matrix runs callers as other users";
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  constexpr int kOperator = 4242, kOther = 4343;
  // Puts the first operator in place directly, so that the matrix does not depend on the prefs
  // route it is about to test.
  testing::Access::SetPrefs(*a, localapi::Prefs{.Operator = kOperator});
  // Other users must reach the socket through the test's directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto unix_serving = ServeUnix(a->LocalHandler());
  auto tcp = http::ListenTcp(loop.io, "127.0.0.1:0");
  ASSERT_TRUE(tcp) << tcp.error().message();
  const std::string tcp_addr = (*tcp)->Addr();
  // A second handler over the same agent. Both read its current preferences, so a new operator set
  // through one socket counts on the other.
  Serving tcp_serving(loop.io, std::move(*tcp), a->LocalHandler(), real_clock);

  auto call = [&](const Caller& c, const std::string& method, const std::string& path, const std::string& body = "") {
    testutil::CurlRequest req;
    req.method = method;
    req.proto = "--http1.1";
    req.prefix = c.prefix;
    // Over the Unix-domain socket the host "local" only fills the URL; curl connects to the socket
    // path given below.
    req.url = (c.tcp ? "http://" + tcp_addr : std::string("http://local")) + "/localapi/v1/" + path;
    if (!c.tcp) req.args = "--unix-socket " + Socket();
    if (!body.empty()) {
      // The body goes through a file that is made readable for all, because curl may run as a user
      // other than the file's owner.
      const std::string file = dir.File("body.json");
      WriteAll(file, body);
      ::chmod(file.c_str(), 0644);
      req.body_file = file;
    }
    return testutil::Curl(req);
  };
  // Sets the user and the group to the same number and drops root's supplementary groups, so that
  // none of root's group rights remain.
  auto as = [](int uid) { return fmt::format("setpriv --reuid={0} --regid={0} --clear-groups", uid); };
  const Caller root{"root", ""}, op{"operator", as(kOperator)}, other{"other", as(kOther)}, over_tcp{"tcp", "", true};
  const std::string denied = std::string(kPermissionDenied);

  struct Row {
    // A reference, so the callers have to be declared before the table and outlive it.
    const Caller& who;
    std::string method, path, body;
    int status;
    // When empty, the loop below leaves the message unchecked.
    std::string message;  // of the Error, when one
  };
  // The rows build on each other. User 4242 is the operator until root names 4343; then the two
  // swap roles, and the final 0 leaves no operator at all. A 409 for "up" means that the caller
  // was let through and the agent itself refused, while 403 means that the operation never ran. An
  // operator may send prefs that keep its own number, but not ones that name someone else.
  const Row rows[] = {
      {root, "GET", "status", "", 200, ""},
      {op, "GET", "status", "", 200, ""},
      {other, "GET", "status", "", 200, ""},
      {over_tcp, "GET", "status", "", 200, ""},
      {other, "POST", "up", "", 403, denied},
      {over_tcp, "POST", "up", "", 403, denied},
      {root, "POST", "up", "", 409, "not logged in; run kestramar login"},
      {op, "POST", "up", "", 409, "not logged in; run kestramar login"},
      {op, "POST", "down", "", 204, ""},
      {other, "POST", "down", "", 403, denied},
      {op, "POST", "prefs", R"({"operator":4343})", 403, std::string(kOnlyRootChoosesOperator)},
      {op, "POST", "prefs", R"({"operator":4242,"noDns":true})", 204, ""},
      {other, "POST", "prefs", R"({"operator":4343})", 403, denied},
      // Open to everyone, whatever they do.
      {other, "POST", "login/wait", "", 200, ""},
      {over_tcp, "GET", "api?path=/v1/devices", "", 500, "not connected"},
      {root, "POST", "prefs", R"({"operator":4343})", 204, ""},
      // The operator changed: the old one may no longer, the new one may.
      {op, "POST", "down", "", 403, denied},
      {other, "POST", "down", "", 204, ""},
      // Operator 0 names nobody, not even a caller without a user id.
      {root, "POST", "prefs", R"({"operator":0})", 204, ""},
      {over_tcp, "POST", "down", "", 403, denied},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.who.name + " " + row.method + " " + row.path + " " + row.body);
    auto r = call(row.who, row.method, row.path, row.body);
    EXPECT_EQ(r.status, row.status) << r.raw;
    if (!row.message.empty()) {
      EXPECT_EQ(r.text("message"), row.message) << r.raw;
    }
  }
  // The last prefs row went through, and the refused ones left no trace.
  EXPECT_EQ(a->Prefs().Operator, 0);
  // Both servers end before the agent closes, since their handlers still refer to it.
  EXPECT_TRUE(unix_serving->Stop());
  EXPECT_TRUE(tcp_serving.Stop());
  a->Close();
}

// A loopback TCP server that echoes what it reads, half-closes when its
// peer does, and says whether it saw that end.
class EchoServer {
 public:
  // Binds to port 0, so the system picks a free port. Listening starts before the thread does, so
  // a client may connect at once and wait for the accept.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // Serves a single connection. If none comes, the destructor's shutdown of the listening
      // socket wakes this call with an error.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[64 << 10];
      for (;;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          // A read of 0 is the peer's orderly end and gives true, an error gives false. The loop
          // ends here, so the promise is set once.
          saw_end.set_value(n == 0);
          break;
        }
        for (ssize_t off = 0; off < n;) {
          // A write may take only part of the data, so off moves on by what was accepted and the
          // rest is tried again.
          const ssize_t w = ::write(c, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
      }
      ::shutdown(c, SHUT_WR);
      char rest;
      // Waits for the peer to close as well. Closing with unread data left could reset the
      // connection and lose echoed bytes still on their way.
      while (::read(c, &rest, 1) > 0) {
      }
      ::close(c);
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The join comes before the close, so the descriptor's number cannot be reused while the
    // thread may still be accepting on it. A connection still open keeps the thread waiting, so
    // the other end must close first.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port = 0;
  std::promise<bool> saw_end;

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A connected Unix-domain socket whose reads give up after 30 s; -1 when
// it could not connect.
int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The structure was zeroed above, so the copied path is followed by a zero byte.
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Turns a server that never answers into a failed read instead of a test that hangs.
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns the response head without its blank line and puts the bytes read beyond it in rest. If
// the stream ends first, it returns what came and leaves rest alone.
std::string ReadHead(int fd, std::string& rest) {
  std::string raw;
  char c[4096];
  // Searches all that has come so far, so a blank line split between two reads is still found.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) break;
    raw.append(c, static_cast<std::size_t>(n));
  }
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return raw;
  // Skips the four bytes of the blank line itself.
  rest = raw.substr(end + 4);
  return raw.substr(0, end);
}

// Speaks the upgrade by hand on a raw socket, to control which bytes share a write and when each
// direction ends.
TEST_F(LocalTest, DialUpgradeCopiesBothWaysAndPassesTheEnds) {
  auto ops = std::make_shared<scriptedOps>();
  ops->ex = loop.io.get_executor();
  auto serving = ServeUnix(localHandler(ops));
  EchoServer echo;

  // The request head and the first bytes in one write.
  const int fd = ConnectUnix(Socket());
  ASSERT_GE(fd, 0);
  const std::string head = fmt::format(
      "POST /localapi/v1/dial?network=tcp&host=127.0.0.1&port={} HTTP/1.1\r\nHost: local\r\n"
      "Connection: Upgrade\r\nUpgrade: kestramar-dial\r\n\r\nfirst!",
      echo.port);
  // The six bytes after the head may be read by the server together with it. They belong to the
  // dialled connection and have to be passed on after the switch.
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string got;
  const std::string reply = ReadHead(fd, got);
  // ReadHead leaves any echoed bytes that came with the reply in got, so the count below starts
  // from them.
  EXPECT_EQ(reply, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: kestramar-dial");

  // 1 MiB after the first bytes, then our end: everything comes back, and
  // the echo server's end after it.
  std::string sent(1 << 20, '\0');
  // A changing pattern, so that a lost or misplaced block shows up, as it would not among equal
  // bytes.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  // Writes from a second thread while this one reads. Sending the whole 1 MiB first could fill the
  // buffers in both directions and leave every side waiting for another.
  std::thread writer([&] {
    for (std::size_t off = 0; off < sent.size();) {
      const ssize_t w = ::write(fd, sent.data() + off, sent.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  char buf[64 << 10];
  // Ends when the echo server's half-close has come back through the agent, or after 30 s of
  // silence.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(fd);
  // 1048576 bytes of pattern and the 6 of "first!" make 1048582.
  EXPECT_EQ(got.size(), sent.size() + 6);
  EXPECT_EQ(got.substr(0, 6), "first!");
  EXPECT_TRUE(got.substr(6) == sent) << "the bytes came back changed";
  auto saw = echo.saw_end.get_future();
  // A bounded wait, so that an end that was never passed on fails the test instead of blocking
  // get() for good.
  ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(saw.get()) << "our half-close reached the echo server as its end";
  EXPECT_TRUE(serving->Stop());
}

// A caller has 10 s of the agent's clock to send its request's headers:
// one that sends them just before then is answered, one whose headers are
// still coming then is cut.
TEST_F(LocalTest, RequestHeadersHaveTenSecondsOfTheClock) {
  auto ops = std::make_shared<scriptedOps>();
  ops->ex = loop.io.get_executor();
  // Time moves only when the test advances it, so the limit is tested without waiting for it.
  base::ManualClock virtual_time(std::chrono::system_clock::now());
  auto serving = ServeUnix(localHandler(ops), virtual_time);

  const int early = ConnectUnix(Socket());
  ASSERT_GE(early, 0);
  // Waits until the server has armed its timer for this connection. Advancing earlier would start
  // the limit from the later time and prove nothing.
  ASSERT_TRUE(virtual_time.WaitArmedTimers(1, 30s));
  // Stops 1 ms short of the limit, so the complete request that follows is still in time.
  virtual_time.Advance(kLocalHeaderLimit - 1ms);
  const std::string get = "GET /localapi/v1/status HTTP/1.1\r\nHost: local\r\n\r\n";
  ASSERT_EQ(::write(early, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  std::string rest;
  EXPECT_TRUE(ReadHead(early, rest).starts_with("HTTP/1.1 200 OK\r\n"));

  const int late = ConnectUnix(Socket());
  ASSERT_GE(late, 0);
  ASSERT_TRUE(virtual_time.WaitArmedTimers(1, 30s));
  // The first 30 bytes end inside the request line, right after "HTTP/1", so the server cannot
  // take the headers as finished.
  const std::string part = get.substr(0, 30);
  ASSERT_EQ(::write(late, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  virtual_time.Advance(kLocalHeaderLimit);
  // Cut: the end of the stream, or a reset when the server had not read
  // the partial headers yet when it closed.
  char c;
  const ssize_t n = ::read(late, &c, 1);
  // errno is saved before another call can change it. A read that gives up after its 30 s sets a
  // different error, so a connection left open fails the check below.
  const int err = n < 0 ? errno : 0;
  EXPECT_TRUE(n == 0 || err == ECONNRESET) << "the connection was not cut at the limit: read gave " << n << ", "
                                           << std::strerror(err);
  ::close(late);
  ::close(early);
  EXPECT_TRUE(serving->Stop());
}

// Sends datagrams through the upgraded connection and records on the far side how large each one
// was when it arrived.
TEST_F(LocalTest, DialUpgradeOverUDPKeepsDatagrams) {
  auto ops = std::make_shared<scriptedOps>();
  ops->ex = loop.io.get_executor();
  auto serving = ServeUnix(localHandler(ops));
  // A UDP echo server on loopback.
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<std::size_t> sizes;
  std::thread echo([&] {
    char buf[2048];
    // Takes exactly the three datagrams sent below, so the thread ends by itself and can be
    // joined.
    for (int i = 0; i < 3; ++i) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) return;
      // Needs no lock, because the test reads sizes after it has joined this thread.
      sizes.push_back(static_cast<std::size_t>(n));
      ::sendto(u, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  auto conn = client.Dial("udp", "127.0.0.1", ntohs(a.sin_port));
  ASSERT_TRUE(conn) << conn.error().message();
  // The echo server never speaks first, so no data can have come along with the upgrade reply.
  EXPECT_EQ(conn->buffered, "");
  // Each message is sent after the echo of the one before has come back in full, so two never wait
  // in the stream together.
  for (const std::string& d : std::vector<std::string>{"one", "second datagram", std::string(1200, 'x')}) {
    ASSERT_EQ(::write(conn->fd, d.data(), d.size()), static_cast<ssize_t>(d.size()));
    std::string back;
    char buf[2048];
    // This side is a byte stream, so an echo may arrive in pieces and is collected up to the
    // length that was sent.
    while (back.size() < d.size()) {
      const ssize_t n = ::read(conn->fd, buf, sizeof buf);
      ASSERT_GT(n, 0);
      back.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(back, d);
  }
  echo.join();
  // The lengths of the three messages in order: each write arrived as one datagram, neither joined
  // with another nor split.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 15, 1200}));
  // Our end ends the relay: the stream reaches its end.
  ::shutdown(conn->fd, SHUT_WR);
  char c;
  // A result of 0 is an orderly end; a reset would give -1.
  EXPECT_EQ(::read(conn->fd, &c, 1), 0);
  ::close(conn->fd);
  ::close(u);
  EXPECT_TRUE(serving->Stop());
}

TEST_F(LocalTest, ServeLocalEndsWithItsContext) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  auto l = http::ListenUnix(loop.io, Socket());
  ASSERT_TRUE(l);
  base::Context ctx = base::Context::Background().WithCancel();
  std::promise<base::Status> done;
  // ServeLocal holds its thread until it ends, so it runs on one of its own while this thread
  // makes requests and then cancels.
  std::thread t([&] { done.set_value(a->ServeLocal(ctx, std::move(*l))); });
  // An answer proves that serving had begun, so the cancellation below ends a running server and
  // not one still starting.
  auto st = client.GetStatus();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->State, "needs_login");
  // Without a map or an engine the peers are still written as an empty list, while other unset
  // fields are left out.
  EXPECT_EQ(localapi::ToJSON(*st), R"({"state":"needs_login","prefs":{"advertiseRoutes":null},"peers":[]})");
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(done.get_future().get());
  // Comes after the join, when no handler can be using the agent any more.
  a->Close();
}

// For literals that are known to parse; a failed parse has no value to take.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// Builds one status from a map and a scripted engine, then replaces the list and the map one at a
// time to show when the kept peer list is renewed.
TEST_F(LocalTest, StatusOfAMapAndAnEngine) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  EXPECT_EQ(localapi::ToJSON(a->Status()), R"({"state":"needs_login","prefs":{"advertiseRoutes":null},"peers":[]})");

  auto m = std::make_shared<controlproto::Netmap>();
  m->org = {"o1", "alpha", "Alpha"};
  m->self.addresses = {IP("100.64.0.1")};
  // Active, but with a key that ran out a minute ago: the one state that the status turns into
  // key_expired.
  m->status = {"active", clock.Now() - 1min};
  controlproto::Node b{.id = "n3", .name = "host-b", .kind = "gateway", .owner = "ann", .os = "linux"};
  m->peers = {b};
  testing::Access::SetServer(*a, "https://s.test", m);
  auto started = engine.Starter(std::make_shared<testHooks>())("privkey:" + std::string(63, '1') + "2", {});
  ASSERT_TRUE(started);
  testing::Access::SetEngine(*a, *started);
  engine.SetLive({{*netip::AddrPort::Parse("192.0.2.1:41641")}, 2});
  // Given out of name order, so the status has to sort them. host-a is missing from the map and
  // shows what a peer looks like without its details.
  engine.SetStatus({{.ID = "n3", .Name = "host-b", .Addresses = {IP("100.64.0.3")}, .Relay = "2"},
                    {.ID = "n9", .Name = "host-a", .Addresses = {IP("100.64.0.9")}, .Online = true,
                     .CurAddr = "192.0.2.9:41641", .RxBytes = 10}});
  const localapi::Status st = a->Status();
  EXPECT_EQ(st.Server, "https://s.test");
  EXPECT_EQ(st.DeviceState, "key_expired") << "active, its key expired a minute ago";
  EXPECT_EQ(st.Addresses, std::vector{IP("100.64.0.1")});
  EXPECT_EQ(st.HomeRelay, 2);
  EXPECT_EQ(st.Endpoints, std::vector<std::string>{"192.0.2.1:41641"});
  ASSERT_TRUE(st.Org);
  EXPECT_EQ(st.Org->slug, "alpha");
  ASSERT_EQ(st.Peers.size(), 2u);
  EXPECT_EQ(st.Peers[0].Name, "host-a") << "by name";
  EXPECT_EQ(st.Peers[0].Direct, "192.0.2.9:41641");
  EXPECT_EQ(st.Peers[0].Kind, "") << "not in the map";
  EXPECT_EQ(st.Peers[1].Kind, "gateway");
  EXPECT_EQ(st.Peers[1].Owner, "ann");
  EXPECT_EQ(st.Peers[1].Relay, "2");

  // Changes the map in place and sets the same pointer again. The device state is read afresh for
  // each status, so the change shows.
  m->status = {"pending_approval", clock.Now() - 1min};
  testing::Access::SetServer(*a, "https://s.test", m);
  EXPECT_EQ(a->Status().DeviceState, "pending_approval");

  // Statuses taken while the engine's list and the map stay the same share
  // one list of peers; a new list, and a new map, are each seen.
  const localapi::Status again = a->Status();
  ASSERT_NE(again.Peers.shared(), nullptr);
  // Compares pointers, not contents: the second status has to hand out the very same list.
  EXPECT_EQ(again.Peers.shared(), a->Status().Peers.shared());
  // So does the JSON text of those peers, written once for the list; what
  // a new list or map changes shows in the text written for it.
  const std::string_view text = again.Peers.JSON();
  // Equal addresses mean that the text was not written a second time.
  EXPECT_EQ(text.data(), a->Status().Peers.JSON().data());
  EXPECT_NE(localapi::ToJSON(again).find(text), std::string::npos);
  // A new list under the same map: the peers are completed again, and the owner still comes from
  // the map.
  engine.SetStatus({{.ID = "n3", .Name = "host-b", .Addresses = {IP("100.64.0.3")}, .Online = true}});
  localapi::Status next = a->Status();
  ASSERT_EQ(next.Peers.size(), 1u);
  EXPECT_TRUE(next.Peers[0].Online);
  EXPECT_EQ(next.Peers[0].Owner, "ann");
  EXPECT_NE(localapi::ToJSON(next).find(R"("owner":"ann","os":"linux","addresses":["100.64.0.3"],"online":true)"),
            std::string::npos);
  // A copy, because the kept list is matched by the map's address. An owner changed inside the old
  // map would not cause a rebuild.
  auto changed = std::make_shared<controlproto::Netmap>(*m);
  controlproto::Node bobs = b;
  bobs.owner = "bob";
  changed->peers = {bobs};
  testing::Access::SetServer(*a, "https://s.test", changed);
  next = a->Status();
  ASSERT_EQ(next.Peers.size(), 1u);
  EXPECT_EQ(next.Peers[0].Owner, "bob");
  EXPECT_NE(localapi::ToJSON(next).find(R"("owner":"bob")"), std::string::npos);
  // With the map gone (and nobody holding it), the peers lose what came from it.
  testing::Access::SetServer(*a, "https://s.test", nullptr);
  // Drops the test's own references too, so that the old map is really destroyed. The status then
  // has no map now and a dead one remembered, and must not treat the two as the same.
  changed.reset();
  m.reset();
  next = a->Status();
  ASSERT_EQ(next.Peers.size(), 1u);
  EXPECT_EQ(next.Peers[0].Owner, "");
  a->Close();
}

// Keeps the host bits of its text, which the masking test below relies on.
netip::Prefix Pfx(std::string_view s) { return *netip::Prefix::Parse(s); }

TEST_F(LocalTest, SetPrefsChecksMasksSortsAndSaves) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->SetPrefs({.AdvertiseRoutes = std::vector{Pfx("192.168.0.0/24"), Pfx("10.1.2.3/16"),
                                                           Pfx("fd00::/64"), Pfx("10.1.0.0/16")},
                           .NoDNS = true,
                           .Operator = 1000}));
  // In the order the sort gives: the IPv4 networks by address, then the IPv6 one.
  const localapi::Prefs want{.AdvertiseRoutes = std::vector{Pfx("10.1.0.0/16"), Pfx("192.168.0.0/24"), Pfx("fd00::/64")},
                             .NoDNS = true,
                             .Operator = 1000};
  EXPECT_EQ(a->Prefs(), want);
  EXPECT_NE(ReadAll(StatePath()).find("\"192.168.0.0/24\""), std::string::npos) << "saved at once";
  EXPECT_TRUE(testing::Access::ReportPending(*a)) << "the next report carries the routes";

  struct Bad {
    localapi::Prefs prefs;
    std::string message;
  };
  // The second case puts a good route before the bad one, to show that a list is refused as a
  // whole.
  const Bad bad[] = {
      {{.AdvertiseRoutes = std::vector{Pfx("0.0.0.0/0")}}, "invalid route 0.0.0.0/0"},
      {{.AdvertiseRoutes = std::vector{Pfx("10.0.0.0/8"), Pfx("127.0.0.0/8")}}, "invalid route 127.0.0.0/8"},
      {{.AdvertiseRoutes = std::vector{Pfx("::1/128")}}, "invalid route ::1/128"},
      {{.Operator = -1}, "invalid operator -1"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.message);
    base::Status st = a->SetPrefs(b.prefs);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), b.message);
    // The refusal carries an API code as well as its text, so a route can answer it as a bad
    // request.
    const localapi::Error* e = localapi::AsError(st.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "bad_request");
    // Compares with the preferences set at the start, so not even the valid route of a refused
    // list was kept.
    EXPECT_EQ(a->Prefs(), want) << "nothing changed";
  }
  // Set without routes, the list is present and empty from then on.
  ASSERT_TRUE(a->SetPrefs({}));
  // An agent whose preferences were never set shows null here; after a set without routes it shows
  // an empty list.
  EXPECT_EQ(localapi::ToJSON(a->Prefs()), R"({"advertiseRoutes":[]})");
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent
