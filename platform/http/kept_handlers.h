#pragma once
// Completion handlers that an I/O object of ours keeps itself while an
// operation waits (a pipe's pending read, a TLS stream's read waiting for
// ciphertext) rather than in the event loop's queues. Were the loop's
// context destroyed with such a wait pending, nobody would ever run or
// destroy the handler: it holds the waiting coroutine, the coroutine holds
// the object, and the object holds the handler, so all three would stay
// allocated for good. An object that keeps handlers registers with its
// executor's context; when the context shuts down, every registered object
// still alive destroys what it keeps, as the context does with the
// operations in its own queues.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace kestramar::http {

class KeepsHandlers {
 public:
  // Destroys the handlers kept, without calling them. Runs while the
  // context shuts down, when no thread runs its loop any more.
  virtual void DropHandlers() = 0;

 protected:
  ~KeepsHandlers() = default;
};

// Registers `holder` with the context of `ex`: one small entry per object,
// forgotten once the object is gone.
void DropHandlersOnShutdown(const boost::asio::any_io_executor& ex, std::weak_ptr<KeepsHandlers> holder);

}  // namespace kestramar::http
