#include "internal/acmedns/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal/acmedns/test_fixture.h"
#include "platform/base/testing/shell.h"
#include "internal/core/certificates.h"

namespace kestramar::acmedns::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kZone = "acme.access.example.test.";
constexpr const char* kSoa =
    "acme.access.example.test. 10 IN SOA access.example.test. hostmaster.access.example.test. 1 3600 600 86400 10";

bool HaveTools() {
  return ::getuid() == 0 && base::testutil::Sh("command -v dig kdig >/dev/null && command -v kdig").status == 0;
}

// What dig or kdig printed of one reply.
struct Seen {
  std::string status;
  std::string flags;  // as printed, e.g. "qr aa rd"
  std::vector<std::string> answer, authority, additional;
  bool opt = false;
  std::string raw;
};

std::string Squeeze(const std::string& line) {
  std::istringstream in(line);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

Seen ParseOutput(const std::string& text) {
  Seen s;
  s.raw = text;
  std::vector<std::string>* section = nullptr;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find("status: "); at != std::string::npos && line.find("HEADER") != std::string::npos) {
      std::string rest = line.substr(at + 8);
      s.status = rest.substr(0, rest.find_first_of(",;"));
      continue;
    }
    if (line.starts_with(";; flags: ") || line.starts_with(";; Flags: ")) {
      std::string rest = line.substr(10);
      s.flags = Squeeze(rest.substr(0, rest.find(';')));
      continue;
    }
    if (line.find("OPT PSEUDOSECTION") != std::string::npos || line.find("EDNS PSEUDOSECTION") != std::string::npos) {
      s.opt = true;
      section = nullptr;
      continue;
    }
    if (line.starts_with(";; ANSWER SECTION")) section = &s.answer;
    else if (line.starts_with(";; AUTHORITY SECTION")) section = &s.authority;
    else if (line.starts_with(";; ADDITIONAL SECTION")) section = &s.additional;
    else if (line.empty() || line.starts_with(";")) {
      if (line.empty()) section = nullptr;
    } else if (section != nullptr) {
      section->push_back(Squeeze(line));
    }
  }
  return s;
}

std::vector<std::string> Lowered(std::vector<std::string> lines) {
  for (auto& l : lines)
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lines;
}

