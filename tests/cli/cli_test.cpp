// Runs kestramar-server as a user would and checks what it prints and how it
// exits.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/cpus.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "tests/common/process.h"

namespace {

namespace fs = std::filesystem;
using kestramar::testutil::Env;

// The server under test, run with `args`.
class ServerProcess : public kestramar::testutil::Process {
 public:
  ServerProcess(const std::vector<std::string>& args, const Env& env)
      : kestramar::testutil::Process(KM_SERVER_BIN, args, env) {}
};

constexpr std::string_view kUsage =
    "Usage: kestramar-server <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  serve    run the server (default)\n"
    "  backup   write a consistent copy of the database: backup [--config FILE] <destination>\n"
    "  genkey   print a new random master key\n"
    "  version  print the version\n"
    "\n"
    "Configuration is read from --config (YAML) and KESTRAMAR_* environment variables.\n";

const std::string kKey = kestramar::base::Base64Encode(std::string(32, 'k'));

struct Outcome {
  int status;
  std::string out, err;
};

// What a shell command prints, without its trailing line feed.
std::string ShellOutput(const std::string& command) {
  std::string out = kestramar::base::testutil::Sh(command).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Outcome Exec(const std::vector<std::string>& args, const Env& env = {}) {
  ServerProcess p(args, env);
  auto status = p.Wait();
  EXPECT_TRUE(status) << "did not exit in time";
  return {status.value_or(-1000), p.out(), p.err()};
}

std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return "[" + s + "]";
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("km-cli-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  Env ValidEnv() const {
    return {{"KESTRAMAR_PUBLIC_URL", "https://localhost:8443"},
            {"KESTRAMAR_MASTER_KEY", kKey},
            {"KESTRAMAR_DATA_DIR", (dir_ / "data").string()}};
  }
  fs::path dir_;
};

TEST_F(CliTest, VersionAndGenkey) {
  const Outcome v = Exec({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Kestramar 0.7.3\n");
  EXPECT_EQ(v.err, "");

  const Outcome a = Exec({"genkey"}), b = Exec({"genkey"});
  for (const Outcome& k : {a, b}) {
    EXPECT_EQ(k.status, 0);
    ASSERT_EQ(k.out.size(), 45u) << k.out;
    EXPECT_EQ(k.out.back(), '\n');
    auto bytes = kestramar::base::Base64Decode(k.out.substr(0, 44));
    ASSERT_TRUE(bytes) << k.out;
    EXPECT_EQ(bytes->size(), 32u);
  }
  EXPECT_NE(a.out, b.out);
}

TEST_F(CliTest, UsageGoesToStdoutForHelpAndStderrForUnknownCommands) {
  for (const std::string help : {"help", "-h", "--help"}) {
    const Outcome o = Exec({help});
    EXPECT_EQ(o.status, 0) << help;
    EXPECT_EQ(o.out, kUsage) << help;
    EXPECT_EQ(o.err, "") << help;
  }
  for (const std::string unknown : {"frobnicate", "Serve", "help-me"}) {
    const Outcome o = Exec({unknown, "--config", "x"});
    EXPECT_EQ(o.status, 2) << unknown;
    EXPECT_EQ(o.out, "") << unknown;
    EXPECT_EQ(o.err, kUsage) << unknown;
  }
}

TEST_F(CliTest, FlagErrorsPrintTheFlagList) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string command, message;
  } cases[] = {
      {{"serve", "--bogus"}, 2, "serve", "unknown flag: --bogus\n"},
      {{"--bogus=secret"}, 2, "serve", "unknown flag: --bogus\n"},  // no command: flags of serve
      {{"backup", "--config"}, 2, "backup", "flag needs a value: --config\n"},
      {{"serve", "---x"}, 2, "serve", "bad flag syntax: ---x\n"},
      {{"serve", "-h"}, 0, "serve", ""},
      {{"backup", "--help"}, 0, "backup", ""},
  };
  for (const auto& c : cases) {
    const Outcome o = Exec(c.args, ValidEnv());
    EXPECT_EQ(o.status, c.status) << Join(c.args);
    EXPECT_EQ(o.out, "") << Join(c.args);
    EXPECT_TRUE(o.err.starts_with(c.message + "Flags of " + c.command + ":\n")) << Join(c.args) << o.err;
    EXPECT_NE(o.err.find("--config FILE"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("path to the YAML configuration file"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--log-level LEVEL"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("log level: debug, info, warn, error (default \"info\")"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("secret"), std::string::npos) << o.err;
  }
}

TEST_F(CliTest, FailedCommandsPrintErrorAndExit1) {
  const std::string bad_file = Write("bad.yaml", "bogus: 1\n");
  const Env valid = ValidEnv();
  Env via_env = valid;
  via_env["KESTRAMAR_CONFIG"] = bad_file;
  const std::string missing_dest = (dir_ / "absent" / "copy.db").string();
  const std::string missing_failure =
      "backup to " + missing_dest + ": the folder " + (dir_ / "absent").string() + " does not exist\n";
  const struct {
    std::vector<std::string> args;
    Env env;
    std::string err;
  } cases[] = {
      // The level is checked before the (here missing) configuration.
      {{"serve", "--log-level", "verbose"}, {}, "error: invalid log level \"verbose\"\n"},
      {{"--log-level=LOUD"}, valid, "error: invalid log level \"LOUD\"\n"},
      {{"serve"}, {}, "error: public_url is required (e.g. https://access.example.com)\n"},
      // Without arguments the file comes from KESTRAMAR_CONFIG.
      {{}, via_env, "error: " + bad_file + ": line 1: unknown key \"bogus\"\n"},
      {{"serve", "--config", (dir_ / "absent.yaml").string()}, valid,
       "error: open " + (dir_ / "absent.yaml").string() + ": No such file or directory\n"},
      {{"backup"}, {}, "error: usage: kestramar-server backup [--config FILE] <destination>\n"},
      {{"backup", "a", "b"}, valid, "error: usage: kestramar-server backup [--config FILE] <destination>\n"},
      {{"backup", "--config", bad_file, "out.db"}, valid, "error: " + bad_file + ": line 1: unknown key \"bogus\"\n"},
      {{"backup", "--log-level", "verbose", "out.db"}, {}, "error: public_url is required (e.g. https://access.example.com)\n"},
      {{"backup", missing_dest}, valid, "error: " + missing_failure},
      // "--name=value" and "--" end-of-flags spellings.
      {{"serve", "--config=" + bad_file}, valid, "error: " + bad_file + ": line 1: unknown key \"bogus\"\n"},
      {{"backup", "--", missing_dest}, valid, "error: " + missing_failure},
  };
  for (const auto& c : cases) {
    const Outcome o = Exec(c.args, c.env);
    EXPECT_EQ(o.status, 1) << Join(c.args);
    EXPECT_EQ(o.out, "") << Join(c.args);
    EXPECT_EQ(o.err, c.err) << Join(c.args);
  }
}

TEST_F(CliTest, BackupWritesAConsistentCopyAtTheLastVersion) {
  const Env env = ValidEnv();
  const std::string dest = (dir_ / "copy.db").string();
  const Outcome o = Exec({"backup", dest}, env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "backup written to " + dest + "\n");
  EXPECT_EQ(o.err, "");
  // The copy opens with the sqlite3 shell and holds every migration.
  const std::string versions = ShellOutput("sqlite3 '" + dest + "' 'SELECT max(version) FROM schema_migrations'");
  const std::string source =
      ShellOutput("sqlite3 '" + (dir_ / "data" / "kestramar.db").string() + "' 'SELECT max(version) FROM schema_migrations'");
  EXPECT_FALSE(versions.empty());
  EXPECT_EQ(versions, source);
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A destination in a missing folder fails and leaves the source as it was.
  const auto before = fs::file_size(dir_ / "data" / "kestramar.db");
  const Outcome failed = Exec({"backup", (dir_ / "absent" / "copy.db").string()}, env);
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("error: ")) << failed.err;
  EXPECT_EQ(fs::file_size(dir_ / "data" / "kestramar.db"), before);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(CliTest, BadAddressesFailBeforeAnythingIsWritten) {
  const std::string data = (dir_ / "fresh").string();
  const std::string url_failure = "error: public_url must be an https URL without path\n";
  const struct {
    const char* variable;
    const char* value;
    std::string err;
  } cases[] = {
      {"KESTRAMAR_LISTEN_HTTPS", "garbage",
       "error: listen.https: invalid address \"garbage\": want host:port, [IPv6]:port or :port\n"},
      {"KESTRAMAR_LISTEN_HTTPS", ":99999",
       "error: listen.https: invalid address \":99999\": the port must be a number from 0 to 65535\n"},
      {"KESTRAMAR_LISTEN_HTTP", "127.0.0.1:-1",
       "error: listen.http: invalid address \"127.0.0.1:-1\": the port must be a number from 0 to 65535\n"},
      {"KESTRAMAR_LISTEN_HTTPS", "256.1.1.1:443",
       "error: listen.https: invalid address \"256.1.1.1:443\": the host must be an IP address or a DNS name\n"},
      {"KESTRAMAR_PUBLIC_URL", "https://localhost:99999", url_failure},
      {"KESTRAMAR_PUBLIC_URL", "https://%00.example", url_failure},
      {"KESTRAMAR_PUBLIC_URL", "https://-bad-.example", url_failure},
      {"KESTRAMAR_PUBLIC_URL", "https://user@localhost", url_failure},
  };
  for (const auto& c : cases) {
    Env env = ValidEnv();
    env["KESTRAMAR_DATA_DIR"] = data;
    env["KESTRAMAR_LISTEN_HTTPS"] = "127.0.0.1:0";
    env["KESTRAMAR_LISTEN_HTTP"] = "127.0.0.1:0";
    env[c.variable] = c.value;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"serve"}, {"backup", data + ".copy"}}) {
      const Outcome o = Exec(args, env);
      EXPECT_EQ(o.status, 1) << c.value << " " << Join(args);
      EXPECT_EQ(o.err, c.err) << c.value << " " << Join(args);
      EXPECT_FALSE(fs::exists(data)) << c.value << " " << Join(args);
      EXPECT_FALSE(fs::exists(data + ".copy")) << c.value << " " << Join(args);
    }
  }
}

TEST_F(CliTest, DataDirectoryThatIsAFileSaysSo) {
  const std::string file = Write("not-a-dir", "x");
  Env env = ValidEnv();
  env["KESTRAMAR_DATA_DIR"] = file;
  env["KESTRAMAR_LISTEN_HTTPS"] = "127.0.0.1:0";
  env["KESTRAMAR_LISTEN_HTTP"] = "-";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve"}, {"backup", (dir_ / "copy.db").string()}}) {
    const Outcome o = Exec(args, env);
    EXPECT_EQ(o.status, 1) << Join(args);
    EXPECT_EQ(o.err, "error: data directory " + file + " is not a directory\n") << Join(args);
  }
  EXPECT_FALSE(fs::exists(dir_ / "copy.db"));
}

