// Packet scripts: one stack on a QueueLink on the manual clock, driven by
// the segments and calls of a text file under testdata/tcp/.
//
// A line is "TIME WHAT ...": TIME is "+S" (seconds after the previous line)
// or "S" (after the start). WHAT is a segment, "in" (to the stack) or
// "out" (expected from it), with fields FLAGS SEQ ACK WINDOW [OPTIONS]:
//   FLAGS   letters of S, A, F, R, P, or "." for none
//   SEQ     N or N:M (M-N payload bytes); the stack's numbers count from its
//           initial sequence number, the peer's are as written
//   ACK     likewise (the stack's acknowledgements name the peer's numbers)
//   WINDOW  the raw 16-bit field
//   OPTIONS comma-separated mss=N, ws=N, sackok, ts=VAL/ECR (ECR "*" in an
//           "in" line echoes the stack's last value), sack=A:B/C:D (the
//           stack's numbers); "-" for none. Unchecked when left off an out
//           line.
// "*" matches any value of a field of an out line. Or WHAT is a call:
// listen PORT, connect PORT, accept, write N, read N, eof, error TEXT,
// shutdown, close, abort, state NAME, sack off, keepalive IDLE INTERVAL
// COUNT, none (nothing is waiting to go out), icmp host|port SEQ (a
// destination-unreachable error from the peer quoting the stack's segment
// at SEQ).

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/packet/packets_test.h"
#include "platform/packet/views.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/tcp_options.h"
#include "platform/ustack/testing.h"

namespace kestramar::ustack {
namespace {

namespace pt = packet::testutil;
using namespace testutil;
using packet::TcpView;

// Drops empty pieces, so several spaces between words count as one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) {
    if (!cur.empty()) out.push_back(cur);
  }
  return out;
}

// The dot and unknown letters add no bit; "SA" gives SYN and ACK together.
std::uint8_t ParseFlags(const std::string& f) {
  std::uint8_t v = 0;
  for (char c : f) {
    switch (c) {
      case 'S': v |= TcpView::kSyn; break;
      case 'A': v |= TcpView::kAck; break;
      case 'F': v |= TcpView::kFin; break;
      case 'R': v |= TcpView::kRst; break;
      case 'P': v |= TcpView::kPsh; break;
      default: break;
    }
  }
  return v;
}

// Takes a plain pointer, so the connection must outlive the coroutine; ~Script sees to that. The
// result is dropped because scripts check the segments and the state instead.
base::Task<void> Connect(TcpConn* conn, netip::AddrPort to) {
  auto st = co_await conn->AsyncConnect(base::Context::Background(), to);
  static_cast<void>(st);
}

// Holds one stack, its link and at most one listener and one connection. Run feeds each line to
// Step, which first moves the clock and then acts. Out learns the stack's initial sequence number
// and last timestamp, which In and Icmp use later, so the line expecting the stack's SYN or
// SYN-ACK must come before lines that name its numbers.
class Script {
 public:
  explicit Script(std::string name) : name_(std::move(name)), clock_(std::chrono::system_clock::now()) {
    link_ = std::make_shared<QueueLink>(4096, 1280);
    Options o;
    o.tcp = true;
    stack_ = std::make_unique<Stack>(loop_.io.get_executor(), clock_, base::Logger(), o);
    stack_->SetSack(true);
    if (!stack_->CreateNic(1, link_) || !stack_->AddAddress(1, P("192.0.2.1/24")) ||
        !stack_->SetRoutes({{P("0.0.0.0/0"), 1}})) {
      std::abort();
    }
  }
  ~Script() {
    // A connect still waiting ends with the stack, before its connection goes.
    stack_->Close();
    // Settling lets the coroutine from core_connect finish while conn_ still exists.
    Settle(*stack_);
    Settle(*stack_);
    conn_.reset();
    listener_.reset();
  }

