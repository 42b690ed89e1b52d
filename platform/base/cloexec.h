#pragma once
// Marks a descriptor close-on-exec, so that no child process started later
// inherits it. Prefer opening descriptors with the flag already set
// (O_CLOEXEC, SOCK_CLOEXEC, accept4): only that is free of the window in
// which another thread forks.

#include "platform/base/result.h"

namespace kestramar::base {

// Sets FD_CLOEXEC on `fd`; fails with the system's reason.
Status SetCloseOnExec(int fd);

}  // namespace kestramar::base
