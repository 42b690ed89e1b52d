#pragma once
// Tests only: runs a shell command and collects what it prints. Header-only,
// so that it links into no production target.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kestramar::base::testutil {

struct CmdResult {
  int status = -1;  // the exit status; -1 when it could not run or a signal ended it
  std::string out;  // standard output and standard error, interleaved
};

// Runs `cmd` with /bin/sh and waits for it to end.
inline CmdResult Sh(const std::string& cmd) {
  CmdResult r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace kestramar::base::testutil