TEST_F(CliTest, BackupNamesTheDestinationAndWhyItCannotBeWritten) {
  const Env env = ValidEnv();
  const Outcome onto_dir = Exec({"backup", dir_.string()}, env);
  EXPECT_EQ(onto_dir.status, 1);
  EXPECT_EQ(onto_dir.err, "error: backup to " + dir_.string() + ": Is a directory\n");

  // A read-only file system, mounted in a mount namespace of its own so
  // that nothing outside this test sees it.
  if (kestramar::base::testutil::Sh("unshare -m --propagation private true").status != 0)
    GTEST_SKIP() << "no mount namespaces here";
  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  std::string command = "env -i PATH=/usr/bin:/bin";
  for (const auto& [k, v] : env) command += " " + k + "='" + v + "'";
  command += " unshare -m --propagation private sh -c 'mount -t tmpfs -o ro,size=1m km-ro " + ro.string() +
             " && exec " + KM_SERVER_BIN + " backup " + (ro / "copy.db").string() + "'";
  const auto r = kestramar::base::testutil::Sh(command);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "error: backup to " + (ro / "copy.db").string() + ": Read-only file system\n");
  EXPECT_TRUE(fs::is_empty(ro));
}

TEST_F(CliTest, ServeLogsStartingAndStopsCleanlyOnSignals) {
  const std::string key_file = Write("master.key", kKey + "\n");
  const std::string data = (dir_ / "data dir").string();
  const std::string cfg = Write("c.yaml", "public_url: https://localhost:8443\nmaster_key_file: " + key_file +
                                              "\ndata_dir: '" + data + "'\nlisten:\n  https: '127.0.0.1:0'\n  http: '-'\n");
  // The command must come first: this runs "serve" with the file, which
  // ignores the words after its flags.
  ServerProcess p({"--config", cfg, "backup", "out.db"}, {});
  ASSERT_TRUE(p.WaitForStderr("\n")) << p.err();
  const std::string line = p.err().substr(0, p.err().find('\n'));
  EXPECT_TRUE(line.starts_with("time=")) << line;
  EXPECT_NE(line.find(" level=INFO msg=starting product=Kestramar version=0.7.3 data_dir=" +
                      kestramar::base::Quote(data)),
            std::string::npos)
      << line;
  // The first signal ends the run; the second, arriving during shutdown, is absorbed.
  p.Signal(SIGTERM);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_EQ(p.out(), "");
}

