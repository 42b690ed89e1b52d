/*
 * Builds throwaway network namespaces by shelling out to ip, nft, tc, wg, ping and iperf3, and
 * ties their cleanup to a separate guard process. Lab::Create picks a prefix, makes the scratch
 * folder and starts the guard, and later methods build on those three. What must outlive a crash
 * is reported through Tell, and closing that socket is the signal to tear down. Commands that
 * finish go through Exec, or Run when a bad status should be an error, while long-lived programs
 * go through Start, which records the PID for Stop and for the destructor.
 */
#include "tests/netlab/lab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestramar::netlab {
namespace {

using base::testutil::CmdResult;
using base::testutil::Sh;

constexpr const char* kWireguardDir = "/var/run/wireguard";

// The guard: it collects what the lab registers, one "kind value" line at a
// time, and when its input ends (the lab closed it, or the lab's process
// died) removes it all, in teardown order.
constexpr const char* kGuardScript = R"(
pids=; nss=; socks=; scratch=
while read -r kind value; do
  case $kind in
    pid) pids="$pids $value" ;;
    ns) nss="$nss $value" ;;
    sock) socks="$socks $value" ;;
    scratch) scratch=$value ;;
  esac
done
for p in $pids; do kill "$p" 2>/dev/null; done
i=0
while [ $i -lt 20 ]; do
  alive=
  for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
  [ -z "$alive" ] && break
  sleep 0.1; i=$((i + 1))
done
for p in $pids; do kill -9 "$p" 2>/dev/null; done
for n in $nss; do ip netns pids "$n" 2>/dev/null | xargs -r kill -9 2>/dev/null; done
for n in $nss; do ip netns del "$n" 2>/dev/null; rm -rf "/etc/netns/$n"; done
for s in $socks; do rm -f "$s"; done
[ -n "$scratch" ] && rm -rf "$scratch"
exit 0
)";

// Makes one shell word of any string. Inside single quotes the shell treats only the quote itself
// as special, so each one closes the quoting, adds an escaped quote and reopens: it's becomes
// 'it'\''s'. An empty string becomes '', which still counts as an argument.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + Quote(a);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether any namespace, /etc/netns entry or wireguard socket already
// carries `prefix`.
bool PrefixTaken(const std::string& prefix) {
  // The names are searched as plain text, so a match anywhere in the listing counts as taken. A
  // missing directory adds nothing to the output, since ls's complaint is discarded.
  const auto r = Sh("ip netns list; ls /etc/netns " + std::string(kWireguardDir) + " 2>/dev/null");
  return r.out.find(prefix) != std::string::npos;
}

// Starts argv[0], looked up in PATH, and returns its PID, or -1 if it could not be started. A
// negative in_fd or out_fd means /dev/null. The caller keeps its descriptors and must close them
// itself.
pid_t Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, bool new_session) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added, so this has to follow the dup2 calls, or in_fd
  // and out_fd would be closed before they are copied. Closing everything from 3 up keeps the
  // child from holding descriptors of the test, such as a guard socket whose end of input must
  // come when the test dies.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call. The null pushed
  // afterwards ends the list, as exec requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string Unavailable(const std::vector<std::string>& tools) {
  if (::geteuid() != 0) return "netlab: needs root (network namespaces)";
  std::vector<std::string> all = {"ip"};
  all.insert(all.end(), tools.begin(), tools.end());
  for (const auto& t : all) {
    if (Sh("command -v " + Quote(t)).status != 0) return "netlab: " + t + " is not installed";
  }
  return {};
}