class AnswerTest : public ZoneServerTest {
 protected:
  void SetUp() override {
    ZoneServerTest::SetUp();
    if (HasFatalFailure()) return;
    if (!HaveTools()) GTEST_SKIP() << "needs root, dig and kdig";
    ASSERT_TRUE(ns_.ok()) << ns_.error();
    idle_ = MakeZone(org_, "idle.test");
    busy_ = MakeZone(org_, "busy.test");
    svc_->Certificates().SetACMEChallenge(busy_, "old-value", true);
    now_ms_ += std::chrono::milliseconds(10min + 1s).count();
    svc_->Certificates().SetACMEChallenge(busy_, "zz-value", true);
    svc_->Certificates().SetACMEChallenge(busy_, "aa-value", true);
    auto addr = ListenIn(ns_, NewServer(), "127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
  }

  // Asks with `tool` ("dig" or "kdig"); `args` are the query's own.
  Seen Ask(const std::string& tool, const std::string& args, int port = 0) {
    const std::string common =
        tool == "dig" ? " +time=5 +tries=1 +noall +comments +answer +authority +additional "
                      : " +time=5 +retry=0 +edns +noall +header +comments +answer +authority +additional +opt ";
    auto r = base::testutil::Sh(ns_.Exec() + tool + " @127.0.0.1 -p " + std::to_string(port ? port : port_) +
                                common + args);
    return ParseOutput(r.out);
  }
  std::string Txt(const std::string& owner, const std::string& text) {
    return owner + " 10 IN TXT \"" + text + "\"";
  }

  dns::testing::LoopbackNetns ns_;
  std::string idle_, busy_;
  int port_ = 0;
};

TEST_F(AnswerTest, TheZoneAnswersOverUdpAndTcpToDigAndKdig) {
  const std::string idle = idle_ + "." + kZone;
  const std::string busy = busy_ + "." + kZone;
  std::string upper = busy;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string query;
    std::string status;
    bool aa;
    std::vector<std::string> answer, authority;
  };
  const std::vector<Case> cases = {
      // A known label with nothing pending answers the label itself.
      {idle + " TXT", "NOERROR", true, {Txt(idle, idle_)}, {}},
      // Live values after the label, in ascending order; the expired one gone.
      {busy + " TXT", "NOERROR", true, {Txt(busy, busy_), Txt(busy, "aa-value"), Txt(busy, "zz-value")}, {}},
      // The owner keeps the question's case.
      {upper + " TXT", "NOERROR", true, {Txt(upper, busy_), Txt(upper, "aa-value"), Txt(upper, "zz-value")}, {}},
      {idle + " A", "NOERROR", true, {}, {kSoa}},
      {"deeper." + idle + " TXT", "NXDOMAIN", true, {}, {kSoa}},
      {std::string("nolabel.") + kZone + " TXT", "NXDOMAIN", true, {}, {kSoa}},
      {std::string(kZone) + " NS", "NOERROR", true, {std::string(kZone) + " 10 IN NS access.example.test."}, {}},
      {std::string(kZone) + " SOA", "NOERROR", true, {kSoa}, {}},
      {std::string(kZone) + " TXT", "NOERROR", true, {}, {kSoa}},
      {std::string(kZone) + " A", "NOERROR", true, {}, {kSoa}},
      {"ACME.Access.Example.Test. NS", "NOERROR", true, {std::string(kZone) + " 10 IN NS access.example.test."}, {}},
      // Outside the zone, and another class: refused without AA.
      {"access.example.test. NS", "REFUSED", false, {}, {}},
      {"xacme.access.example.test. TXT", "REFUSED", false, {}, {}},
      {"example.org. A", "REFUSED", false, {}, {}},
      {idle + " TXT -c CH", "REFUSED", false, {}, {}},
  };
  for (const std::string tool : {"dig", "kdig"}) {
    for (const std::string transport : {"", " +tcp"}) {
      for (const Case& c : cases) {
        const Seen s = Ask(tool, c.query + transport);
        const std::string where = tool + " " + c.query + transport + "\n" + s.raw;
        EXPECT_EQ(s.status, c.status) << where;
        EXPECT_EQ(s.flags, c.aa ? "qr aa rd" : "qr rd") << where;
        // kdig prints owner names lower-cased; dig as they came.
        if (tool == "kdig") {
          EXPECT_EQ(Lowered(s.answer), Lowered(c.answer)) << where;
        } else {
          EXPECT_EQ(s.answer, c.answer) << where;
        }
        EXPECT_EQ(s.authority, c.authority) << where;
        EXPECT_THAT(s.additional, IsEmpty()) << where;
        // Both tools ask with EDNS; the reply never carries an OPT record.
        EXPECT_FALSE(s.opt) << where;
      }
    }
  }
}

TEST_F(AnswerTest, WithoutFlagOrPublicHostEverythingIsRefusedAndADatabaseFailureIsNxdomain) {
  const std::string idle = idle_ + "." + kZone;
  auto refused_everywhere = [&](const std::string& why) {
    for (const std::string& q : std::vector<std::string>{std::string(kZone) + " NS", idle + " TXT", idle + " TXT +tcp"}) {
      const Seen s = Ask("dig", q);
      EXPECT_EQ(s.status, "REFUSED") << why << ": " << q << "\n" << s.raw;
      EXPECT_EQ(s.flags, "qr rd") << why << ": " << q;
    }
  };
  svc_->Certificates().ACMEDNS = false;
  refused_everywhere("flag off");
  svc_->Certificates().ACMEDNS = true;
  SetPublicURL("file:///no/host");
  refused_everywhere("no public host");
  SetPublicURL("https://access.example.test");
  EXPECT_EQ(Ask("dig", idle + " TXT").answer, (std::vector<std::string>{Txt(idle, idle_)}));

  Exec("ALTER TABLE external_zones RENAME TO external_zones_gone");
  for (const std::string& q : std::vector<std::string>{idle + " TXT", idle + " A +tcp"}) {
    const Seen s = Ask("dig", q);
    EXPECT_EQ(s.status, "NXDOMAIN") << q << "\n" << s.raw;
    EXPECT_THAT(s.authority, ElementsAre(kSoa)) << q;
  }
  std::vector<LabelAnswer> together(2);
  svc_->Certificates().ACMEAnswers(ctx_, std::vector<std::string_view>{idle_, busy_}, together);
  EXPECT_EQ(together, (std::vector<LabelAnswer>(2, LabelAnswer{{}, false})));
  Exec("ALTER TABLE external_zones_gone RENAME TO external_zones");
}

