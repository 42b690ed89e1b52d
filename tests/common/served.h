#pragma once
// The server executable serving a prepared data directory on a loopback
// port chosen by the system, for the black-box tests that talk to it with
// curl.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tests/common/process.h"

namespace kestramar::testutil {

struct Served {
  std::unique_ptr<Process> process;
  std::string addr;  // "127.0.0.1:<port>" of the HTTPS listener
  std::string error;  // set when it did not start

  // Starts `program serve` on `data_dir` (HTTPS on `https`, by default a
  // loopback port the system chooses; no plain HTTP) and waits for its
  // "listening" line.
  static Served Start(const std::string& program, std::string_view public_url, const std::string& master_key,
                      const std::string& data_dir, std::string_view https = "127.0.0.1:0") {
    Served s;
    const Env env = {{"KESTRAMAR_PUBLIC_URL", std::string(public_url)},
                     {"KESTRAMAR_MASTER_KEY", master_key},
                     {"KESTRAMAR_DATA_DIR", data_dir},
                     {"KESTRAMAR_LISTEN_HTTPS", std::string(https)},
                     {"KESTRAMAR_LISTEN_HTTP", "-"}};
    s.process = std::make_unique<Process>(program, std::vector<std::string>{"serve"}, env);
    if (!s.process->WaitForStderr("msg=listening")) {
      s.error = "not listening: " + s.process->err();
      return s;
    }
    const std::string& log = s.process->err();
    const auto at = log.find(" https=127.0.0.1:");
    if (at == std::string::npos) {
      s.error = "no address in: " + log;
      return s;
    }
    s.addr = log.substr(at + 7, log.find_first_of(" \n", at + 7) - at - 7);
    return s;
  }

  // SIGTERM, then the exit status (none when it did not end in time).
  std::optional<int> Stop() {
    if (!process) return 0;
    process->Signal(SIGTERM);
    return process->Wait(std::chrono::seconds(10));
  }
};

}  // namespace kestramar::testutil
