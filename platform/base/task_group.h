#pragma once
// TaskGroup: owns the coroutines of one long-lived component.
//
// Tasks run on a strand the group owns, so they never run at the same time
// as each other. Close() cancels them all (the group's context is cancelled
// and every task's Asio cancellation slot gets a terminal cancellation) and
// returns only when every one has ended. A task that fails or throws is
// logged with its name at error level and counted; a task ended by Close
// with the context's failure or an aborted operation is logged at debug.
//
// A component built on it has the shape
//   Status Start(Context ctx);  // spawns its tasks on its group
//   void Close();               // closes the group
//
// Close() blocks its thread: call it from outside the group's strand (a
// thread of the component's owner), never from one of its tasks. The
// executor must keep running until Close() returns.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task.h"

namespace kestramar::base {

class TaskGroup {
 public:
  // Tasks get `parent`'s cancellation too, through context().
  TaskGroup(boost::asio::any_io_executor executor, Logger log, Context parent = Context::Background());
  // Closes the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context every task should wait on; Close() cancels it.
  const Context& context() const;
  // The group's strand, for other work that must not race the tasks.
  boost::asio::any_io_executor executor() const;

  // Starts `task` on the strand; fails (and drops it unstarted) once the
  // group is closing.
  Status Spawn(std::string name, Task<Status> task);
  Status Spawn(std::string name, Task<void> task);

  void Close();

  // Tasks not yet ended.
  std::size_t Running() const;
  // Tasks that failed or threw (not counting those ended by Close).
  std::size_t Failures() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::base
