// The command line against a scripted local API on a Unix-domain socket:
// what each command sends, prints and exits with.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/kestramar/commands.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/byte_stream.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"

namespace kestramar::cmd {
namespace {

// Answers each "METHOD target" with what the test set, 404 otherwise, and
// remembers every request with its body.
class FakeAPI {
 public:
  // By the time this body runs every member exists and thread_ is already running io_, so the
  // server can accept as soon as Serve is called. The handler locks mu_ because it runs on that
  // thread while the test calls Reply and Seen from its own.
  FakeAPI() {
    auto l = http::ListenUnix(io_, dir_.File("api.sock"));
    EXPECT_TRUE(l) << l.error().message();
    http::ServerOptions o;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      // The dial is split off before the body is read, because Echo takes over the connection and
      // reads the stream itself.
      if (r.Path() == "/localapi/v1/dial") {
        co_await Echo(w, r);
        co_return;
      }
      auto body = co_await r.ReadBody(1 << 20);
      // The key is the method and the path without its common prefix, so GET /localapi/v1/status
      // is looked up as "GET status". The query is added still percent-encoded, which lets the
      // tests check the client's escaping.
      std::string key = r.Method() + " " + r.Path().substr(std::string_view("/localapi/v1/").size());
      if (!r.RawQuery().empty()) key += "?" + r.RawQuery();
      std::pair<int, std::string> reply{404, R"({"code":"not_found","message":"no such route in the fake"})"};
      {
        // The reply is copied out under the lock, which is released before the response is
        // written.
        std::lock_guard lock(mu_);
        // The body goes into the record but not into the lookup, so one reply serves a route
        // whatever was posted to it.
        seen_.push_back(key + (body && !body->empty() ? " " + *body : ""));
        if (auto it = replies_.find(key); it != replies_.end()) reply = it->second;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(reply.first);
      // A 204 response has no body, so nothing may be written after its header.
      if (reply.first != 204) w.Write(reply.second);
    };
    server_ = std::make_unique<http::Server>(io_, std::move(o));
    server_->Serve(std::move(*l), [](base::Status) {});
  }
  // The thread must be joined before the members go, since destroying a joinable std::thread ends
  // the process. The server is destroyed only after the join, when no handler can still be running
  // on it, and before io_, which it was built on.
  ~FakeAPI() {
    server_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
    server_.reset();
  }
  // The dial upgrade: answers 101 and sends back what it reads, in upper
  // case, until the caller's end, then ends its own side.
  http::Task<void> Echo(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu_);
      // The Upgrade header is recorded too, so a test can check that the client asked for the
      // right protocol.
      seen_.push_back("POST dial?" + r.RawQuery() + " " + std::string(r.Header().Get("Upgrade")));
    }
    auto taken = w.Hijack();
    if (!taken) co_return;
    auto& s = *taken->stream;
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: kestramar-dial\r\n\r\n";
    // These bytes go out in the same write as the 101 head, so the client may receive them in one
    // read and has to pass on what follows the head.
    head += "hi ";
    co_await boost::asio::async_write(s, boost::asio::buffer(head), boost::asio::as_tuple(boost::asio::use_awaitable));
    // The server may have read past the request head already; those bytes are echoed before
    // anything new is read from the stream.
    std::string pending = taken->buffered;
    char buf[4096];
    for (;;) {
      // std::toupper is undefined for negative values, which a plain char can hold, hence the cast
      // to unsigned char.
      for (auto& c : pending) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!pending.empty()) {
        co_await boost::asio::async_write(s, boost::asio::buffer(pending), boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      // as_tuple gives the error as a value instead of throwing, so the caller's end of file
      // simply leaves the loop.
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      pending.assign(buf, n);
    }
    co_await s.async_shutdown_write(boost::asio::as_tuple(boost::asio::use_awaitable));
    s.Close();
  }

  // Sets or replaces the answer for a key. It stays in place for repeated requests: the two pings
  // of "--count 2" get the same one.
  void Reply(const std::string& key, int status, std::string body = "") {
    std::lock_guard lock(mu_);
    replies_[key] = {status, std::move(body)};
  }
  // Takes the record and leaves it empty, so each case that shares a fake sees only its own
  // requests.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  std::string Socket() const { return dir_.File("api.sock"); }
  std::string File(std::string_view name) const { return dir_.File(name); }