TEST_F(AnswerTest, TheZoneFollowsAChangeOfThePublicURL) {
  const std::string other = "acme.other.example.test.";
  SetPublicURL("https://Other.Example.TEST:8443/base/");
  for (const std::string& q : {other + " NS", other + " NS +tcp"}) {
    const Seen s = Ask("dig", q);
    EXPECT_EQ(s.status, "NOERROR") << q << "\n" << s.raw;
    EXPECT_EQ(s.answer, (std::vector<std::string>{other + " 10 IN NS other.example.test."})) << q;
  }
  const std::string idle = idle_ + "." + other;
  EXPECT_EQ(Ask("dig", idle + " TXT").answer, (std::vector<std::string>{Txt(idle, idle_)}));
  EXPECT_EQ(Ask("dig", std::string(kZone) + " NS").status, "REFUSED");

  SetPublicURL("https://access.example.test");
  EXPECT_EQ(Ask("dig", other + " NS").status, "REFUSED");
  EXPECT_EQ(Ask("dig", std::string(kZone) + " SOA").answer, (std::vector<std::string>{kSoa}));
}

// A raw socket in the namespace, for what the tools cannot send.
class RawClient {
 public:
  RawClient(const dns::testing::LoopbackNetns& ns, int type, int port) {
    dns::testing::InNetns in(ns);
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = in.ok() && fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    tcp_ = type == SOCK_STREAM;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(const dns::Message& m) {
    std::vector<std::uint8_t> wire;
    if (!dns::Pack(m, wire)) return false;
    return SendRaw(std::move(wire));
  }
  bool SendRaw(std::vector<std::uint8_t> wire) {
    if (tcp_) {
      const std::uint8_t len[2] = {static_cast<std::uint8_t>(wire.size() >> 8), static_cast<std::uint8_t>(wire.size())};
      wire.insert(wire.begin(), len, len + 2);
    }
    return ::send(fd_, wire.data(), wire.size(), 0) == static_cast<ssize_t>(wire.size());
  }
  // The reply, or nothing when none came within `wait` (over TCP also when
  // the server closed the connection).
  std::optional<dns::Message> Receive(std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> buf(65536);
    std::size_t have = 0;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      const ssize_t n = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) return std::nullopt;
      have += static_cast<std::size_t>(n);
      std::span<const std::uint8_t> msg(buf.data(), have);
      if (tcp_) {
        if (have < 2) continue;
        const std::size_t len = (std::size_t{buf[0]} << 8) | buf[1];
        if (have < 2 + len) continue;
        msg = msg.subspan(2, len);
      }
      dns::Message m;
      if (!dns::Parse(msg, m)) return std::nullopt;
      return m;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool tcp_ = false;
};

dns::Message Query(std::uint8_t opcode, std::vector<std::string> names, bool qr = false) {
  dns::Message m;
  m.id = 0x4242;
  m.opcode = opcode;
  m.qr = qr;
  m.rd = true;
  for (const auto& n : names) {
    auto& q = m.question.Add();
    q.name = n;
    q.type = dns::kTypeTXT;
  }
  return m;
}

TEST_F(AnswerTest, MalformedRequestsAreRefusedAndResponsesGetNoReply) {
  const std::string idle = idle_ + "." + kZone;
  struct Case {
    const char* what;
    dns::Message query;
  };
  const std::vector<Case> refused = {
      {"opcode NOTIFY", Query(dns::kOpNotify, {idle})},
      {"opcode UPDATE", Query(dns::kOpUpdate, {idle})},
      {"no question", Query(dns::kOpQuery, {})},
      {"two questions", Query(dns::kOpQuery, {idle, idle})},
  };
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const Case& c : refused) {
      RawClient client(ns_, type, port_);
      ASSERT_TRUE(client.ok());
      ASSERT_TRUE(client.Send(c.query));
      auto reply = client.Receive(5s);
      ASSERT_TRUE(reply) << c.what;
      EXPECT_EQ(reply->id, 0x4242) << c.what;
      EXPECT_TRUE(reply->qr) << c.what;
      EXPECT_EQ(reply->opcode, c.query.opcode) << c.what;
      EXPECT_EQ(reply->rcode, dns::kRefused) << c.what;
      EXPECT_FALSE(reply->aa) << c.what;
      // Flags other than QUERY's are not copied.
      EXPECT_EQ(reply->rd, c.query.opcode == dns::kOpQuery) << c.what;
      EXPECT_EQ(reply->question.size(), c.query.question.empty() ? 0u : 1u) << c.what;
      EXPECT_TRUE(reply->answer.empty() && reply->authority.empty() && reply->additional.empty()) << c.what;
    }
    // A message that is itself a response, or one that does not parse, is
    // never answered; a query sent next on the same socket still is (over
    // TCP the server has closed the connection instead).
    const dns::Message response = Query(dns::kOpQuery, {idle}, true);
    std::vector<std::uint8_t> garbage = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3f};
    for (int bad = 0; bad < 2; ++bad) {
      RawClient client(ns_, type, port_);
      ASSERT_TRUE(client.ok());
      ASSERT_TRUE(bad == 0 ? client.Send(response) : client.SendRaw(garbage));
      EXPECT_FALSE(client.Receive(1500ms)) << (type == SOCK_STREAM ? "tcp " : "udp ") << bad;
      if (type == SOCK_DGRAM) {
        ASSERT_TRUE(client.Send(Query(dns::kOpQuery, {idle})));
        auto reply = client.Receive(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rcode, dns::kNoError);
      }
    }
  }
}

