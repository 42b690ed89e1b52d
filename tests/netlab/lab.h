#pragma once
// Tests only: a network lab per test. Namespaces with only lo up and a
// resolv.conf of their own, veth pairs between them, nftables in the lab's
// own table, tbf rates, processes started in a namespace (wireguard-go, wg,
// iperf3, anything) with their logs kept, a thread entering a namespace,
// bounded waits.
//
// Every name the lab makes starts with its prefix, unique per run and at
// most 8 characters, so interface names stay within 15. Teardown runs on
// every way out, in order: the lab's processes, whatever else runs in its
// namespaces, the namespaces, their /etc/netns entries, its wireguard
// sockets, its scratch folder. A guard process started with the lab does
// it when the lab is destroyed, and also when the test process dies first
// (SIGKILL, abort): it reads what the lab made from a socket whose other
// end only the lab's process holds, and tears down when that end closes. Nothing the lab did not make is touched.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/testing/shell.h"

namespace kestramar::netlab {

// Why a lab cannot run here: not root, or a tool (by program name) missing.
// Empty when everything is there.
std::string Unavailable(const std::vector<std::string>& tools = {});

// One end of a veth pair: its namespace, its interface name suffix (the
// interface is prefix + suffix), addresses ("10.210.0.1/24"; an IPv6 one
// gets nodad) and an MTU (0 keeps the default).
struct VethEnd {
  std::string ns;
  std::string ifname;
  std::vector<std::string> addresses;
  int mtu = 0;
};

struct IperfResult {
  double bits_per_second = 0;  // received, over the whole run
  double seconds = 0;
  std::uint64_t retransmits = 0;
};

struct PingResult {
  int sent = 0;
  int received = 0;
  double LossPercent() const { return sent ? 100.0 * (sent - received) / sent : 100; }
};

class Lab {
 public:
  // A lab with a fresh prefix, its scratch folder and its guard.
  static base::Result<std::unique_ptr<Lab>> Create();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& prefix() const { return prefix_; }
  const std::string& scratch() const { return scratch_; }
  // prefix + suffix; fails when that is longer than 15 characters.
  base::Result<std::string> Name(const std::string& suffix) const;

  // A namespace prefix + "-" + suffix with lo up and its own resolv.conf
  // (nameserver 127.0.0.1); returns its name.
  base::Result<std::string> AddNamespace(const std::string& suffix);
  // A veth pair with each end created straight in its namespace.
  base::Status AddVeth(const VethEnd& a, const VethEnd& b);
  // Runs `command` with /bin/sh inside `ns` and waits; a failing status is
  // a failure with the output.
  base::Result<std::string> Run(const std::string& ns, const std::string& command);
  // Runs and returns the status and output, whatever the status.
  base::testutil::CmdResult Exec(const std::string& ns, const std::string& command);

  // Drops `percent` of the incoming packets that `match` selects ("icmp type
  // echo-request", "udp dport 51820") in the lab's own table of `ns`, and
  // counts them.
  base::Status AddLoss(const std::string& ns, const std::string& match, int percent);
  // The packets the lab's loss rules of `ns` dropped so far.
  base::Result<std::uint64_t> LossCount(const std::string& ns);
  // A token-bucket rate on an interface ("20mbit").
  base::Status SetRate(const std::string& ns, const std::string& dev, const std::string& rate);

  // Starts argv in `ns` (optionally pinned to `cpu` with taskset), its
  // output in the log `log`; returns its PID. The lab ends it at teardown.
  base::Result<pid_t> Start(const std::string& ns, const std::vector<std::string>& argv, const std::string& log,
                            std::optional<int> cpu = std::nullopt);
  // Ends a process the lab started (SIGTERM, then SIGKILL after 2 s) and
  // reaps it.
  void Stop(pid_t pid);
  // What a started process wrote so far.
  std::string Log(const std::string& log) const;
  // User plus system CPU seconds of a process so far.
  static base::Result<double> CpuSeconds(pid_t pid);

  // wireguard-go in the foreground as interface prefix + suffix in `ns`,
  // returned once its control socket exists (awaited by inotify, at most
  // 5 s). Returns the interface name.
  base::Result<std::string> StartWireguardGo(const std::string& ns, const std::string& suffix);
  // The same with another program that takes "-f NAME" as wireguard-go
  // does (`program` is its path and leading arguments), optionally pinned
  // to `cpu`. Its log is named as wireguard-go's.
  base::Result<std::string> StartWireguardDevice(const std::string& ns, const std::string& suffix,
                                                 const std::vector<std::string>& program,
                                                 std::optional<int> cpu = std::nullopt);
  // `wg ARGS` inside `ns`.
  base::Result<std::string> Wg(const std::string& ns, const std::string& args);
  // A fresh private key (wg genkey) and its public key.
  base::Result<std::pair<std::string, std::string>> WgKeyPair();

  // Pings `address` from `ns` `count` times at `interval` seconds ("ping"
  // picks IPv4 or IPv6 from the address).
  base::Result<PingResult> Ping(const std::string& ns, const std::string& address, int count,
                                double interval = 0.2);
  // iperf3 -s in `server_ns`, then a client run of `seconds` from
  // `client_ns` to `address`, with the JSON report parsed.
  base::Result<IperfResult> Iperf3(const std::string& server_ns, const std::string& client_ns,
                                   const std::string& address, int seconds);

  // The lab's namespaces and the PIDs it started (for checks of teardown).
  const std::vector<std::string>& namespaces() const { return namespaces_; }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  Lab() = default;
  base::Status Tell(const std::string& kind, const std::string& value);

  std::string prefix_;
  std::string scratch_;
  std::vector<std::string> namespaces_;
  std::vector<pid_t> pids_;
  std::vector<std::string> lossy_;  // namespaces with the lab's nft table
  int guard_fd_ = -1;               // the lab's end of the guard's socket
  pid_t guard_pid_ = -1;
};

// Re-running one test in a child process inside a namespace, for cases
// that need the namespace's own files (its "/etc/resolv.conf", "/proc/sys/net",
// "/sys/class/net") or that change process-wide state: the child is this
// test program under `ip netns exec NS`, filtered to `test` ("Suite.Name"),
// with KM_NETLAB_CHILD=NS in its environment. Gives the child's output;
// fails with it when the child fails.
base::Result<std::string> RunTestInNamespace(Lab& lab, const std::string& ns, const std::string& test);
// In such a child: the namespace it runs in; empty in the parent.
std::string ChildNamespace();

// Polls `ready` every 20 ms until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// Moves the calling thread into a namespace for its lifetime.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace kestramar::netlab