// The bound address in the "listening" record of a server's log.
std::string ListeningAddr(const std::string& log, std::string_view key) {
  const auto at = log.find(" " + std::string(key) + "=127.0.0.1:");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return log.substr(start, log.find_first_of(" \n", start) - start);
}

TEST_F(CliTest, ServeSizesItsLoopByTheProcessorsItMayUse) {
  Env env = ValidEnv();
  env["KESTRAMAR_LISTEN_HTTPS"] = "127.0.0.1:0";
  // Started pinned to one processor (the affinity is inherited), the server
  // runs the least number of loop threads.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first_cpu = 0;
  while (!CPU_ISSET(first_cpu, &saved)) ++first_cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first_cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  ServerProcess pinned({"serve"}, env);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(pinned.WaitForStderr("msg=listening")) << pinned.err();
  EXPECT_NE(pinned.err().find(" threads=2"), std::string::npos) << pinned.err();
  EXPECT_NE(pinned.err().find(" connection_loops=1"), std::string::npos) << pinned.err();
  pinned.Signal(SIGTERM);
  EXPECT_EQ(pinned.Wait(std::chrono::seconds(10)), 0) << pinned.err();

  ServerProcess free_to_run({"serve"}, env);
  ASSERT_TRUE(free_to_run.WaitForStderr("msg=listening")) << free_to_run.err();
  EXPECT_NE(free_to_run.err().find(" threads=" + std::to_string(std::max(2u, kestramar::base::UsableCpus()))),
            std::string::npos)
      << free_to_run.err();
  free_to_run.Signal(SIGTERM);
  EXPECT_EQ(free_to_run.Wait(std::chrono::seconds(10)), 0) << free_to_run.err();
}

