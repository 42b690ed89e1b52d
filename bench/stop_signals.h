#pragma once
// For the benchmarks' helper programs that run in the foreground until
// told to stop: SIGINT and SIGTERM are blocked in every thread (make this
// before any thread starts) and taken by Wait, so no handler runs.

#include <pthread.h>
#include <signal.h>

#include <cstdio>

namespace kestramar::bench {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Prints "ready" for the script that started the program, then waits.
  void ReadyAndWait() const {
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace kestramar::bench