base::Result<std::unique_ptr<Lab>> Lab::Create() {
  std::unique_ptr<Lab> lab(new Lab());
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    char buf[16];
    // The mask keeps 24 bits, which %06x prints as exactly six digits, so the prefix has 8
    // characters, for example km00ab12. The PID is mixed in so that parallel test processes differ
    // even on equal random values.
    std::snprintf(buf, sizeof buf, "km%06x", (rd() ^ static_cast<unsigned>(::getpid()) << 8) & 0xFFFFFF);
    if (!PrefixTaken(buf)) {
      lab->prefix_ = buf;
      break;
    }
    // Checked after a failed try, so attempts 0 to 10 give eleven candidates before giving up.
    if (attempt == 10) return base::Fail("netlab: no free prefix");
  }
  char dir[] = "/tmp/netlab-XXXXXX";
  if (!::mkdtemp(dir)) return base::Fail("netlab: mkdtemp: " + std::string(std::strerror(errno)));
  lab->scratch_ = dir;

  // A socket pair rather than a pipe, so that telling a guard that is gone
  // fails (MSG_NOSIGNAL) instead of killing the test with SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail("netlab: socketpair: " + std::string(std::strerror(errno)));
  }
  // The guard gets its own session, so a Ctrl-C or hangup sent to the test's terminal group does
  // not end it before it has cleaned up. Closing our copy of its end next leaves the guard as the
  // sole holder, which is what makes send fail once it is gone.
  lab->guard_pid_ = Spawn({"/bin/sh", "-c", kGuardScript}, fds[0], -1, true);
  ::close(fds[0]);
  lab->guard_fd_ = fds[1];
  if (lab->guard_pid_ < 0) {
    // No guard exists yet to remove the folder, so it is removed here.
    std::filesystem::remove_all(lab->scratch_);
    return base::Fail("netlab: cannot start the guard");
  }
  KM_TRY(lab->Tell("scratch", lab->scratch_));
  return lab;
}

