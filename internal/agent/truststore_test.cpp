// The organisation CA: reconciling the installed certificate with the map,
// and the Linux trust store's files and refresh tools.

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/truststore_linux.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/process/process.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;
namespace fs = std::filesystem;

constexpr std::string_view kPEM = "-----BEGIN CERTIFICATE-----\nMIIBb3JnQ0E=\n-----END CERTIFICATE-----\n";
constexpr std::string_view kPEM2 = "-----BEGIN CERTIFICATE-----\nMIIBbmV3Q0E=\n-----END CERTIFICATE-----\n";

std::shared_ptr<const controlproto::Netmap> CAMap(std::string slug, std::string_view pem, bool install = true,
                                                 std::string state = "active") {
  auto m = std::make_shared<controlproto::Netmap>();
  m->status.state = std::move(state);
  m->org.slug = std::move(slug);
  m->ca = {.certPem = std::string(pem), .install = install};
  return m;
}

class TrustTest : public AgentTest {
 protected:
  Config TrustConfig(std::shared_ptr<TrustStore> store) {
    Config c = MakeConfig();
    c.TrustStore = std::move(store);
    c.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      log.emplace_back(line);
    };
    return c;
  }
  // Applies `m` (none: no map) as the current map and waits for the
  // reconciliation it causes.
  void Reconcile(Agent& a, std::shared_ptr<const controlproto::Netmap> m) {
    Access::SetServer(a, "https://ctl.example.test", std::move(m));
    const std::uint64_t before = Access::CASyncs(a);
    Access::WakeCA(a);
    ASSERT_TRUE(changes.WaitUntil([&] { return Access::CASyncs(a) > before; }));
  }
  std::optional<std::string> Recorded(Agent& a) {
    auto st = DecodeState(ReadAll(StatePath()));
    EXPECT_TRUE(st);
    if (!st || !st->TrustedCA) return std::nullopt;
    EXPECT_EQ(Access::State(a).TrustedCA, st->TrustedCA);
    return st->TrustedCA->name;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(logMu);
    return log;
  }

  std::mutex logMu;
  std::vector<std::string> log;
};

TEST_F(TrustTest, FollowsTheMap) {
  auto store = std::make_shared<testing::FakeTrustStore>();
  auto a = NewAgent(TrustConfig(store));
  ASSERT_TRUE(a);
  struct Step {
    const char* name;
    std::shared_ptr<const controlproto::Netmap> map;
    std::optional<std::string> removeFails, installFails;
    std::vector<std::string> calls;  // made by this step
    std::optional<std::string> recorded;
    std::string lastErr;
  };
  const Step steps[] = {
      {"install", CAMap("acme", kPEM), {}, {}, {"install kestramar-acme"}, "kestramar-acme", ""},
      {"the same map again", CAMap("acme", kPEM), {}, {}, {}, "kestramar-acme", ""},
      {"a new slug", CAMap("beta", kPEM), {}, {}, {"remove kestramar-acme", "install kestramar-beta"},
       "kestramar-beta", ""},
      {"not active", CAMap("beta", kPEM, true, "pending_approval"), {}, {}, {"remove kestramar-beta"}, {}, ""},
      {"an empty PEM", CAMap("beta", ""), {}, {}, {}, {}, ""},
      {"again", CAMap("beta", kPEM), {}, {}, {"install kestramar-beta"}, "kestramar-beta", ""},
      {"a failing removal blocks the change", CAMap("gamma", kPEM), "busy", {}, {"remove kestramar-beta"},
       "kestramar-beta", "remove the org CA from the trust store: busy"},
      {"the removal is tried again", CAMap("gamma", kPEM), {}, {}, {"remove kestramar-beta", "install kestramar-gamma"},
       "kestramar-gamma", "remove the org CA from the trust store: busy"},
      {"a failing install of a new PEM", CAMap("gamma", kPEM2), {}, "denied",
       {"remove kestramar-gamma", "install kestramar-gamma"}, {},
       "install the org CA into the trust store: denied"},
      {"no longer asked", CAMap("gamma", kPEM2, false), {}, {}, {}, {},
       "install the org CA into the trust store: denied"},
  };
  std::size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    store->SetRemoveFailure(s.removeFails);
    store->SetInstallFailure(s.installFails);
    Reconcile(*a, s.map);
    const auto calls = store->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(seen), calls.end()), s.calls);
    seen = calls.size();
    EXPECT_EQ(Recorded(*a), s.recorded);
    EXPECT_EQ(a->LastError(), s.lastErr);
  }
  const auto log = Log();
  for (const char* want : {"installed kestramar-acme into the trust store", "removed kestramar-acme from the trust store",
                           "remove the org CA from the trust store: busy"})
    EXPECT_NE(std::find(log.begin(), log.end(), want), log.end()) << want;
  a->Close();
}

