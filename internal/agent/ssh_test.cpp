// The SSH server: host keys, authorisation, the connection bounds on the
// manual clock, and logins with OpenSSH's client against a server in a
// child with its own user database (bind-mounted over /etc's files in a
// mount namespace of its own; the machine's files are never touched).

#include "internal/agent/ssh.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "internal/agent/ssh_unix.h"
#include "platform/base/clock.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"

// Both posix_spawnp calls below pass this on, so the spawned unshare and ssh programs run with the
// test's own environment.
extern char** environ;

namespace kestramar::agent {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using base::testutil::Sh;
using base::testutil::TempDir;

// Reads the bytes as they are, whitespace included; a file that cannot be opened gives "", so
// comparing with a non-empty string also shows that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parse result is dereferenced unchecked, so this and prefix() are for literals known to be
// well formed.
netip::Addr addr(std::string_view s) { return *netip::Addr::Parse(s); }
netip::Prefix prefix(std::string_view s) { return *netip::Prefix::Parse(s); }

// ---- host key ----

TEST(SSHHostKey, MadeOnceThenReused) {
  TempDir dir;
  const std::string path = dir.File("ssh_host_ed25519_key");
  auto first = loadHostKey(path);
  ASSERT_TRUE(first) << first.error().message();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The private key may be readable and writable by its owner alone; masking with 0777 drops the
  // file type bits that stat puts in the same field.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // ssh-keygen reads the file as an independent check that it is in a format OpenSSH understands;
  // its listing ends with the key's comment and type.
  auto fp = Sh("ssh-keygen -l -f " + path);
  EXPECT_NE(fp.out.find("(ED25519)"), std::string::npos) << fp.out;
  EXPECT_NE(fp.out.find("kestramar host key"), std::string::npos) << fp.out;

  // The second load finds the file the first one wrote, so both results must be the same key.
  auto again = loadHostKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  fs::remove(path);
  auto fresh = loadHostKey(path);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
}

// Only a missing file makes a new key: anything else that keeps the file
// from being read, or a file that is no key, is the failure, and what is at
// the path stays as it was, map after map.
TEST(SSHHostKey, OtherFailuresLeaveThePathAlone) {
  TempDir dir;
  const std::string path = dir.File("ssh_host_ed25519_key");
  fs::create_directory(path);
  // A file inside the directory shows whether the path was removed and made again: is_directory
  // alone would still hold after that.
  std::ofstream(path + "/keep") << "x";
  // The second pass shows that a failed start left nothing behind that would let the next one
  // succeed.
  for (int map = 0; map < 2; ++map) {
    // The server looks for its key under this name in the directory it is given, so it meets the
    // directory made above.
    auto s = newSSHServerIn(sshDeps{}, dir.path().string());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("Is a directory"), std::string::npos) << s.error().message();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(slurp(path + "/keep"), "x");
  }
  fs::remove_all(path);
  std::ofstream(path) << "not a key\n";
  auto s = loadHostKey(path);
  ASSERT_FALSE(s);
  // Comparing the content, not just the failure, catches a loader that would replace an unreadable
  // key by a new one.
  EXPECT_EQ(slurp(path), "not a key\n");
}

// ---- authorisation ----

