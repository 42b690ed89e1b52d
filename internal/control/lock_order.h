#pragma once
// The control server's two kinds of lock, the server-wide lock and a
// worker's lock, are never held together. Debug builds check it: taking
// one while the same thread holds the other aborts, so a test that breaks
// the rule fails at the faulty line.

#include <mutex>

namespace kestramar::control {

enum class lockKind { server, worker };

class orderedMutex {
 public:
  explicit orderedMutex(lockKind kind) : kind_(kind) {}
  orderedMutex(const orderedMutex&) = delete;
  orderedMutex& operator=(const orderedMutex&) = delete;

  void lock();
  void unlock();

  // How many locks of `kind` this thread holds (debug builds; 0 otherwise).
  static int Held(lockKind kind);

 private:
  std::mutex mu_;
  const lockKind kind_;
};

}  // namespace kestramar::control