TEST_F(TrustTest, OrgCAIsTheWantedPEM) {
  auto a = NewAgent(TrustConfig(std::make_shared<testing::FakeTrustStore>()));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->OrgCA(), "");
  Access::SetServer(*a, "https://ctl.example.test", CAMap("acme", kPEM));
  EXPECT_EQ(a->OrgCA(), kPEM);
  Access::SetServer(*a, "https://ctl.example.test", CAMap("acme", kPEM, false));
  EXPECT_EQ(a->OrgCA(), "");
  a->Close();
}

TEST_F(TrustTest, LogoutRemovesAndCloseKeeps) {
  auto store = std::make_shared<testing::FakeTrustStore>();
  {
    auto a = NewAgent(TrustConfig(store));
    ASSERT_TRUE(a);
    Reconcile(*a, CAMap("acme", kPEM));
    const std::uint64_t before = Access::CASyncs(*a);
    ASSERT_TRUE(Run(a->Logout(base::Context::Background())));
    ASSERT_TRUE(changes.WaitUntil([&] { return Access::CASyncs(*a) > before; }));
    EXPECT_EQ(store->Calls(), (std::vector<std::string>{"install kestramar-acme", "remove kestramar-acme"}));
    EXPECT_EQ(Recorded(*a), std::nullopt);
    Reconcile(*a, CAMap("acme", kPEM));
    a->Close();
  }
  // Closing left it installed and recorded; after a restart the first
  // reconciliation that finds it unwanted removes it.
  EXPECT_EQ(store->Calls().size(), 3u);
  auto b = NewAgent(TrustConfig(store));
  ASSERT_TRUE(b);
  EXPECT_EQ(Recorded(*b), "kestramar-acme");
  Reconcile(*b, nullptr);
  EXPECT_EQ(store->Calls().back(), "remove kestramar-acme");
  EXPECT_EQ(Recorded(*b), std::nullopt);
  b->Close();
}

// A root for the Linux store: the table's parent directories that a case
// wants, and tools that note their arguments into "ran" and then run `body`.
struct StoreRoot {
  base::testutil::TempDir dir{"km-trust-"};
  std::string root = dir.File("root");
  std::string bin = dir.File("bin");
  StoreRoot() {
    fs::create_directories(root);
    fs::create_directories(bin);
  }
  void Parent(const std::string& path) { fs::create_directories(root + path); }
  void Tool(const std::string& name, const std::string& body = "") {
    const std::string path = bin + "/" + name;
    WriteAll(path, "#!/bin/sh\necho \"" + name + " $*\" >>" + dir.File("ran") + "\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string Ran() { return ReadAll(dir.File("ran")); }
  // Every file under the root, relative to it.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_directory() || e.is_symlink()) out.push_back(e.path().string().substr(root.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(LinuxTrust, ChoosesTheFirstUsableStore) {
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  base::WorkerPool pool(1);
  struct Case {
    const char* name;
    std::vector<std::string> parents, tools;
    std::string anchors, tool;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"all of them", {"/usr/local/share", "/etc/pki/ca-trust/source", "/etc/ca-certificates/trust-source"},
       {"update-ca-certificates", "update-ca-trust", "trust"}, "/usr/local/share/ca-certificates",
       "update-ca-certificates", {}},
      {"only the second", {"/etc/pki/ca-trust/source"}, {"update-ca-trust"}, "/etc/pki/ca-trust/source/anchors",
       "update-ca-trust", {"extract"}},
      {"a directory without its tool is skipped", {"/usr/local/share", "/etc/ca-certificates/trust-source"},
       {"trust"}, "/etc/ca-certificates/trust-source/anchors", "trust", {"extract-compat"}},
      {"the last", {"/usr/share/pki/trust"}, {"update-ca-certificates"}, "/usr/share/pki/trust/anchors",
       "update-ca-certificates", {}},
      {"a tool without its directory", {}, {"update-ca-certificates", "trust"}, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRoot r;
    for (const auto& p : c.parents) r.Parent(p);
    for (const auto& t : c.tools) r.Tool(t);
    linuxTrust store(clock, pool, r.root, r.bin);
    auto row = store.store();
    if (c.anchors.empty()) {
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error().message(), "no supported trust store (ca-certificates or p11-kit) found");
      continue;
    }
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->anchors, r.root + c.anchors);
    EXPECT_EQ(row->tool, r.bin + "/" + c.tool);
    EXPECT_EQ(row->args, c.args);
  }
}