 private:
  base::testutil::TempDir dir_{"km-cli-"};
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while there is nothing to do yet, as before the server is set
  // up.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<http::Server> server_;
  // Starts before the members below are constructed. That is sound only because no handler can run
  // until the constructor's body calls Serve; keep new work for io_ out of the initializers.
  std::thread thread_{[this] { io_.run(); }};
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::string> seen_;
};

struct Ran {
  int code = -1;
  std::string out, err;
};

// Reads the whole file from its start and closes it, so it can be called once per file. The flush
// and rewind are needed to switch from writing to reading, and counting by bytes keeps any NUL in
// the output.
std::string Drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Runs one command against the fake. The socket flag goes before the command name, and the input
// descriptor is -1, so this suits only commands that don't read standard input.
Ran RunCLI(const FakeAPI& api, std::vector<std::string> args) {
  args.insert(args.begin(), {"--socket", api.Socket()});
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Ran r;
  r.code = cmd::Run(args, -1, out, err);
  r.out = Drain(out);
  r.err = Drain(err);
  return r;
}

// One peer for each way the status table can show a path: direct, through a relay, and neither.
// The last also has no addresses, so its row reads "host-c", "-", "offline", "-". With --json the
// same text must come out unchanged.
constexpr std::string_view kStatus =
    R"({"state":"running","server":"https://s.test","device":{"id":"d1","name":"laptop"},)"
    R"("addresses":["100.64.0.1","fd7a::1"],"prefs":{"advertiseRoutes":null},"peers":[)"
    R"({"id":"n2","name":"host-a","addresses":["100.64.0.2"],"online":true,"direct":"192.0.2.2:41641","rxBytes":0,"txBytes":0},)"
    R"({"id":"n3","name":"host-b","addresses":["100.64.0.3"],"online":false,"relay":"7","rxBytes":0,"txBytes":0},)"
    R"({"id":"n4","name":"host-c","addresses":[],"online":false,"rxBytes":0,"txBytes":0}]})";

TEST(Commands, Login) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string login, wait;  // replies; wait empty: never asked
    int code;
    std::string out, err;
  };
  const std::string running = R"({"state":"running","prefs":{"advertiseRoutes":null},"peers":[]})";
  const Case cases[] = {
      {"a key: at once", {"login", "--auth-key", "k1", "--server", "https://s.test"}, R"({"state":"registered"})", "", 0,
       "Logged in; the node is starting.\n", ""},
      {"a code, then approved", {"login", "--org", "alpha"},
       R"({"state":"logging_in","verifyUrl":"https://s.test/verify","userCode":"ABCD-EFGH"})", running, 0,
       "To log in, open https://s.test/verify and enter the code ABCD-EFGH\nLogged in; the node is running.\n", ""},
      {"an address alone, not waited for", {"login", "--no-wait"}, R"({"state":"logging_in","authUrl":"https://s.test/a"})",
       "", 0, "To log in, open https://s.test/a\n", ""},
      {"denied", {"login", "--org", "alpha"}, R"({"state":"logging_in","verifyUrl":"https://v","userCode":"C"})",
       R"({"state":"needs_login","error":"the login was denied","prefs":{"advertiseRoutes":null},"peers":[]})", 1,
       "To log in, open https://v and enter the code C\n", "error: the login was denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so a wait reply set for one case can't answer another.
    FakeAPI api;
    api.Reply("POST login", 200, c.login);
    // The key case ends here: its login reply has nothing to open, so the command asks for the
    // status once and reports "starting".
    api.Reply("GET status", 200, R"({"state":"starting","prefs":{"advertiseRoutes":null},"peers":[]})");
    // Without a reply set, an unexpected wait would get the 404 and fail the case.
    if (!c.wait.empty()) api.Reply("POST login/wait", 200, c.wait);
    const Ran r = RunCLI(api, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    const auto seen = api.Seen();
    ASSERT_FALSE(seen.empty());
    // The key case sends the login and the status, the two code cases the login and the wait, and
    // --no-wait the login alone.
    EXPECT_EQ(seen.size(), c.args.back() == "--no-wait" ? 1u : 2u) << "the login, then the wait or the status";
    if (c.args[1] == "--auth-key") {
      EXPECT_EQ(seen[0], R"(POST login {"server":"https://s.test","authKey":"k1"})");
    }
  }

  // The CA file's text goes in the request.
  FakeAPI api;
  api.Reply("POST login", 200, R"({"state":"registered"})");
  api.Reply("GET status", 200, R"({"state":"running","prefs":{"advertiseRoutes":null},"peers":[]})");
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the command reads it.
  std::ofstream(api.File("ca.pem")) << "PEM";
  const Ran r = RunCLI(api, {"login", "--server-ca", api.File("ca.pem"), "--node-token", "t1", "--stationary"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in; the node is running.\n");
  // The comparison is on the exact JSON text: fields that were not given, such as the server, must
  // be left out, and the order of the others counts.
  EXPECT_EQ(api.Seen(), (std::vector<std::string>{R"(POST login {"serverCa":"PEM","stationary":true,"nodeToken":"t1"})",
                                                  "GET status"}));
}

TEST(Commands, EveryOtherCommand) {
  FakeAPI api;
  api.Reply("POST up", 204);
  api.Reply("POST down", 403,
            R"x({"code":"forbidden","message":"permission denied; run with sudo (sudo kestramar set --operator=$USER lets you skip it)"})x");
  api.Reply("POST logout", 204);
  api.Reply("GET status", 200, std::string(kStatus));
  // The latency is in nanoseconds: 1540000 is 1.54 ms, printed as "1.5ms".
  api.Reply("POST ping", 200, R"({"peer":"host-a","ip":"100.64.0.2","relay":3,"latency":1540000})");
  api.Reply("POST dns/query", 200, R"({"rcode":"NOERROR","answers":["host-a. 60 IN AAAA fd7a::2"]})");
  api.Reply("GET api?path=%2Flogo", 200, R"({"type":"image/png","data":"iVBORwA="})");
  api.Reply("GET api?path=%2Fv1%2Fdevices", 200, R"({"devices":[]})");
  api.Reply("GET whois?addr=100.64.0.2", 200, R"({"node":{"id":"n2","name":"host-a","owner":"ann","addresses":["100.64.0.2"]}})");
  // The assigned exit differs from the selected and active one, so the marks must land on separate
  // rows: e1 gets "selected" and "active", e2 only "assigned".
  api.Reply("GET internet", 200,
            R"({"nodes":[{"id":"e1","name":"exit-a","alive":true},{"id":"e2","name":"exit-b","alive":false}],)"
            R"("assigned":"e2","selected":"e1","active":"e1"})");
  api.Reply("POST internet", 200, R"({"nodes":[]})");
  const std::string denied = "error: permission denied; run with sudo (sudo kestramar set --operator=$USER lets you skip it)\n";

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::vector<std::string> sent;  // the requests, in order
  };
  const Case cases[] = {
      {{"up"}, 0, "", "", {"POST up"}},
      {{"down"}, 1, "", denied, {"POST down"}},
      {{"logout"}, 0, "", "", {"POST logout"}},
      {{"status"}, 0,
       "State: running\nServer: https://s.test\nDevice: laptop 100.64.0.1 fd7a::1\n"
       "host-a\t100.64.0.2\tonline\tdirect 192.0.2.2:41641\n"
       "host-b\t100.64.0.3\toffline\trelay 7\n"
       "host-c\t-\toffline\t-\n",
       "", {"GET status"}},
      {{"status", "--json"}, 0, std::string(kStatus), "", {"GET status"}},
      {{"ping", "host-a", "--count", "2"}, 0,
       "pong from host-a (100.64.0.2) via relay 3 in 1.5ms\npong from host-a (100.64.0.2) via relay 3 in 1.5ms\n", "",
       {R"(POST ping {"target":"host-a"})", R"(POST ping {"target":"host-a"})"}},
      {{"dns", "host-a", "aaaa"}, 0, "NOERROR\nhost-a. 60 IN AAAA fd7a::2\n", "",
       {R"(POST dns/query {"name":"host-a","type":"aaaa"})"}},
      {{"api", "/logo"}, 1, "", "error: the reply is an image; use --out FILE\n", {"GET api?path=%2Flogo"}},
      {{"api", "/v1/devices"}, 0, R"({"devices":[]})", "", {"GET api?path=%2Fv1%2Fdevices"}},
      {{"whois", "100.64.0.2"}, 0, "Name: host-a\nID: n2\nOwner: ann\nAddresses: 100.64.0.2\n", "",
       {"GET whois?addr=100.64.0.2"}},
      {{"internet", "list"}, 0, "e1\texit-a\talive\tselected\tactive\ne2\texit-b\tdead\tassigned\n", "", {"GET internet"}},
      {{"internet", "use", "exit-a"}, 0, "", "", {R"(POST internet {"exit":"exit-a"})"}},
      {{"internet", "off"}, 0, "", "", {R"(POST internet {"exit":""})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Ran r = RunCLI(api, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Also shows that the image refused without --out was still fetched: the command learns the
    // type only from the reply.
    EXPECT_EQ(api.Seen(), c.sent);
  }

  // The image to a file.
  const Ran img = RunCLI(api, {"api", "/logo", "--out", api.File("logo.png")});
  EXPECT_EQ(img.code, 0) << img.err;
  std::ifstream f(api.File("logo.png"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The length is given because the last byte is a NUL, which would end a plain C string one byte
  // early.
  EXPECT_EQ(bytes, std::string("\x89PNG\0", 5));
}

TEST(Commands, SetChangesOnlyTheGivenFields) {
  FakeAPI api;
  // The fake doesn't store what is posted, so each case starts from these same preferences.
  api.Reply("GET prefs", 200, R"({"advertiseRoutes":["10.1.0.0/16"],"exitNode":"e1","operator":1000})");
  api.Reply("POST prefs", 204);
  struct Case {
    std::vector<std::string> args;
    std::string posted;
  };
  // Fields not named on the command line must come back as they were read. An empty
  // --advertise-routes= posts an empty list, while an empty --exit-node=, --no-dns=false and
  // --operator=root show up as fields left out.
  const Case cases[] = {
      {{"set", "--no-dns"}, R"({"advertiseRoutes":["10.1.0.0/16"],"exitNode":"e1","noDns":true,"operator":1000})"},
      {{"set", "--advertise-routes", "10.9.0.0/16,192.168.0.0/24", "--internet-off=true", "--exit-node="},
       R"({"advertiseRoutes":["10.9.0.0/16","192.168.0.0/24"],"internetOff":true,"operator":1000})"},
      {{"set", "--advertise-routes="}, R"({"advertiseRoutes":[],"exitNode":"e1","operator":1000})"},
      {{"set", "--operator", "4242", "--no-dns=false"}, R"({"advertiseRoutes":["10.1.0.0/16"],"exitNode":"e1","operator":4242})"},
      {{"set", "--operator=root"}, R"({"advertiseRoutes":["10.1.0.0/16"],"exitNode":"e1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Ran r = RunCLI(api, c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The preferences are read first and then posted back whole, so the order of the two requests
    // matters.
    EXPECT_EQ(api.Seen(), (std::vector<std::string>{"GET prefs", "POST prefs " + c.posted}));
  }
}

TEST(Commands, UsageAndUnreachableDaemon) {
  FakeAPI api;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_begins;
  };
  const Case cases[] = {
      {{"frobnicate"}, 2, "unknown command: frobnicate\nusage: kestramar"},
      {{"ping"}, 2, "ping needs one TARGET\nusage: kestramar"},
      {{"ping", "host-a", "--count", "zero"}, 2, "invalid value for --count"},
      {{"status", "--colour"}, 2, "unknown flag: --colour"},
      {{"set", "--advertise-routes", "10.0.0.0/99"}, 2, "invalid value for --advertise-routes"},
      {{"internet", "sideways"}, 2, "internet needs list, use NAME or off"},
      {{}, 2, "usage: kestramar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Ran r = RunCLI(api, c.args);
    EXPECT_EQ(r.code, c.code);
    // Only the beginning is compared, because the usage text may follow the message.
    EXPECT_TRUE(r.err.starts_with(c.err_begins)) << r.err;
  }
  // Checked once for all the cases: a usage error must be found before anything is sent.
  EXPECT_TRUE(api.Seen().empty());

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Nothing listens at this path and no such file exists, so connecting fails with the system's
  // "No such file or directory". Run is called directly because RunCLI would put in the fake's
  // socket.
  const std::vector<std::string> args{"--socket", api.File("nobody.sock"), "up"};
  EXPECT_EQ(cmd::Run(args, -1, out, err), 1);
  // The output isn't checked here; draining it closes the file.
  Drain(out);
  EXPECT_EQ(Drain(err), "error: cannot reach kestramard at " + api.File("nobody.sock") + ": No such file or directory\n");
}

TEST(Commands, NCCopiesStandardInputAndOutputThroughTheDial) {
  FakeAPI api;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const std::string sent = "hello, mesh\n";
  // The pipe has no reader yet, but its buffer easily holds these 12 bytes, so the write doesn't
  // block.
  ASSERT_EQ(::write(in[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(in[1]);  // the end of standard input ends our side
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const std::vector<std::string> args{"--socket", api.Socket(), "nc", "host-a", "8080"};
  // Returns once the far end closes: the end of the pipe ends our side, which ends the fake's read
  // loop, and the fake then shuts down its own side.
  EXPECT_EQ(cmd::Run(args, in[0], out, err), 0);
  ::close(in[0]);
  EXPECT_EQ(Drain(out), "hi HELLO, MESH\n") << "the bytes after the 101 first, then the echo, until the far end";
  EXPECT_EQ(Drain(err), "");
  EXPECT_EQ(api.Seen(), std::vector<std::string>{"POST dial?network=tcp&host=host-a&port=8080 kestramar-dial"});

  // 65536 is one more than the highest port, 65535, and must be refused as a usage error.
  const std::vector<std::string> bad{"--socket", api.Socket(), "nc", "host-a", "65536"};
  std::FILE* o2 = std::tmpfile();
  std::FILE* e2 = std::tmpfile();
  EXPECT_EQ(cmd::Run(bad, -1, o2, e2), 2);
  Drain(o2);
  EXPECT_TRUE(Drain(e2).starts_with("invalid port: 65536"));
}

}  // namespace
}  // namespace kestramar::cmd