Lab::~Lab() {
  // Iterates over a copy because Stop erases from pids_. The processes are children of this one,
  // so they are reaped here; the guard could signal them but not wait for them.
  for (pid_t p : std::vector<pid_t>(pids_)) Stop(p);
  // The guard's read loop sees end of input here and starts its teardown. The wait below must come
  // after this close, or both sides would wait for each other. Once it returns, the guard has
  // finished and a following test finds the names gone.
  if (guard_fd_ >= 0) ::close(guard_fd_);
  if (guard_pid_ > 0) {
    int st;
    while (::waitpid(guard_pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

// Sends one line of the guard's protocol. The guard splits at the first space and later expands
// its lists unquoted, so a value must hold no newline, and a namespace, PID or socket path no
// blanks.
base::Status Lab::Tell(const std::string& kind, const std::string& value) {
  const std::string line = kind + " " + value + "\n";
  if (::send(guard_fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return base::Fail("netlab: the guard is gone");
  }
  return base::Ok();
}

base::Result<std::string> Lab::Name(const std::string& suffix) const {
  const std::string name = prefix_ + suffix;
  // Linux interface names hold 15 characters plus the terminating zero. With the 8-character
  // prefix, a suffix may have up to 7.
  if (name.size() > 15) return base::Fail("netlab: interface name too long: " + name);
  return name;
}

base::Result<std::string> Lab::AddNamespace(const std::string& suffix) {
  const std::string ns = prefix_ + "-" + suffix;
  // Registered before it is created, so a test killed between the two steps leaves nothing behind.
  // Deleting a namespace that was never made merely fails quietly in the guard.
  KM_TRY(Tell("ns", ns));
  namespaces_.push_back(ns);
  const auto r = Sh("ip netns add " + Quote(ns) + " && ip -n " + Quote(ns) + " link set lo up && mkdir -p /etc/netns/" +
                    Quote(ns) + " && echo 'nameserver 127.0.0.1' > /etc/netns/" + Quote(ns) + "/resolv.conf");
  if (r.status != 0) return base::Fail("netlab: namespace " + ns + ": " + r.out);
  return ns;
}

base::Status Lab::AddVeth(const VethEnd& a, const VethEnd& b) {
  KM_ASSIGN_OR_RETURN(auto name_a, Name(a.ifname));
  KM_ASSIGN_OR_RETURN(auto name_b, Name(b.ifname));
  auto r = Sh("ip -n " + Quote(a.ns) + " link add " + name_a + " type veth peer name " + name_b + " netns " +
              Quote(b.ns));
  if (r.status != 0) return base::Fail("netlab: veth " + name_a + ": " + r.out);
  for (const auto* end : {&a, &b}) {
    const std::string dev = end == &a ? name_a : name_b;
    std::string cmd;
    for (const auto& addr : end->addresses) {
      // A colon marks an IPv6 address. With nodad the kernel skips duplicate address detection, so
      // the address is usable at once instead of staying tentative for a while. For fd00::1/64 the
      // piece is "ip addr add fd00::1/64 dev NAME nodad && ".
      const bool v6 = addr.find(':') != std::string::npos;
      cmd += "ip addr add " + addr + " dev " + dev + (v6 ? " nodad" : "") + " && ";
    }
    if (end->mtu > 0) cmd += "ip link set " + dev + " mtu " + std::to_string(end->mtu) + " && ";
    // The earlier pieces end in "&&", so this closing command completes the chain even with no
    // addresses and no MTU, and any failing step fails the whole Run.
    cmd += "ip link set " + dev + " up";
    KM_TRY(Run(end->ns, cmd));
  }
  return base::Ok();
}

base::Result<std::string> RunTestInNamespace(Lab& lab, const std::string& ns, const std::string& test) {
  char exe[4096];
  // readlink writes no terminating zero, so one byte is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return base::Fail("netlab: no path of this program");
  exe[n] = 0;
  auto r = lab.Exec(ns, "KM_NETLAB_CHILD=" + Quote(ns) + " exec " + Quote(exe) + " --gtest_filter=" + Quote(test) +
                            " 2>&1");
  if (r.status != 0) return base::Fail("netlab: the child run of " + test + " failed:\n" + r.out);
  // A filter that matches nothing still exits with status 0, so the status alone would let a
  // misspelled test name pass. A skipped test is not counted as passed either and also ends up
  // here.
  if (r.out.find("[  PASSED  ] 1 test") == std::string::npos)
    return base::Fail("netlab: the child ran no test " + test + ":\n" + r.out);
  return r.out;
}

std::string ChildNamespace() {
  const char* ns = std::getenv("KM_NETLAB_CHILD");
  return ns ? ns : "";
}

// An empty ns runs the command where the caller is. Otherwise the command is quoted into a single
// argument, so its pipes, && and redirections are handled by the inner shell, inside the
// namespace.
CmdResult Lab::Exec(const std::string& ns, const std::string& command) {
  if (ns.empty()) return Sh(command);
  return Sh("ip netns exec " + Quote(ns) + " /bin/sh -c " + Quote(command));
}

base::Result<std::string> Lab::Run(const std::string& ns, const std::string& command) {
  auto r = Exec(ns, command);
  if (r.status != 0) return base::Fail("netlab: in " + ns + ": " + command + ": " + r.out);
  return r.out;
}

base::Status Lab::AddLoss(const std::string& ns, const std::string& match, int percent) {
  const std::string table = "inet " + prefix_;
  std::string script;
  // The table and its chain are declared once per namespace. Later calls only append rules to that
  // chain, so several matches can lose packets side by side.
  if (std::find(lossy_.begin(), lossy_.end(), ns) == lossy_.end()) {
    script = "add table " + table + "\nadd chain " + table + " in { type filter hook input priority 0; }\n";
    lossy_.push_back(ns);
  }
  // numgen yields 0 to 99, so "< 25" picks 25 of 100 values on average. The counter stands after
  // that test and therefore counts only the packets that go on to drop.
  script += "add rule " + table + " in " + match + " numgen random mod 100 < " + std::to_string(percent) +
            " counter drop\n";
  const std::string file = scratch_ + "/nft-" + ns + ".rules";
  // The temporary stream is closed at the end of this statement, so the rules are on file before
  // nft reads them.
  std::ofstream(file) << script;
  KM_TRY(Run(ns, "nft -f " + Quote(file)));
  return base::Ok();
}

// Adds up each rule's count as nft prints it, such as "counter packets 12 bytes 1008". Without an
// earlier AddLoss in `ns` there is no table to list, and the result is a failure rather than 0.
base::Result<std::uint64_t> Lab::LossCount(const std::string& ns) {
  KM_ASSIGN_OR_RETURN(auto out, Run(ns, "nft list table inet " + prefix_));
  std::uint64_t total = 0;
  const std::regex counter("counter packets ([0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), counter); it != std::sregex_iterator(); ++it) {
    total += std::stoull((*it)[1].str());
  }
  return total;
}

base::Status Lab::SetRate(const std::string& ns, const std::string& dev, const std::string& rate) {
  // "replace" works whether or not a root qdisc is present, so a test may call this again to
  // change the rate midway.
  KM_TRY(Run(ns, "tc qdisc replace dev " + Quote(dev) + " root tbf rate " + Quote(rate) +
                     " burst 32kbit latency 400ms"));
  return base::Ok();
}

base::Result<pid_t> Lab::Start(const std::string& ns, const std::vector<std::string>& argv, const std::string& log,
                               std::optional<int> cpu) {
  // ip netns exec and taskset each replace themselves with the next program, so the PID returned
  // is that of argv's program and signals reach it directly.
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  if (cpu) {
    full.insert(full.end(), {"taskset", "-c", std::to_string(*cpu)});
  }
  full.insert(full.end(), argv.begin(), argv.end());
  const std::string path = scratch_ + "/" + log + ".log";
  // Append mode keeps the output of earlier runs that used the same log name.
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return base::Fail("netlab: log " + path + ": " + std::strerror(errno));
  const pid_t pid = Spawn(full, -1, out, false);
  ::close(out);
  if (pid < 0) return base::Fail("netlab: cannot start " + Join(argv));
  // Recorded before the guard is told, so the destructor still stops the process if Tell fails.
  pids_.push_back(pid);
  KM_TRY(Tell("pid", std::to_string(pid)));
  return pid;
}

void Lab::Stop(pid_t pid) {
  auto it = std::find(pids_.begin(), pids_.end(), pid);
  // Unknown and already stopped PIDs are ignored. This keeps a second Stop from signalling an
  // unrelated process that has since received the number.
  if (it == pids_.end()) return;
  pids_.erase(it);
  ::kill(pid, SIGTERM);
  int st;
  // waitpid with WNOHANG returns 0 while the process runs and its PID once it has ended, which
  // also reaps it. A process that had already exited is collected on the first try.
  const bool ended = WaitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(2));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
}

std::string Lab::Log(const std::string& log) const {
  std::ifstream in(scratch_ + "/" + log + ".log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<double> Lab::CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain blanks or parentheses, so the
  // split starts after the last one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return base::Fail("netlab: no process " + std::to_string(pid));
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  if (f.size() < 13) return base::Fail("netlab: short /proc stat of " + std::to_string(pid));
  // After the command: state is field 3 of the file, utime 14 and stime 15.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // f[0] is field 3, so field 14 is f[11] and field 15 is f[12]. With 100 ticks per second, 150
  // user and 50 system ticks give 2.0 seconds.
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

base::Result<std::string> Lab::StartWireguardGo(const std::string& ns, const std::string& suffix) {
  return StartWireguardDevice(ns, suffix, {"wireguard-go"});
}

base::Result<std::string> Lab::StartWireguardDevice(const std::string& ns, const std::string& suffix,
                                                    const std::vector<std::string>& program, std::optional<int> cpu) {
  KM_ASSIGN_OR_RETURN(auto name, Name(suffix));
  const std::string sock = std::string(kWireguardDir) + "/" + name + ".sock";
  KM_TRY(Tell("sock", sock));
  ::mkdir(kWireguardDir, 0755);
  // The watch is set up before the program starts. A socket created between the Exists check and
  // poll then leaves an event waiting, and poll returns at once instead of sleeping until the
  // deadline.
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return base::Fail("netlab: inotify: " + std::string(std::strerror(errno)));
  ::inotify_add_watch(in, kWireguardDir, IN_CREATE | IN_MOVED_TO);
  std::vector<std::string> argv = program;
  // In the foreground the program keeps the PID that Start recorded, so Stop and CpuSeconds act on
  // the real process.
  argv.push_back("-f");
  argv.push_back(name);
  auto pid = Start(ns, argv, "wireguard-go-" + name, cpu);
  if (!pid) {
    ::close(in);
    return base::Wrap(pid, "netlab");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The file's existence decides, not the event: other entries in this shared directory also wake
  // the loop, which then checks again with the time that is left.
  while (!Exists(sock)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(in);
      return base::Fail("netlab: no control socket " + sock + ": " + Log("wireguard-go-" + name));
    }
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      // Drains the queued events, or the next poll would return immediately and the loop would
      // spin. The descriptor is non-blocking, so read ends the loop once the queue is empty.
      while (::read(in, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(in);
  return name;
}

base::Result<std::string> Lab::Wg(const std::string& ns, const std::string& args) { return Run(ns, "wg " + args); }

base::Result<std::pair<std::string, std::string>> Lab::WgKeyPair() {
  const std::string key = scratch_ + "/key-" + std::to_string(pids_.size()) + "-" + std::to_string(std::rand());
  // tee keeps a copy of the key in a file, readable by its owner alone through the umask, so that
  // wg pubkey can take it as input and it never has to appear on a command line.
  KM_ASSIGN_OR_RETURN(auto priv, Run("", "umask 077; wg genkey | tee " + Quote(key)));
  KM_ASSIGN_OR_RETURN(auto pub, Run("", "wg pubkey < " + Quote(key)));
  const auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  };
  return std::pair{trim(priv), trim(pub)};
}

base::Result<PingResult> Lab::Ping(const std::string& ns, const std::string& address, int count, double interval) {
  std::ostringstream cmd;
  cmd << "ping -n -q -c " << count << " -i " << interval << " -W 1 " << Quote(address);
  // Exec rather than Run, because ping exits with an error when no reply arrives. Total loss is a
  // valid measurement here; only output without the summary line is a failure.
  const auto r = Exec(ns, cmd.str());
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("([0-9]+) packets transmitted, ([0-9]+) received"))) {
    return base::Fail("netlab: ping " + address + ": " + r.out);
  }
  return PingResult{std::stoi(m[1].str()), std::stoi(m[2].str())};
}

base::Result<IperfResult> Lab::Iperf3(const std::string& server_ns, const std::string& client_ns,
                                      const std::string& address, int seconds) {
  // With -1 the server handles one client and then exits, so each call starts its own.
  KM_ASSIGN_OR_RETURN(auto server, Start(server_ns, {"iperf3", "-s", "-1"}, "iperf3-server"));
  // Looks at the listening sockets instead of connecting, which leaves the single run for the real
  // client. The blank after 5201, iperf3's default port, keeps 52010 from matching.
  if (!WaitFor([&] { return Exec(server_ns, "ss -ltn | grep -q ':5201 '").status == 0; }, std::chrono::seconds(5))) {
    Stop(server);
    return base::Fail("netlab: iperf3 server not listening: " + Log("iperf3-server"));
  }
  const auto r = Exec(client_ns, "iperf3 -J -c " + Quote(address) + " -t " + std::to_string(seconds));
  Stop(server);
  boost::system::error_code ec;
  const auto doc = boost::json::parse(r.out, ec);
  if (ec || !doc.is_object()) return base::Fail("netlab: iperf3 report: " + r.out);
  const auto* end = doc.as_object().if_contains("end");
  if (!end || !end->is_object()) return base::Fail("netlab: iperf3 report without end: " + r.out);
  const auto* recv = end->as_object().if_contains("sum_received");
  const auto* sent = end->as_object().if_contains("sum_sent");
  if (!recv || !recv->is_object()) return base::Fail("netlab: iperf3 report without sum_received");
  IperfResult out;
  out.bits_per_second = recv->as_object().at("bits_per_second").to_number<double>();
  out.seconds = recv->as_object().at("seconds").to_number<double>();
  // Retransmits come from the sender's side and are not present in every report; without them the
  // count stays 0.
  if (sent && sent->is_object()) {
    if (const auto* rt = sent->as_object().if_contains("retransmits")) out.retransmits = rt->to_number<std::uint64_t>();
  }
  return out;
}

// The condition is tested before the clock, so it is tried at least once even with a limit of
// zero, and once more after the last sleep. The call can overrun the limit by about one sleep plus
// the time `ready` takes.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

InNamespace::InNamespace(const std::string& ns) {
  // setns moves only the calling thread, hence thread-self. This descriptor is the way back, so it
  // is opened before the move and kept until destruction, which must happen on the same thread.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  // If either open or the move fails, the thread stays where it was and ok() is false, so callers
  // must check it. The target's descriptor can be closed after setns, as the thread itself now
  // holds the namespace.
  entered_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
}

InNamespace::~InNamespace() {
  if (home_ < 0) return;
  if (entered_) static_cast<void>(::setns(home_, CLONE_NEWNET));
  ::close(home_);
}

}  // namespace kestramar::netlab