// Queries sent back to back (read in one batch, as far as they arrive
// together) each get their own reply: the labels' texts in order, or
// NXDOMAIN.
TEST_F(AnswerTest, QueriesThatComeTogetherEachGetTheirOwnAnswer) {
  RawClient client(ns_, SOCK_DGRAM, port_);
  ASSERT_TRUE(client.ok());
  const std::vector<std::string> labels = {busy_, "unknown", idle_, busy_, "unknown", idle_};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    dns::Message q = Query(dns::kOpQuery, {labels[i] + "." + kZone});
    q.id = static_cast<std::uint16_t>(100 + i);
    ASSERT_TRUE(client.Send(q));
  }
  std::map<int, std::vector<std::string>> texts;  // by ID; NXDOMAIN as one "NXDOMAIN"
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto reply = client.Receive(5s);
    ASSERT_TRUE(reply) << i;
    auto& got = texts[reply->id];
    if (reply->rcode == dns::kNXDomain) got.push_back("NXDOMAIN");
    for (const dns::Record& r : reply->answer) got.push_back(r.rdata.strings[0]);
  }
  const std::vector<std::string> busy = {busy_, "aa-value", "zz-value"}, idle = {idle_}, nx = {"NXDOMAIN"};
  EXPECT_EQ(texts, (std::map<int, std::vector<std::string>>{
                       {100, busy}, {101, nx}, {102, idle}, {103, busy}, {104, nx}, {105, idle}}));

  // The service's answers of several labels at once (one read transaction).
  std::string upper = busy_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<std::string_view> asked = {upper, "unknown", idle_, busy_};
  std::vector<LabelAnswer> together(asked.size(), LabelAnswer{{"left over"}, true});
  svc_->Certificates().ACMEAnswers(ctx_, asked, together);
  EXPECT_EQ(together, (std::vector<LabelAnswer>{{busy, true}, {{}, false}, {idle, true}, {busy, true}}));
}