TEST_F(CliTest, ServeAnswersOverHttpsAndKeepsTheStoredPublicUrl) {
  Env env = ValidEnv();
  env["KESTRAMAR_PUBLIC_URL"] = "https://localhost:8443";
  env["KESTRAMAR_LISTEN_HTTPS"] = "127.0.0.1:0";
  ServerProcess first({"serve"}, env);
  ASSERT_TRUE(first.WaitForStderr("msg=listening")) << first.err();
  // No superadmin yet: the one-time setup token is announced.
  EXPECT_NE(first.err().find("level=WARN msg=\"instance setup required: open the setup page and enter this one-time "
                             "token\" url=https://localhost:8443/setup setup_token=kmr_setup_"),
            std::string::npos)
      << first.err();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 0) << first.err();

  // A second start with another bootstrap URL keeps the stored one and
  // says so; with a plain listener as well.
  env["KESTRAMAR_PUBLIC_URL"] = "https://other.example.com";
  env["KESTRAMAR_LISTEN_HTTP"] = "127.0.0.1:0";
  ServerProcess p({"serve"}, env);
  ASSERT_TRUE(p.WaitForStderr("msg=listening")) << p.err();
  EXPECT_NE(p.err().find("msg=\"bootstrap public_url differs from the stored instance setting; the stored value is "
                         "used\" bootstrap=https://other.example.com stored=https://localhost:8443"),
            std::string::npos)
      << p.err();
  const std::string https = ListeningAddr(p.err(), "https");
  ASSERT_FALSE(https.empty()) << p.err();

  const std::string headers = ShellOutput("curl -sk -D - --http2 https://" + https + "/healthz");
  EXPECT_NE(headers.find("HTTP/2 200"), std::string::npos) << headers;
  for (const char* h : {"strict-transport-security: max-age=31536000", "x-content-type-options: nosniff",
                        "referrer-policy: same-origin", "x-frame-options: DENY"}) {
    EXPECT_NE(headers.find(h), std::string::npos) << h << "\n" << headers;
  }
  EXPECT_TRUE(headers.ends_with("ok")) << headers;
  EXPECT_EQ(ShellOutput("curl -sk -o /dev/null -w '%{http_code} %header{allow}' -X POST https://" + https + "/healthz"),
            "405 GET");
  EXPECT_EQ(ShellOutput("curl -sk --http1.1 https://" + https + "/api/v1"), "404 page not found");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << p.err();
}