TEST(SSHAllowed, Rules) {
  // The rules can be checked on a bare server: allowed() needs neither a host key nor a connection
  // here.
  sshServer s;
  EXPECT_FALSE(s.allowed(addr("100.64.0.7"), "kmtest")) << "no rules yet";
  s.setRules({});
  EXPECT_FALSE(s.allowed(addr("100.64.0.7"), "kmtest")) << "an empty list";
  // Two rules with different sources and users, so the table can show that a source from one does
  // not combine with a user from the other: fd7a::5 matches the second prefix, but kmtest is
  // listed only in the first rule.
  s.setRules({controlproto::SSHRule{{prefix("100.64.0.0/24")}, {"kmtest"}},
              controlproto::SSHRule{{prefix("fd7a::/64")}, {"ops"}}});
  struct {
    const char* src;
    const char* user;
    bool want;
  } cases[] = {
      {"100.64.0.7", "kmtest", true},    {"100.64.0.7", "KMTEST", false}, {"100.64.0.7", "other", false},
      {"100.64.1.7", "kmtest", false},   {"::ffff:100.64.0.9", "kmtest", true},
      {"fd7a::5", "ops", true},          {"fd7a::5", "kmtest", false},    {"100.64.0.7", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.allowed(addr(c.src), c.user), c.want) << c.src << " " << c.user;
}

TEST(SSHLoginShell, PasswdFields) {
  TempDir dir;
  const std::string pw = dir.File("passwd");
  // The rows cover the parser's cases: "short" has three fields, "empty" has all seven with a
  // blank shell, and of the two complete rows for kmtest the first wins.
  std::ofstream(pw) << "short:x:1\n"
                       "empty:x:1:1::/h:\n"
                       "kmtest:x:4242:4242::/home/k:/bin/dash\n"
                       "kmtest:x:4242:4242::/home/k:/bin/bash\n";
  EXPECT_EQ(loginShell("kmtest", pw), "/bin/dash");
  EXPECT_EQ(loginShell("empty", pw), "/bin/sh");
  EXPECT_EQ(loginShell("short", pw), "/bin/sh");
  EXPECT_EQ(loginShell("nobody-here", pw), "/bin/sh");
  // A passwd file that cannot be opened gives the same fallback as a user who is not in it.
  EXPECT_EQ(loginShell("kmtest", dir.File("missing")), "/bin/sh");
}

// ---- bounds, on the manual clock ----

// 64 connections are served; the 65th is closed at once and logged once a
// minute at most. The handshakes that never come end after 30 s.
TEST(SSHServerBounds, ConnectionsAndHandshakeLimit) {
  TempDir dir;
  // Time stands still until Advance is called. The clock, the mutex and the lines are declared
  // before the server that uses them, so they are destroyed after it.
  base::ManualClock clock{base::TimePoint(std::chrono::hours(500000))};
  std::mutex mu;
  std::vector<std::string> lines;
  sshDeps d;
  d.clock = &clock;
  d.logf = [&](std::string_view l) {
    // Connections run on the loop's thread while the test reads the lines from its own, so both
    // sides take the lock.
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto srv = newSSHServerIn(d, dir.path().string());
  ASSERT_TRUE(srv) << srv.error().message();
  (*srv)->setRules({controlproto::SSHRule{{prefix("100.64.0.0/24")}, {"kmtest"}}});

  base::testutil::IoLoop loop;
  // Both ends of each pipe and the handlers share one strand, so their work never runs at the same
  // time.
  auto strand = asio::make_strand(loop.io);
  std::vector<http::ByteStreamPtr> clients;
  std::vector<std::future<void>> ended;
  // Indices 0 to 63 fill the 64 places, and 64 and 65 are over the limit. Two refusals are needed
  // to see that the second one is not logged again.
  for (int i = 0; i < 66; ++i) {
    auto [mine, theirs] = http::MakePipe(strand);
    // The client ends are kept and stay silent. Dropping one would end its connection early, and
    // the test could no longer tell that from the time limit.
    clients.push_back(std::move(mine));
    ended.push_back(asio::co_spawn(strand, (*srv)->handle(std::move(theirs), addr("100.64.0.7"), 1000 + i),
                                   asio::use_future));
  }
  // These two end while the manual clock has not moved, so it is the connection limit that closes
  // them and not the handshake timer.
  for (int i : {64, 65})
    ASSERT_EQ(ended[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
  {
    std::lock_guard lock(mu);
    // Two refusals at the same clock time give one line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ssh: too many connections"), 1) << lines.size();
  }
  // The clock may move only once all 64 handshake timers are armed: a timer armed after an advance
  // would count from the later time and miss the 30 s mark below.
  ASSERT_TRUE(clock.WaitArmedTimers(64, std::chrono::seconds(30)));
  clock.Advance(std::chrono::seconds(29));
  // A wait of zero only asks for the state: at 29 s the first connection must still be pending.
  // The next second brings the total to 30, and all 64 must end.
  EXPECT_EQ(ended[0].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(ended[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
  // The pipes belong to the strand, so they are destroyed on it; get() holds the test until that
  // is done, before the locals captured by reference go away.
  asio::post(strand, asio::use_future([&] { clients.clear(); })).get();
}

// Authorisation happens once, at the handshake: rules that no longer admit
// the caller leave its established connection alone, and refuse the next.
TEST(SSHServerRules, ChangeLeavesEstablishedConnections) {
  TempDir dir;
  base::SystemClock clock;
  sshDeps d;
  d.clock = &clock;
  auto srv = newSSHServerIn(d, dir.path().string());
  ASSERT_TRUE(srv) << srv.error().message();
  (*srv)->setRules({controlproto::SSHRule{{prefix("100.64.0.0/24")}, {"root"}}});

  base::testutil::IoLoop loop;
  // Port 0 lets the kernel choose a free port, which is read back from Addr() below.
  auto ln = http::ListenTcp(loop.io, "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Each accepted connection arms the next accept, and a failed accept ends the chain. The lambda
  // calls itself through the variable by reference, so `accept` has to live as long as the
  // listener can still call back.
  std::function<void()> accept = [&] {
    (*ln)->Accept([&, s = *srv](base::Result<http::Conn> c) {
      if (!c) return;
      auto ex = c->stream->get_executor();
      asio::co_spawn(ex, s->handle(std::move(c->stream), addr("100.64.0.7"), 4000), asio::detached);
      accept();
    });
  };
  accept();
  const std::string a = (*ln)->Addr();
  const int port = std::stoi(a.substr(a.rfind(':') + 1));
  // A refusal by the rules shows at ssh_userauth_none and not here: the connect is expected to
  // succeed for both callers.
  auto connect = [&] {
    ssh_session s = ssh_new();
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, "root");
    EXPECT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
    return s;
  };
  ssh_session first = connect();
  // The "none" method is enough: address and user decide, and no password or key is asked for.
  ASSERT_EQ(ssh_userauth_none(first, nullptr), SSH_AUTH_SUCCESS);
  (*srv)->setRules({});
  // The rules are empty by now, yet a new channel and a command on the connection that already
  // logged in must work.
  ssh_channel ch = ssh_channel_new(first);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch, "echo still here"), SSH_OK);
  std::string got;
  char buf[256];
  int n;
  while ((n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 30000)) > 0) got.append(buf, n);
  // The loop above stops at the end of the output or after 30 s without any, so an incomplete
  // answer fails here instead of hanging the test.
  EXPECT_EQ(got, "still here\n");
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 0);
  ssh_channel_free(ch);

  // At most ten session channels at once on one connection.
  std::vector<ssh_channel> open;
  // The channel used for the command was freed before this, so all ten places should be free.
  for (int i = 0; i < 10; ++i) {
    open.push_back(ssh_channel_new(first));
    ASSERT_EQ(ssh_channel_open_session(open.back()), SSH_OK) << i;
  }
  ssh_channel eleventh = ssh_channel_new(first);
  EXPECT_NE(ssh_channel_open_session(eleventh), SSH_OK);
  ssh_channel_free(eleventh);
  // The close goes out on the same connection ahead of the next open request, so the server
  // handles it first and has a place free again.
  ssh_channel_close(open.back());
  ssh_channel_free(open.back());
  open.pop_back();
  ssh_channel again = ssh_channel_new(first);
  EXPECT_EQ(ssh_channel_open_session(again), SSH_OK) << "a closed channel makes room";
  open.push_back(again);
  for (ssh_channel c : open) ssh_channel_free(c);

  ssh_session second = connect();
  EXPECT_NE(ssh_userauth_none(second, nullptr), SSH_AUTH_SUCCESS);
  for (ssh_session s : {first, second}) {
    ssh_disconnect(s);
    ssh_free(s);
  }
  (*ln)->Close();
}

// ---- logins with OpenSSH's client ----

// The server in a child: `unshare --mount`, the test's passwd and group
// files over /etc's, then km-ssh-testserver.
class ServerChild {
 public:
  // Starts the child and returns once it has printed "ready", so its ports are known and a client
  // can connect. It also returns when the output ends or stays silent; Port() then gives "" for a
  // source that was not announced.
  ServerChild(const std::string& etc, const std::string& state, std::vector<std::string> args) {
    // `in` is the child's standard input, held open to keep the server running; `out` carries its
    // standard output and error together. Close-on-exec keeps the parent's ends from leaking into
    // programs started later.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // In `sh -c`, the first argument after the script is $0, here the directory with the account
    // files, and "$@" is the server's command line. As unshare and sh both exec what follows, pid_
    // is finally the server itself and waitpid needs no intermediate process.
    std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c",
                                     "mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/group\" /etc/group && "
                                     "exec \"$@\"",
                                     etc, KM_SSH_TESTSERVER, state};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 lose the close-on-exec flag, so descriptors 0 to 2 survive into the
    // child; closefrom then drops whatever else is open from 3 up.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    EXPECT_EQ(posix_spawnp(&pid_, "unshare", &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    while (true) {
      std::string l = Line();
      if (l.empty() || l == "ready") break;
      if (l.starts_with("port ")) {
        auto sp = l.find(' ', 5);
        ports_[l.substr(5, sp - 5)] = l.substr(sp + 1);
      }
    }
  }
  // Closing the input is what tells the server to end, so it has to come before waitpid, which
  // would otherwise block. The output stays open until the child is gone, so its last lines still
  // have a reader.
  ~ServerChild() {
    ::close(in_);
    int st;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
  }
  // The next line the server prints; "" at its end or after 30 s of silence.
  std::string Line() {
    // Reads byte by byte, since a larger read could swallow the start of the next line, which
    // would be lost between calls. The 30 s count starts anew with every byte.
    std::string line;
    while (true) {
      struct pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return line;
      char c;
      if (::read(out_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  // Reads lines until `want` comes; false if the server ends or is silent first.
  bool WaitFor(const std::string& want) {
    // Lines read on the way are dropped, so waits have to be made in the order in which the server
    // prints.
    while (true) {
      std::string l = Line();
      if (l.empty()) return false;
      if (l == want) return true;
    }
  }
  // A source the server did not announce gives "".
  std::string Port(const std::string& src) { return ports_[src]; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::map<std::string, std::string> ports_;
};

// Gives every test its own directory with account files, a home and a state directory. The tests
// need root: for the chown, for the mounts in ServerChild and for switching to uid 4242.
class SSHLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    etc = dir.File("etc");
    home = dir.File("home");
    state = dir.File("state");
    fs::create_directories(etc);
    fs::create_directories(home);
    fs::create_directories(state);
    ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
    // The session enters its home as uid 4242, so others need search permission on the temporary
    // directory above it.
    fs::permissions(dir.path(), fs::perms(0755));
    std::ofstream(etc + "/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                      "kmtest:x:4242:4242::" << home << ":/bin/sh\n";
    std::ofstream(etc + "/group") << "root:x:0:\nkmtest:x:4242:\n";
  }
  // Runs ssh without user configuration or prompts. One HostKeyAlias covers all ports, so
  // known_hosts has a single entry for every server in a test, and accept-new takes an unknown key
  // but refuses a changed one. `cmd` is put in single quotes for the local shell, so it must not
  // contain any itself.
  base::testutil::CmdResult Ssh(const std::string& port, const std::string& user, const std::string& cmd,
                                const std::string& opts = "") {
    return Sh("ssh -F none -o BatchMode=yes -o UserKnownHostsFile=" + dir.File("known_hosts") +
              " -o StrictHostKeyChecking=accept-new -o HostKeyAlias=kmtest-node -o ConnectTimeout=20 " + opts + " -p " + port + " " + user +
              "@127.0.0.1" + (cmd.empty() ? "" : " '" + cmd + "'"));
  }
  TempDir dir;
  std::string etc, home, state;
};

constexpr const char* kIn = "100.64.0.7:5555";
constexpr const char* kOut = "100.64.1.7:5555";
// "nouser" is admitted by the rules but has no passwd entry, so its login passes authorisation and
// fails only when the session is started.
const std::string kRules = "100.64.0.0/24=kmtest,nouser";

TEST_F(SSHLogin, Table) {
  ServerChild srv(etc, state, {"--rules", kRules, kIn, kOut});
  const std::string in = srv.Port(kIn), out = srv.Port(kOut);
  // Without a port every ssh call below would fail for a reason that has nothing to do with its
  // row.
  ASSERT_FALSE(in.empty());
  // Each row names the exit status and the texts that must and must not appear. ssh passes on the
  // remote command's status, as with 7 for "exit 7", and uses 255 for its own errors, so a refused
  // login shows as 255.
  struct {
    std::string name, port, user, cmd, opts;
    int status;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"admitted", in, "kmtest", "id -u", "", 0, {"4242"}, {}},
      {"other letter case", in, "KMTEST", "true", "", 255, {"Permission denied"}, {}},
      {"user outside the rules", in, "root", "true", "", 255, {"Permission denied"}, {}},
      {"source outside the prefix", out, "kmtest", "true", "", 255, {"Permission denied"}, {}},
      {"exit status", in, "kmtest", "exit 7", "", 7, {}, {}},
      {"environment",
       in,
       "kmtest",
       "env",
       "-tt -o SetEnv=\"LC_ALL=C LANG=C PATH=/x LC_=y\"",
       0,
       {"LC_ALL=C", "LANG=C", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home,
        "USER=kmtest", "LOGNAME=kmtest", "SHELL=/bin/sh", "TERM=", "SSH_CONNECTION=100.64.0.7 5555 127.0.0.1:" + in},
       {"PATH=/x", "LC_=y"}},
      {"no terminal without -t", in, "kmtest", "tty; env", "", 0, {"not a tty"}, {"TERM="}},
      {"unknown user", in, "nouser", "true", "", 255, {"kestramar: unknown user \"nouser\""}, {}},
  };
  for (const auto& c : cases) {
    auto r = Ssh(c.port, c.user, c.cmd, c.opts);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out;
    for (const auto& h : c.has) EXPECT_NE(r.out.find(h), std::string::npos) << c.name << " lacks " << h << ": " << r.out;
    for (const auto& h : c.lacks) EXPECT_EQ(r.out.find(h), std::string::npos) << c.name << " has " << h << ": " << r.out;
  }
  // The logins are over by now, but their log lines are still waiting in the pipe, so reading them
  // late loses nothing.
  EXPECT_TRUE(srv.WaitFor("log: ssh: 100.64.0.7 logged in as kmtest"));
}

// A port forward is refused (the session beside it: TerminalAndSecondShell).
TEST_F(SSHLogin, OnlySessions) {
  ServerChild srv(etc, state, {"--rules", kRules, kIn});
  // -W asks for a forwarded connection in place of a session, so there is no command to give.
  auto f = Ssh(srv.Port(kIn), "kmtest", "", "-W 127.0.0.1:9");
  EXPECT_EQ(f.status, 255);
  EXPECT_NE(f.out.find("open failed"), std::string::npos) << f.out;
}

TEST_F(SSHLogin, NoRulesYetAndNotRoot) {
  {
    // No --rules at all, so setRules is never called. The block ends this server before the next
    // one starts on the same state directory.
    ServerChild srv(etc, state, {kIn});
    auto r = Ssh(srv.Port(kIn), "kmtest", "true");
    EXPECT_EQ(r.status, 255) << r.out;
  }
  // The rule admits root, so the refusal has to come from starting the session: root's uid 0
  // differs from the pretended 1000.
  ServerChild srv(etc, state, {"--euid", "1000", "--rules", "100.64.0.0/24=root", kIn});
  auto r = Ssh(srv.Port(kIn), "root", "true");
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("kestramar: cannot log in as root: kestramard does not run as root"), std::string::npos)
      << r.out;
}

TEST_F(SSHLogin, DeletedKeyIsANewHostKey) {
  {
    ServerChild srv(etc, state, {"--rules", kRules, kIn});
    // This login records the first host key in known_hosts, which the second login is then
    // compared with.
    EXPECT_EQ(Ssh(srv.Port(kIn), "kmtest", "true").status, 0);
  }
  fs::remove(state + "/ssh_host_ed25519_key");
  // The state directory is the same but the key is gone, so this server makes a new one under the
  // same alias and ssh refuses it.
  ServerChild srv(etc, state, {"--rules", kRules, kIn});
  auto r = Ssh(srv.Port(kIn), "kmtest", "true");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << r.out;
}

// A client that vanishes leaves no process of its session behind: closing
// the terminal hangs the shell up.
TEST_F(SSHLogin, VanishedClientEndsTheShell) {
  ServerChild srv(etc, state, {"--rules", kRules, kIn});
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // -tt forces a terminal although standard input is /dev/null. The remote `exec` keeps the
  // shell's process id, so the number printed is also that of the sleep that has to go.
  std::vector<std::string> argv = {"ssh", "-F", "none", "-o", "BatchMode=yes", "-o",
                                   "UserKnownHostsFile=" + dir.File("known_hosts"), "-o",
                                   "StrictHostKeyChecking=accept-new", "-tt", "-p", srv.Port(kIn), "kmtest@127.0.0.1",
                                   "echo pid $$; exec sleep 600"};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t client = -1;
  ASSERT_EQ(posix_spawnp(&client, "ssh", &fa, nullptr, cargv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string got;
  // Waits for the newline after "pid " too: the output may arrive in pieces, and a number cut
  // short would name another process.
  while (got.find("pid ") == std::string::npos || got.find('\n', got.find("pid ")) == std::string::npos) {
    struct pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0) << got;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const pid_t shell = static_cast<pid_t>(std::stol(got.substr(got.find("pid ") + 4)));
  // Opened before the client is killed, the pidfd stays tied to this very process even if its
  // number is used again, and it works although the process is no child of the test.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, shell, 0));
  ASSERT_GE(pidfd, 0);
  ::kill(client, SIGKILL);
  int st;
  ::waitpid(client, &st, 0);
  // A pidfd becomes readable when its process ends, so poll returns 1 if the hang-up arrived
  // within 2 s and 0 if not.
  struct pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1) << "the session's process still runs 2 s after its client went";
  ::close(pidfd);
  ::close(out[0]);
  if (::kill(shell, 0) == 0) ::kill(shell, SIGKILL);
}

// With the SSH library as the client: the terminal's size follows the
// request and its window changes, and a second shell in a session fails
// while the first keeps running.
TEST_F(SSHLogin, TerminalAndSecondShell) {
  ServerChild srv(etc, state, {"--rules", kRules, kIn});
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  const int port = std::stoi(srv.Port(kIn));
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, "kmtest");
  ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
  EXPECT_NE(std::string(ssh_get_serverbanner(s)).find("SSH-2.0-kestramar"), std::string::npos);
  ASSERT_EQ(ssh_userauth_none(s, nullptr), SSH_AUTH_SUCCESS);
  ssh_channel ch = ssh_channel_new(s);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  ssh_channel fwd = ssh_channel_new(s);
  // Refusing the forward must leave the session channel on the same connection usable, which the
  // rest of the test shows.
  EXPECT_NE(ssh_channel_open_forward(fwd, "127.0.0.1", 9, "127.0.0.1", 5000), SSH_OK);
  ssh_channel_free(fwd);
  // The arguments are columns, then rows, while stty prints rows first: 100 by 40 reads back as
  // "40 100".
  ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 100, 40), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(ch), SSH_OK);
  // Both requests must fail because a shell already runs on this channel; the commands sent below
  // show that it was not disturbed.
  EXPECT_NE(ssh_channel_request_shell(ch), SSH_OK);
  EXPECT_NE(ssh_channel_request_exec(ch, "true"), SSH_OK);

  // Sends a line to the shell and collects output until `want` is in it, the output ends, or 30 s
  // pass in silence. The terminal echoes what is typed, so a `want` that is part of the command
  // would match its own echo.
  auto expect = [&](const std::string& cmd, const std::string& want) {
    ssh_channel_write(ch, cmd.data(), static_cast<std::uint32_t>(cmd.size()));
    std::string got;
    char buf[1024];
    while (got.find(want) == std::string::npos) {
      int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 30000);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(got.find(want), std::string::npos) << got;
  };
  expect("stty size; echo x$((6*7))\n", "40 100");
  ASSERT_EQ(ssh_channel_change_pty_size(ch, 120, 50), SSH_OK);
  expect("stty size\n", "50 120");
  expect("exit 3\n", "exit");
  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
}

}  // namespace
}  // namespace kestramar::agent