class ListenTest : public ZoneServerTest {
 protected:
  void SetUp() override {
    ZoneServerTest::SetUp();
    if (HasFatalFailure()) return;
    if (!HaveTools()) GTEST_SKIP() << "needs root, dig and kdig";
    ASSERT_TRUE(ns_.ok()) << ns_.error();
  }
  dns::testing::LoopbackNetns ns_;
};

TEST_F(ListenTest, UdpAndTcpShareOnePortForV4AndV6) {
  for (const std::string address : {"127.0.0.1:0", "[::1]:0"}) {
    auto got = ListenIn(ns_, NewServer(), address);
    ASSERT_TRUE(got) << got.error().message();
    const std::string host = address.substr(0, address.rfind(':'));
    ASSERT_TRUE(got->starts_with(host + ":")) << *got;
    const std::string port = got->substr(got->rfind(':') + 1);
    ASSERT_NE(port, "0");
    const std::string server = host == "[::1]" ? "::1" : host;
    for (const std::string transport : {"+notcp", "+tcp"}) {
      auto r = base::testutil::Sh(ns_.Exec() + "dig @" + server + " -p " + port + " +time=5 +tries=1 +short " +
                                  transport + " acme.access.example.test. NS");
      EXPECT_EQ(r.out, "access.example.test.\n") << address << " " << transport;
    }
  }
}

inline const base::ContextKey<std::string> kStartedBy;

// The server runs under the context it was started with: the reads of its
// answers see that context's values, whether one query reads alone or
// several together.
TEST_F(ListenTest, TheAnswersReadUnderTheStartingContext) {
  for (const bool together : {false, true}) {
    Server& s = NewServer();
    std::mutex mu;
    std::vector<std::string> seen;
    auto note = [&](const base::Context& ctx) {
      const std::string* v = ctx.Value(kStartedBy);
      std::lock_guard lock(mu);
      seen.push_back(v ? *v : "(none)");
    };
    s.Answers = [&](const base::Context& ctx, const std::string&) {
      note(ctx);
      return LabelAnswer{{"t"}, true};
    };
    if (together) {
      s.AnswersTogether = [&](const base::Context& ctx, std::span<const std::string_view>,
                              std::span<LabelAnswer> out) {
        note(ctx);
        for (auto& a : out) a = LabelAnswer{{"t"}, true};
      };
    } else {
      s.AnswersTogether = nullptr;
    }
    auto got = ListenIn(ns_, s, "127.0.0.1:0", base::Context::Background().WithValue(kStartedBy, std::string("test")));
    ASSERT_TRUE(got) << got.error().message();
    auto r = base::testutil::Sh(ns_.Exec() + "dig @127.0.0.1 -p " + got->substr(got->rfind(':') + 1) +
                                " +time=5 +tries=1 +short somelabel.acme.access.example.test. TXT");
    EXPECT_EQ(r.out, "\"t\"\n") << together;
    s.Close();  // before the answers' captures go
    EXPECT_EQ(seen, std::vector<std::string>{"test"}) << together;
  }
}

TEST_F(ListenTest, ATakenTcpPortFailsAndFreesTheUdpPort) {
  int tcp = -1;
  int port = 0;
  {
    dns::testing::InNetns in(ns_);
    ASSERT_TRUE(in.ok());
    tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(tcp, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto got = ListenIn(ns_, NewServer(), address);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("in use"), std::string::npos) << got.error().message();
  ::close(tcp);
  // The UDP port is free again: a second try takes both.
  auto again = ListenIn(ns_, NewServer(), address);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, address);
}

}  // namespace
}  // namespace kestramar::acmedns::testing
