#pragma once
// A signature-checking object store on loopback for tests
// (testdata/s3_server.py, Python 3 standard library only), started per test
// and stopped with it.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestramar::s3::testing {

struct TestServerOptions {
  std::string access_key = "TESTKEY";
  std::string secret = "test-secret";
  std::string region = "us-east-1";
  std::vector<std::string> buckets = {"bkt"};
  std::string host_suffix{};  // for virtual-host names such as "s3.test"
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {}) : options_(std::move(options)) {
    const char* src = std::getenv("KM_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/platform/s3/testdata/s3_server.py";
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"python3", script, "--access-key", options_.access_key,
                                      "--secret", options_.secret, "--region", options_.region};
    for (const auto& b : options_.buckets) {
      args.push_back("--bucket");
      args.push_back(b);
    }
    if (!options_.host_suffix.empty()) {
      args.push_back("--host-suffix");
      args.push_back(options_.host_suffix);
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      close_range(3, ~0U, 0);  // the store keeps none of the test's descriptors
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_ = in_pipe[1];
    std::string line;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    close(out_pipe[0]);
    if (!line.starts_with("PORT ")) {
      Stop();
      throw std::runtime_error("object store for tests did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const TestServerOptions& options() const { return options_; }

  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  TestServerOptions options_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace kestramar::s3::testing