TEST(LinuxTrust, InstallAndRemove) {
  base::testutil::IoLoop loop;
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  base::WorkerPool pool(1);
  StoreRoot r;
  r.Parent("/etc/pki/ca-trust/source");
  r.Tool("update-ca-trust");
  linuxTrust store(clock, pool, r.root, r.bin);
  const std::string file = "/etc/pki/ca-trust/source/anchors/kestramar-acme.crt";

  base::Status first = loop.Run(store.Install(base::Context::Background(), "kestramar-acme", std::string(kPEM)));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ReadAll(r.root + file), kPEM);
  EXPECT_EQ(Mode(r.root + file), 0644u);
  EXPECT_EQ(Mode(r.root + "/etc/pki/ca-trust/source/anchors"), 0755u);
  EXPECT_EQ(r.Ran(), "update-ca-trust extract\n");

  // A link in the file's place is replaced, never written through.
  const std::string outside = r.dir.File("outside");
  WriteAll(outside, "keep");
  fs::remove(r.root + file);
  fs::create_symlink(outside, r.root + file);
  ASSERT_TRUE(loop.Run(store.Install(base::Context::Background(), "kestramar-acme", std::string(kPEM2))));
  EXPECT_EQ(ReadAll(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(r.root + file));
  EXPECT_EQ(ReadAll(r.root + file), kPEM2);

  ASSERT_TRUE(loop.Run(store.Remove(base::Context::Background(), "kestramar-acme", "")));
  EXPECT_FALSE(fs::exists(r.root + file));
  // Already gone: the tool still runs.
  ASSERT_TRUE(loop.Run(store.Remove(base::Context::Background(), "kestramar-acme", "")));
  EXPECT_EQ(r.Ran(), "update-ca-trust extract\nupdate-ca-trust extract\nupdate-ca-trust extract\nupdate-ca-trust extract\n");
  EXPECT_EQ(r.Files(), (std::vector<std::string>{}));
}

TEST(LinuxTrust, Refusals) {
  base::testutil::IoLoop loop;
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  base::WorkerPool pool(1);
  struct Case {
    const char* name;
    std::string certName, pem, failure;
  };
  const std::string longSlug(64, 'a');
  const Case cases[] = {
      {"no PEM block", "kestramar-acme", "just text", "no certificate in PEM"},
      {"a key first", "kestramar-acme",
       "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n" + std::string(kPEM), "no certificate in PEM"},
      {"a parent directory", "kestramar-../x", std::string(kPEM), "invalid certificate name \"kestramar-../x\""},
      {"a slash", "kestramar-a/b", std::string(kPEM), "invalid certificate name \"kestramar-a/b\""},
      {"no slug", "kestramar-", std::string(kPEM), "invalid certificate name \"kestramar-\""},
      {"a slug of 64", "kestramar-" + longSlug, std::string(kPEM),
       "invalid certificate name \"kestramar-" + longSlug + "\""},
      {"upper case", "kestramar-Acme", std::string(kPEM), "invalid certificate name \"kestramar-Acme\""},
      {"another prefix", "other-acme", std::string(kPEM), "invalid certificate name \"other-acme\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRoot r;
    r.Parent("/usr/local/share");
    r.Tool("update-ca-certificates");
    linuxTrust store(clock, pool, r.root, r.bin);
    base::Status in = loop.Run(store.Install(base::Context::Background(), c.certName, c.pem));
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().message(), c.failure);
    if (c.failure.starts_with("invalid")) {
      base::Status out = loop.Run(store.Remove(base::Context::Background(), c.certName, c.pem));
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.failure);
    }
    EXPECT_EQ(r.Files(), (std::vector<std::string>{})) << "nothing written";
    EXPECT_FALSE(fs::exists(r.dir.File("x")));
    EXPECT_FALSE(fs::exists(r.dir.File("ran"))) << "no tool ran";
  }
  // 63 is the longest slug.
  StoreRoot r;
  r.Parent("/usr/local/share");
  r.Tool("update-ca-certificates");
  linuxTrust store(clock, pool, r.root, r.bin);
  const std::string name = "kestramar-" + std::string(63, 'z') + "-0";
  EXPECT_FALSE(loop.Run(store.Install(base::Context::Background(), name, std::string(kPEM))));
  EXPECT_TRUE(loop.Run(store.Install(base::Context::Background(), "kestramar-" + std::string(63, 'z'), std::string(kPEM))));
}

