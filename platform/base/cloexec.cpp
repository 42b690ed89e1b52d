#include "platform/base/cloexec.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kestramar::base {

Status SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return Fail("close-on-exec for descriptor " + std::to_string(fd) + ": " + std::error_code(errno, std::system_category()).message());
  }
  return Ok();
}

}  // namespace kestramar::base