TEST_F(CliTest, ServeFailsWhenTheHttpsAddressIsTaken) {
  Env env = ValidEnv();
  env["KESTRAMAR_LISTEN_HTTPS"] = "127.0.0.1:0";
  env["KESTRAMAR_LISTEN_HTTP"] = "-";
  ServerProcess holder({"serve"}, env);
  ASSERT_TRUE(holder.WaitForStderr("msg=listening")) << holder.err();
  const std::string taken = ListeningAddr(holder.err(), "https");
  ASSERT_FALSE(taken.empty());

  Env second = env;
  second["KESTRAMAR_LISTEN_HTTPS"] = taken;
  second["KESTRAMAR_DATA_DIR"] = (dir_ / "second").string();
  const Outcome o = Exec({"serve"}, second);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("\nerror: listen tcp " + taken), std::string::npos) << o.err;
  holder.Signal(SIGTERM);
  EXPECT_EQ(holder.Wait(std::chrono::seconds(10)), 0);
}

// The helper that runs shell commands for tests hands the child none of the
// test's descriptors: a listening socket inherited by a late child kept
// connections waiting on a server that had stopped accepting.
TEST(TestShell, ChildHoldsOnlyItsStandardDescriptors) {
  const int inheritable = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(inheritable, 3);
  const auto r = kestramar::base::testutil::Sh("ls /proc/$$/fd; echo to-stderr >&2; exit 3");
  close(inheritable);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "0\n1\n2\nto-stderr\n");
  EXPECT_EQ(kestramar::base::testutil::Sh("read line; echo \"[$line]\"").out, "[]\n");  // stdin is /dev/null
}

// A process's log that piled up is read a block at a time. Waiting for a
// line's text returns only once the whole line is in: the address after
// "https=" was read cut short when a block ended inside the line, and the
// test dialled a port that was not the server's.
TEST(TestProcess, WaitingForATextGivesItsWholeLine) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("km-cli-lines-" + std::to_string(getpid()));
  const std::string head = "time=t level=INFO msg=listening https=";
  const std::string line = head + "127.0.0.1:43210 http=-\n";
  {
    std::ofstream out(file);
    // A first block of 4,096 bytes ends 6 bytes into the address.
    out << std::string(4096 - 6 - head.size() - 1, 'x') << "\n" << line;
  }
  kestramar::testutil::Process p("/bin/sh", {"-c", "cat " + file.string() + " >&2; sleep 5"}, {});
  ASSERT_TRUE(p.WaitForStderr("msg=listening https=")) << p.err();
  std::filesystem::remove(file);
  EXPECT_TRUE(p.err().ends_with(line)) << p.err().substr(4000);
}

}  // namespace