// Through the agent: a slug that would leave the anchor directory fails as
// the install's failure and writes nothing.
TEST_F(TrustTest, SlugsThatAreNoFileNamesFail) {
  StoreRoot r;
  r.Parent("/usr/local/share");
  r.Tool("update-ca-certificates");
  auto a = NewAgent(TrustConfig(std::make_shared<linuxTrust>(counting, pool, r.root, r.bin)));
  ASSERT_TRUE(a);
  for (const std::string& slug : std::vector<std::string>{"../x", "a/b", "", std::string(64, 'a')}) {
    SCOPED_TRACE(slug);
    Reconcile(*a, CAMap(slug, kPEM));
    EXPECT_EQ(a->LastError(), "install the org CA into the trust store: invalid certificate name " +
                                  base::Quote("kestramar-" + slug));
    EXPECT_EQ(Recorded(*a), std::nullopt);
  }
  EXPECT_EQ(r.Files(), (std::vector<std::string>{}));
  EXPECT_FALSE(fs::exists(r.dir.File("ran")));
  a->Close();
}

TEST(LinuxTrust, ASlowToolIsKilledAtTheLimit) {
  base::testutil::IoLoop loop;
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  base::WorkerPool pool(1);
  StoreRoot r;
  r.Parent("/usr/local/share");
  const std::string fifo = r.dir.File("ready");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Deaf to SIGTERM: only a kill ends it.
  r.Tool("update-ca-certificates", "trap '' TERM; echo refreshing; echo >" + fifo + "; exec sleep 600");
  linuxTrust store(clock, pool, r.root, r.bin);
  auto running = boost::asio::co_spawn(
      loop.io, store.Install(base::Context::Background(), "kestramar-acme", std::string(kPEM)), boost::asio::use_future);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  ::close(fd);
  clock.Advance(kToolLimit - 1s);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  base::Status st = running.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), r.bin + "/update-ca-certificates: killed after 60s: refreshing\n");
}

TEST(LinuxTrust, AFailingToolGivesItsOutput) {
  base::testutil::IoLoop loop;
  base::SystemClock clock;
  base::WorkerPool pool(1);
  StoreRoot r;
  r.Parent("/usr/local/share");
  r.Tool("update-ca-certificates", "echo cannot write >&2; exit 2");
  linuxTrust store(clock, pool, r.root, r.bin);
  base::Status st = loop.Run(store.Remove(base::Context::Background(), "kestramar-acme", ""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), r.bin + "/update-ca-certificates: exit status 2: cannot write\n");
}

// The machine's own tool, in a mount namespace whose anchor directory and
// certificate directory are empty tmpfs mounts: a leaf signed by the
// installed CA verifies against the bundle, and no longer after removal.
TEST(LinuxTrust, TheMachinesStore) {
  if (!std::getenv("KM_TRUST_CHILD")) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (!process::LookPath("update-ca-certificates", linuxTrust::defaultSearchPath()))
      GTEST_SKIP() << "no update-ca-certificates";
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    auto r = base::testutil::Sh(std::string("KM_TRUST_CHILD=1 unshare --mount --propagation private ") + exe +
                                " --gtest_filter=LinuxTrust.TheMachinesStore 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  for (const char* dir : {"/usr/local/share/ca-certificates", "/etc/ssl/certs"}) {
    ::mkdir(dir, 0755);
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0) << dir << ": " << std::strerror(errno);
  }
  base::testutil::TempDir tmp{"km-trust-real-"};
  const std::string d = tmp.File("");
  auto made = base::testutil::Sh(
      "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.crt -days 2 -subj /CN=test-org-ca 2>&1 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -keyout leaf.key -out leaf.csr -subj /CN=leaf.example.test 2>&1 && openssl x509 -req -in leaf.csr "
      "-CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -out leaf.crt 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string verify = "openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt " + d + "/leaf.crt 2>&1";

  base::testutil::IoLoop loop;
  base::SystemClock clock;
  base::WorkerPool pool(1);
  linuxTrust store(clock, pool);
  auto row = store.store();
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->anchors, "/usr/local/share/ca-certificates");
  base::Status in = loop.Run(store.Install(base::Context::Background(), "kestramar-acme", ReadAll(d + "/ca.crt")));
  ASSERT_TRUE(in) << in.error().message();
  auto ok = base::testutil::Sh(verify);
  EXPECT_EQ(ok.status, 0) << ok.out;
  base::Status out = loop.Run(store.Remove(base::Context::Background(), "kestramar-acme", ""));
  ASSERT_TRUE(out) << out.error().message();
  auto refused = base::testutil::Sh(verify);
  EXPECT_NE(refused.status, 0) << refused.out;
}

}  // namespace
}  // namespace kestramar::agent
