#pragma once
// Tests only: a network namespace with nothing but a loopback link, made and
// removed by the test, and a way for a thread to enter it. Sockets belong to
// the namespace of the thread that opens them, so a thread that entered it
// serves and asks only inside it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/base/testing/shell.h"

namespace kestramar::dns::testing {

class LoopbackNetns {
 public:
  LoopbackNetns() {
    name_ = "kmdns" + std::to_string(::getpid()) + "x" + std::to_string(std::random_device{}() % 100000);
    auto r = base::testutil::Sh("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up && mkdir -p /etc/netns/" +
                                name_ + " && echo 'nameserver 127.0.0.1' > /etc/netns/" + name_ + "/resolv.conf");
    ok_ = r.status == 0;
    error_ = r.out;
  }
  ~LoopbackNetns() {
    if (ok_) {
      // Whatever the test started in it (by PID of the namespace only).
      base::testutil::Sh("ip netns pids " + name_ + " | xargs -r kill; ip netns del " + name_ + "; rm -rf /etc/netns/" + name_);
    }
  }
  LoopbackNetns(const LoopbackNetns&) = delete;
  LoopbackNetns& operator=(const LoopbackNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // "ip netns exec NAME " to put before a command.
  std::string Exec() const { return "ip netns exec " + name_ + " "; }

  // Moves the calling thread into the namespace; false on failure.
  bool Enter() const {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
  }

 private:
  std::string name_;
  std::string error_;
  bool ok_ = false;
};

// Moves the calling thread into a namespace for its lifetime.
class InNetns {
 public:
  explicit InNetns(const LoopbackNetns& ns) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && ns.Enter();
  }
  ~InNetns() {
    if (home_ >= 0) {
      if (entered_) static_cast<void>(::setns(home_, CLONE_NEWNET));
      ::close(home_);
    }
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace kestramar::dns::testing