  // Stops at the first line that fails, since the lines after it build on the same connection and
  // would only report follow-on errors. The trace adds script name and line number to each
  // failure.
  void Run(const std::string& path) {
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      auto words = Split(line, ' ');
      if (words.empty()) continue;
      SCOPED_TRACE(name_ + ":" + std::to_string(number) + ": " + line);
      Step(words);
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
    }
  }

 private:
  void Advance(const std::string& t) {
    const double secs = std::stod(t[0] == '+' ? t.substr(1) : t);
    // Rounding guards against a decimal fraction landing a nanosecond short of a timer.
    const std::chrono::nanoseconds at(std::llround(secs * 1e9));
    // At 1 s, "+0.5" leads to 1.5 s and "3" leads to 3 s, moving the clock by 2 s.
    const auto target = t[0] == '+' ? now_ + at : at;
    const auto delta = target - now_;
    now_ = target;
    if (delta.count() > 0) clock_.Advance(delta);
    // Runs even when the time stands still, so work left from the step before is done first.
    Settle(*stack_);
    Settle(*stack_);
  }

  // The steps that return early work without a connection; those below the check need conn_. Each
  // word list must hold a time and a step name.
  void Step(const std::vector<std::string>& w) {
    Advance(w[0]);
    const std::string& what = w[1];
    if (what == "in") return In(w);
    if (what == "icmp") return Icmp(w);
    if (what == "out") return Out(w);
    if (what == "listen") {
      auto l = stack_->ListenTcp({A("192.0.2.1"), static_cast<std::uint16_t>(std::stoi(w[2]))});
      ASSERT_TRUE(l) << l.error().message();
      listener_ = std::move(*l);
      stack_port_ = static_cast<std::uint16_t>(std::stoi(w[2]));
      // In sends its segments from this port, which plays the client.
      peer_port_ = 5000;
      return;
    }
    if (what == "connect") {
      peer_port_ = static_cast<std::uint16_t>(std::stoi(w[2]));
      auto c = stack_->NewTcpEndpoint(kIpv4);
      ASSERT_TRUE(c);
      conn_ = std::move(*c);
      auto st = core_connect();
      ASSERT_TRUE(st) << st.error().message();
      // Read after core_connect has let the connect run, as the local port is taken from the
      // connection and not from the script.
      stack_port_ = conn_->Local().port();
      return;
    }
    if (what == "accept") {
      ASSERT_TRUE(listener_);
      conn_ = listener_->TryAccept();
      ASSERT_TRUE(conn_) << "nothing to accept";
      return;
    }
    if (what == "sack") {
      stack_->SetSack(w[2] != "off");
      return;
    }
    ASSERT_TRUE(conn_) << "no connection";
    if (what == "write") {
      std::vector<std::uint8_t> data(std::stoul(w[2]), 'w');
      std::size_t n = 0;
      auto ec = conn_->TryWrite(data, n);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(n, data.size());
    } else if (what == "read") {
      // One byte more than expected is asked for, so surplus data shows up as a wrong count: "read
      // 100" offers 101 bytes.
      std::vector<std::uint8_t> buf(std::stoul(w[2]) + 1);
      std::size_t n = 0;
      auto ec = conn_->TryRead(buf, n);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, buf.size() - 1);
    } else if (what == "eof" || what == "error") {
      std::uint8_t b[16];
      std::size_t n = 0;
      // Data still unread would make this read succeed and the check fail, so a script reads
      // everything first.
      auto ec = conn_->TryRead(b, n);
      if (what == "eof") {
        EXPECT_EQ(ec, boost::asio::error::eof);
      } else {
        EXPECT_EQ(ec.message(), ErrorText(w));
      }
    } else if (what == "shutdown") {
      conn_->AsyncShutdownWrite([](boost::system::error_code) {});
    } else if (what == "close") {
      conn_->Close();
    } else if (what == "abort") {
      conn_->Abort();
    } else if (what == "state") {
      EXPECT_EQ(TcpStateText(conn_->State()), w[2]);
    } else if (what == "keepalive") {
      conn_->SetKeepalive(std::chrono::seconds(std::stoi(w[2])), std::chrono::seconds(std::stoi(w[3])),
                          std::stoi(w[4]));
    } else if (what == "none") {
      // Takes a packet off the queue if there is one. The message, and with it *p, is evaluated
      // only when the check fails.
      auto p = link_->ReadOutbound();
      EXPECT_FALSE(p) << "unexpected " << Describe(*p);
    } else {
      FAIL() << "unknown step " << what;
    }
    Settle(*stack_);
  }

  // Joins the words again with single spaces, since the line was split at them.
  static std::string ErrorText(const std::vector<std::string>& w) {
    std::string t;
    for (std::size_t i = 2; i < w.size(); ++i) t += (i > 2 ? " " : "") + w[i];
    return t;
  }

  // Reports only that the connect was started. It cannot wait for the result, because the peer's
  // answer comes from later lines of the script.
  base::Status core_connect() {
    // The handshake is scripted: the connect is started and left to run.
    auto* conn = conn_.get();
    const netip::AddrPort to{A("192.0.2.2"), peer_port_};
    boost::asio::co_spawn(stack_->executor(), Connect(conn, to), boost::asio::detached);
    Settle(*stack_);
    return base::Ok();
  }

  // With iss_ at 5000, "1" names 5001, the first byte after the SYN. Parsing as a 64-bit number
  // lets values above 2^31 through, and the sum wraps as sequence numbers do.
  std::uint32_t Num(const std::string& f, bool ours) const {
    return ours ? iss_ + static_cast<std::uint32_t>(std::stoll(f)) : static_cast<std::uint32_t>(std::stoll(f));
  }

  // Builds a segment from the peer, injects it into the link and lets the stack react before the
  // next line.
  void In(const std::vector<std::string>& w) {
    ASSERT_GE(w.size(), 6u);
    const std::uint8_t flags = ParseFlags(w[2]);
    auto range = Split(w[3], ':');
    const std::uint32_t seq = Num(range[0], false);
    // "1:101" means 100 payload bytes; a single number means none.
    const std::size_t len = range.size() > 1 ? std::stoul(range[1]) - std::stoul(range[0]) : 0;
    const std::uint32_t ack = w[4] == "*" || w[4] == "." ? 0 : Num(w[4], true);
    pt::Packet opts;
    if (w.size() > 6 && w[6] != "-") {
      for (const auto& o : Split(w[6], ',')) {
        auto kv = Split(o, '=');
        if (kv[0] == "mss") {
          const auto v = std::stoi(kv[1]);
          // The value goes out in network order: 1460 becomes the bytes 5 and 180. The options
          // below put NOPs in front to keep the list a multiple of four bytes long.
          opts.insert(opts.end(), {2, 4, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        } else if (kv[0] == "ws") {
          opts.insert(opts.end(), {1, 3, 3, static_cast<std::uint8_t>(std::stoi(kv[1]))});
        } else if (kv[0] == "sackok") {
          opts.insert(opts.end(), {1, 1, 4, 2});
        } else if (kv[0] == "ts") {
          auto ve = Split(kv[1], '/');
          const std::uint32_t val = static_cast<std::uint32_t>(std::stoll(ve[0]));
          const std::uint32_t ecr = ve[1] == "*" ? last_ts_ : static_cast<std::uint32_t>(std::stoll(ve[1]));
          opts.insert(opts.end(), {1, 1, 8, 10});
          for (std::uint32_t v : {val, ecr}) {
            opts.insert(opts.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
          }
        } else if (kv[0] == "sack") {
          auto blocks = Split(kv[1], '/');
          opts.insert(opts.end(), {1, 1, 5, static_cast<std::uint8_t>(2 + 8 * blocks.size())});
          for (const auto& b : blocks) {
            auto se = Split(b, ':');
            for (const auto& x : se) {
              // The peer's SACK blocks describe data the stack sent, so they count from iss_.
              const std::uint32_t v = Num(x, true);
              opts.insert(opts.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
            }
          }
        } else if (kv[0] == "bad") {
          opts.insert(opts.end(), {2, 8, 0, 0});  // an MSS option longer than what follows
        }
      }
    }
    pt::Packet tcp = pt::Tcp(peer_port_, stack_port_, flags, opts, pt::Packet(len, 'p'));
    // Sequence, acknowledgement and window sit at bytes 4, 8 and 14 of the TCP header.
    packet::Store32(tcp.data() + 4, seq);
    packet::Store32(tcp.data() + 8, ack);
    packet::Store16(tcp.data() + 14, static_cast<std::uint16_t>(std::stoi(w[5])));
    link_->Inject(kIpv4, pt::Ipv4(packet::kProtoTcp, A("192.0.2.2"), A("192.0.2.1"), tcp));
    Settle(*stack_);
    Settle(*stack_);
  }

  void Icmp(const std::vector<std::string>& w) {
    ASSERT_EQ(w.size(), 4u);
    // The quoted datagram: the stack's IPv4 header and the first 8 bytes of
    // its TCP header, as a router or the peer would send them back.
    pt::Packet quoted = pt::Ipv4(packet::kProtoTcp, A("192.0.2.1"), A("192.0.2.2"),
                                 pt::Tcp(stack_port_, peer_port_, TcpView::kAck, {}, {}));
    // The sequence number is 4 bytes into the TCP header, behind 20 bytes of IPv4 header. The 8
    // bytes kept below hold the ports and this number, which name the connection and the segment.
    packet::Store32(quoted.data() + 20 + 4, Num(w[3], true));
    quoted.resize(20 + 8);
    // Code 3 is port unreachable and 1 host unreachable; a word other than "port" gives the
    // latter.
    const std::uint8_t code = w[2] == "port" ? 3 : 1;
    pt::Packet icmp = pt::Icmp(packet::Icmp4View::kDestUnreachable, code, 0, 0, quoted);
    link_->Inject(kIpv4, pt::Ipv4(packet::kProtoIcmp4, A("192.0.2.2"), A("192.0.2.1"), icmp));
    Settle(*stack_);
    Settle(*stack_);
  }

  static std::string Describe(const PacketBuf& p) {
    auto ip = packet::Ipv4View::Parse(p.bytes());
    if (!ip) return "not IPv4";
    auto t = TcpView::Parse(p.bytes().subspan(ip->HeaderLen()));
    if (!t) return "not TCP";
    std::ostringstream o;
    o << "flags " << int(t->Flags()) << " seq " << t->Seq() << " ack " << t->Ack() << " win " << t->Window()
      << " len " << t->Payload().size();
    return o.str();
  }

  // Takes the next packet the stack sent and compares it field by field, so out lines must follow
  // the order of sending.
  void Out(const std::vector<std::string>& w) {
    ASSERT_GE(w.size(), 6u);
    auto p = link_->ReadOutbound();
    ASSERT_TRUE(p) << "no segment went out";
    auto ip = packet::Ipv4View::Parse(p->bytes());
    ASSERT_TRUE(ip);
    auto t = TcpView::Parse(p->bytes().subspan(ip->HeaderLen()));
    ASSERT_TRUE(t);
    SCOPED_TRACE(Describe(*p));
    const std::uint8_t flags = ParseFlags(w[2]);
    // PSH is masked on both sides, so a script can show it but it is not checked.
    EXPECT_EQ(t->Flags() & ~TcpView::kPsh, flags & ~TcpView::kPsh) << "flags";
    // On an active open the stack's SYN reveals its initial number and port. This comes before the
    // sequence check, so the SYN itself reads as 0.
    if (t->Flags() & TcpView::kSyn && !(t->Flags() & TcpView::kAck) && conn_ && listener_ == nullptr) {
      iss_ = t->Seq();
      stack_port_ = t->SrcPort();
    }
    if ((t->Flags() & (TcpView::kSyn | TcpView::kAck)) == (TcpView::kSyn | TcpView::kAck)) iss_ = t->Seq();
    if (w[3] != "*") {
      auto range = Split(w[3], ':');
      // Unsigned subtraction gives the right distance even when the numbers wrap past 2^32.
      EXPECT_EQ(t->Seq() - iss_, static_cast<std::uint32_t>(std::stoll(range[0]))) << "seq";
      const std::size_t len = range.size() > 1 ? std::stoul(range[1]) - std::stoul(range[0]) : 0;
      EXPECT_EQ(t->Payload().size(), len) << "length";
    }
    if (w[4] != "*") {
      EXPECT_EQ(t->Ack(), static_cast<std::uint32_t>(std::stoll(w[4]))) << "ack";
    }
    if (w[5] != "*") {
      EXPECT_EQ(t->Window(), std::stoi(w[5])) << "window";
    }
    internal::TcpOptions got;
    ASSERT_TRUE(internal::ParseTcpOptions(t->Options(), got));
    if (got.has_ts) last_ts_ = got.ts_val;
    if (w.size() <= 6) return;
    bool want_mss = false, want_ws = false, want_sackok = false, want_ts = false, want_sack = false;
    if (w[6] != "-") {
      for (const auto& o : Split(w[6], ',')) {
        auto kv = Split(o, '=');
        const std::string v = kv.size() > 1 ? kv[1] : "";
        if (kv[0] == "mss") {
          want_mss = true;
          if (v != "*") {
      EXPECT_EQ(got.mss.value_or(0), std::stoi(v)) << "mss";
    }
        } else if (kv[0] == "ws") {
          want_ws = true;
          if (v != "*") {
      // A missing option turns into 255, which no real shift equals, so it fails here as well.
      EXPECT_EQ(got.wscale.value_or(255), std::stoi(v)) << "window scale";
    }
        } else if (kv[0] == "sackok") {
          want_sackok = true;
        } else if (kv[0] == "ts") {
          want_ts = true;
          auto ve = Split(v, '/');
          if (ve.size() == 2 && ve[1] != "*") {
      EXPECT_EQ(got.ts_ecr, static_cast<std::uint32_t>(std::stoll(ve[1])));
    }
        } else if (kv[0] == "sack") {
          want_sack = true;
          auto blocks = Split(v, '/');
          ASSERT_EQ(got.sack_count, blocks.size()) << "SACK blocks";
          for (std::size_t i = 0; i < blocks.size(); ++i) {
            auto se = Split(blocks[i], ':');
            // These blocks name data the peer sent, so they are compared as written, without iss_.
            EXPECT_EQ(got.sack[i].start, static_cast<std::uint32_t>(std::stoll(se[0]))) << "block " << i;
            EXPECT_EQ(got.sack[i].end, static_cast<std::uint32_t>(std::stoll(se[1]))) << "block " << i;
          }
        }
      }
    }
    // An option must be present exactly when the line lists it: "*" frees its value but not its
    // presence, and "-" rules out all five.
    EXPECT_EQ(got.mss.has_value(), want_mss) << "mss option";
    EXPECT_EQ(got.wscale.has_value(), want_ws) << "window scale option";
    EXPECT_EQ(got.sack_permitted, want_sackok) << "SACK permitted option";
    EXPECT_EQ(got.has_ts, want_ts) << "timestamp option";
    EXPECT_EQ(got.sack_count > 0, want_sack) << "SACK option";
  }

  std::string name_;
  // Declared before stack_, which runs on its executor, and therefore destroyed after it.
  Loop loop_;
  base::ManualClock clock_;
  // Time since the script started; Advance moves it together with clock_.
  std::chrono::nanoseconds now_{0};
  std::shared_ptr<QueueLink> link_;
  std::unique_ptr<Stack> stack_;
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<TcpConn> conn_;
  // Both are learned from the stack's own segments in Out and stay 0 until then.
  std::uint32_t iss_ = 0, last_ts_ = 0;
  std::uint16_t stack_port_ = 0, peer_port_ = 5000;
};

// Looks below KM_SOURCE_DIR, or the current directory when it is not set. With the error code
// given, a missing directory yields an empty list and no exception. Directory order is
// unspecified, so the list is sorted to keep the test order stable.
std::vector<std::string> ScriptFiles() {
  const char* root = std::getenv("KM_SOURCE_DIR");
  const std::filesystem::path dir = std::filesystem::path(root ? root : ".") / "platform/ustack/testdata/tcp";
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".script") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class TcpScript : public ::testing::TestWithParam<std::string> {};

TEST_P(TcpScript, Runs) {
  Script s(std::filesystem::path(GetParam()).filename().string());
  s.Run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Scripts, TcpScript, ::testing::ValuesIn(ScriptFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // The file name without its extension becomes the test name, so it may
                           // hold only letters, digits and underscores and must be unique.
                           return std::filesystem::path(info.param).stem().string();
                         });

}  // namespace
}  // namespace kestramar::ustack
