// The gateway's certificate storage over a stand-in server, and the sidecar
// certificate file helpers.

#include "internal/agent/certcache.h"

#include "internal/agent/agent_fixture.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/controlclient/client.h"
#include "internal/controlproto/errors.h"
#include "platform/acme/certs.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::agent {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened reads as "", so a comparison with expected contents fails for a
// missing file too.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses lstat, so a symbolic link is judged itself and not by its target. A missing path gives 0.
// The mask 07777 keeps the setuid, setgid and sticky bits, so a match with 0600 also shows that
// none of them is set.
unsigned ModeOf(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

base::TimePoint MTime(const std::string& path) {
  struct stat sb {};
  ::stat(path.c_str(), &sb);
  // Seconds and nanoseconds are joined first and then cut to the clock's own resolution, so two
  // times taken from the same file compare equal.
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
}

// A refusal is the empty path, which a caller has to check before opening anything. Either
// separator in the domain is refused, and so is a leading dot, which covers both ".hidden" and
// "..". An empty state directory or domain gives no path either.
TEST(SidecarCertPath, RefusesNamesThatCouldLeaveTheFolder) {
  struct Case {
    std::string stateDir, domain, want;
  } cases[] = {
      {"", "app.zone.test", ""},
      {"/var/lib/node", "", ""},
      {"/var/lib/node", "a/b", ""},
      {"/var/lib/node", "a\\b", ""},
      {"/var/lib/node", ".hidden", ""},
      {"/var/lib/node", "..", ""},
      {"/var/lib/node", "app.zone.test", "/var/lib/node/sidecar-certs/app.zone.test.pem"},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecarCertPath(c.stateDir, c.domain), c.want) << c.domain;
}

TEST(WritePrivate, MakesPrivateFoldersAndReplacesAFileInOneRename) {
  base::testutil::TempDir dir;
  const std::string path = dir.File("a/b/cert.pem");
  ASSERT_TRUE(writePrivate(path, "first"));
  EXPECT_EQ(Slurp(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Both missing levels, "a" and "a/b", are made by the one call, and each has to be closed to
  // other users, not just the innermost.
  EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);

  // A reader looping on the path sees one whole version or the other,
  // never an empty or half-written file.
  const std::string one(64 * 1024, '1'), two(64 * 1024, '2');
  // Atomic because the main thread sets it while the reader polls it; the same holds for the
  // counters, which the reader raises.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string got = Slurp(path);
      ++reads;
      // "first" is allowed because the reader may run before the first replacement. Each big
      // version repeats one character, so a cut or mixed read equals none of the three. A missing
      // file would read as "" and count as torn as well.
      if (got != "first" && got != one && got != two) ++torn;
    }
  });
  // Even rounds write `two`, odd rounds `one`. The last round is i = 199, which is odd, so the
  // file must end as `one`.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(writePrivate(path, i % 2 ? one : two));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(Slurp(path), one);
}

TEST(WritePrivate, TheFailingStepsErrorComesBackUnchanged) {
  base::testutil::TempDir dir;
  // A file where a folder should be: the open below it fails.
  std::ofstream(dir.File("file")) << "x";
  // The message names the step, the temporary path and the system's error text. It shows that the
  // data goes to "<path>.tmp" first, since that is the name the open fails on.
  auto st = writePrivate(dir.File("file/cert.pem"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir.File("file/cert.pem.tmp") + ": Not a directory");

  if (::geteuid() != 0) {  // permissions do not stop root
    // Mode 0500 lets the owner list and enter the folder but not create entries, so opening the
    // temporary file is the step that fails.
    ASSERT_EQ(::mkdir(dir.File("ro").c_str(), 0500), 0);
    auto ro = writePrivate(dir.File("ro/cert.pem"), "x");
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().message(), "open " + dir.File("ro/cert.pem.tmp") + ": Permission denied");
  }

  // A ".tmp" left by a failed rename stays: the target is a folder.
  fs::create_directories(dir.File("busy.pem/inside"));
  // The open and the write succeed here and the rename fails, because a file cannot replace a
  // folder. That separates this case from the two above.
  auto rn = writePrivate(dir.File("busy.pem"), "x");
  ASSERT_FALSE(rn);
  // With position 0, rfind can match only at the start, so this is a prefix test. The system's
  // error text after it is left open.
  EXPECT_EQ(rn.error().message().rfind("rename " + dir.File("busy.pem.tmp") + ": ", 0), 0u) << rn.error().message();
  EXPECT_TRUE(fs::exists(dir.File("busy.pem.tmp")));
}

TEST(LeafFingerprint, IsTheFirstCertificateOfTheChainAsOpenSSLPrintsIt) {
  base::testutil::TempDir dir;
  // Two different certificates, so a fingerprint taken from the wrong one, or from the whole
  // chain, would not match.
  auto leaf = acme::MakeTlsAlpnCertificate("app.zone.test", "x", std::chrono::system_clock::now());
  auto next = acme::MakeTlsAlpnCertificate("ca.zone.test", "y", std::chrono::system_clock::now());
  ASSERT_TRUE(leaf && next);
  const std::string chain = leaf->cert_pem + next->cert_pem;
  std::ofstream(dir.File("chain.pem")) << chain;
  // openssl x509 reads the first certificate of a file and ignores the rest, which makes it an
  // independent reference for the leaf.
  auto printed = base::testutil::Sh("openssl x509 -noout -fingerprint -sha256 -in " + dir.File("chain.pem"));
  ASSERT_EQ(printed.status, 0) << printed.out;
  // The tool prints a label, "=", and then pairs such as "AB:CD:...". Cutting after "=", lowering
  // the case and dropping colons and the newline leaves 32 bytes as 64 hex digits. The size check
  // below catches output of another shape before it is used as the expected value.
  std::string want = base::ToLower(printed.out.substr(printed.out.find('=') + 1));
  std::erase_if(want, [](char c) { return c == ':' || c == '\n'; });
  ASSERT_EQ(want.size(), 64u);

  EXPECT_EQ(leafFingerprint(leaf->key_pem + chain), want);  // the key block is skipped
  EXPECT_EQ(leafFingerprint(chain), want);
  // Input without a certificate block gives "" and not an error, whether it is valid PEM of
  // another kind or no PEM at all.
  EXPECT_EQ(leafFingerprint(leaf->key_pem), "");
  EXPECT_EQ(leafFingerprint("not pem"), "");
}

// ---- cached storage over a stand-in server ----

enum class Server { kAnswering, kNotConnected, kBadGateway, kForbidden };

// The server's storage as a folder of files, or one of its failures.
class fakeServer final : public serverStorage {
 public:
  explicit fakeServer(std::string root) : backing_(acme::NewFileStorage(std::move(root))) {}

  // Read at the start of an operation, so a test can change the server's state between two calls
  // on the same storage.
  std::atomic<Server> mode{Server::kAnswering};

  base::Status Store(const base::Context& ctx, std::string_view key, std::string_view value) override {
    KM_TRY(Refusal());
    return backing_->Store(ctx, key, value);
  }
  base::Result<std::string> Load(const base::Context& ctx, std::string_view key) override {
    KM_TRY(Refusal());
    return backing_->Load(ctx, key);
  }
  // A key the folder does not have counts as deleted, so deleting twice succeeds. Other failures
  // are passed on.
  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    KM_TRY(Refusal());
    auto st = backing_->Delete(ctx, key);
    if (!st && st.error().Is(acme::kNotExist)) return base::Ok();
    return st;
  }
  // Turns a failure into false. A caller that must tell "not there" from "could not ask" needs
  // `exists` below, which keeps the failure.
  bool Exists(const base::Context& ctx, std::string_view key) override {
    auto r = exists(ctx, key);
    return r && *r;
  }
  base::Result<bool> exists(const base::Context& ctx, std::string_view key) override {
    KM_TRY(Refusal());
    return backing_->Exists(ctx, key);
  }
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view dir, bool r) override {
    KM_TRY(Refusal());
    return backing_->List(ctx, dir, r);
  }
  base::Result<acme::KeyInfo> Stat(const base::Context& ctx, std::string_view key) override {
    KM_TRY(Refusal());
    return backing_->Stat(ctx, key);
  }
  base::Status Lock(const base::Context& ctx, std::string_view name) override {
    KM_TRY(Refusal());
    return backing_->Lock(ctx, name);
  }
  base::Status Unlock(const base::Context& ctx, std::string_view name) override {
    KM_TRY(Refusal());
    return backing_->Unlock(ctx, name);
  }

 private:
  // The failures as the control client gives them.
  base::Status Refusal() const {
    switch (mode.load()) {
      case Server::kAnswering:
        return base::Ok();
      case Server::kNotConnected:
        return base::Fail("not connected");
      case Server::kBadGateway:
        // The status code travels inside the failure, next to its text. The tests expect 502 to
        // count as an outage and 403 as an answer, so the two must be built as real status errors
        // and not as plain messages.
        return base::Fail(controlclient::ToFailure(
            controlclient::StatusError{502, base::Failure("control /entry/storage: 502 Bad Gateway")}));
      case Server::kForbidden:
        return base::Fail(controlclient::ToFailure(controlclient::StatusError{
            403, controlproto::ToFailure(controlproto::Error{"forbidden", "no access to this domain"})}));
    }
    // Reached by no enumerator; it gives the function a return value on the path after the switch.
    return base::Ok();
  }
  std::shared_ptr<acme::Storage> backing_;
};

class CachedStorageTest : public ::testing::Test {
 protected:
  std::string Mirror(std::string_view key) const { return dir_.File("entry-certs/" + std::string(key)); }
  // Returns a copy taken under the lock, so the caller can look through it while the log callback
  // adds lines.
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // Declared first because the members below build their paths from it. It is also destroyed last,
  // after the storages that use the folder.
  base::testutil::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<fakeServer> server_ = std::make_shared<fakeServer>(dir_.File("server"));
  std::mutex mu_;
  std::vector<std::string> logs_;
  // Declared last, so it is destroyed first: its log callback uses `mu_` and `logs_`, which must
  // outlive it.
  cachedStorage storage_{server_, acme::NewFileStorage(dir_.File("entry-certs")), [this](std::string_view line) {
                           std::lock_guard lock(mu_);
                           logs_.emplace_back(line);
                         }};
};

// The two keys stand for the two treatments: this one is copied to the mirror, while the account
// key below must stay on the server.
constexpr std::string_view kCrt = "certificates/ca/app.zone.test/app.zone.test.crt";
constexpr std::string_view kAccount = "acme/ca/users/ops/ops.key";

TEST_F(CachedStorageTest, OperationsAgainstEachServerState) {
  struct Case {
    Server server;
    std::string failure;  // "" where the server answers
  } cases[] = {
      {Server::kAnswering, ""},
      {Server::kNotConnected, "not connected"},
      {Server::kBadGateway, "control /entry/storage: 502 Bad Gateway"},
      {Server::kForbidden, "forbidden: no access to this domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // Not connected and 502 both mean that the server gave no answer, so the mirror may stand in.
    // 403 is an answer and must not be covered up by a local copy.
    const bool outage = c.server == Server::kNotConnected || c.server == Server::kBadGateway;
    // What the server held and the gateway loaded while it answered.
    server_->mode = Server::kAnswering;
    // Every round has to store again: the round before ended by deleting the certificate from the
    // mirror, and the answering round also changed it to "other".
    ASSERT_TRUE(storage_.Store(ctx_, kCrt, "chain"));
    ASSERT_TRUE(storage_.Store(ctx_, kAccount, "account"));
    EXPECT_EQ(Slurp(Mirror(kCrt)), "chain");
    EXPECT_FALSE(fs::exists(Mirror(kAccount)));  // never mirrored
    server_->mode = c.server;

    auto crt = storage_.Load(ctx_, kCrt);
    auto account = storage_.Load(ctx_, kAccount);
    if (c.failure.empty()) {
      ASSERT_TRUE(crt && account);
      EXPECT_EQ(*crt, "chain");
      EXPECT_EQ(*account, "account");
    } else {
      // A certificate comes from the mirror during an outage; an account
      // key never does; a refusal is passed on.
      if (outage) {
        ASSERT_TRUE(crt) << crt.error().message();
        EXPECT_EQ(*crt, "chain");
      } else {
        ASSERT_FALSE(crt);
        EXPECT_EQ(crt.error().message(), c.failure);
      }
      ASSERT_FALSE(account);
      EXPECT_EQ(account.error().message(), c.failure);
      // Passes when both sides agree: a 502 gives true and true, a 403 gives false and false.
      EXPECT_FALSE(controlclient::Unavailable(account.error()) != outage);
    }

    // Exists has no way to report an error, so a refusal reads as "not there", even though the
    // mirror still holds the file at this point.
    EXPECT_EQ(storage_.Exists(ctx_, kCrt), c.failure.empty() || outage);
    EXPECT_EQ(storage_.Exists(ctx_, kAccount), c.failure.empty());

    auto listed = storage_.List(ctx_, "certificates", true);
    auto stat = storage_.Stat(ctx_, kCrt);
    if (c.failure.empty() || outage) {
      ASSERT_TRUE(listed && stat);
      // The keys come back whole, from the root of the storage and not relative to the listed
      // folder, whether the server or the mirror answers.
      EXPECT_EQ(*listed, std::vector<std::string>{std::string(kCrt)});
      // The five bytes of "chain".
      EXPECT_EQ(stat->size, 5);
      EXPECT_TRUE(stat->is_terminal);
      // During an outage, the mirror's file tells.
      const std::string file = outage ? Mirror(kCrt) : dir_.File("server/" + std::string(kCrt));
      // The server's file and the mirror's file are written separately and have their own times,
      // so the time shows which of the two was asked.
      EXPECT_EQ(stat->modified, MTime(file));
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message(), c.failure);
      ASSERT_FALSE(stat);
    }

    // Lock and store have no fallback; a failed store leaves the mirror.
    EXPECT_EQ(static_cast<bool>(storage_.Lock(ctx_, "issue-app.zone.test")), c.failure.empty());
    EXPECT_EQ(static_cast<bool>(storage_.Unlock(ctx_, "issue-app.zone.test")), c.failure.empty());
    // The server is asked first and the mirror changes only after it accepts. Otherwise an outage
    // would serve a certificate that the server never took.
    auto stored = storage_.Store(ctx_, kCrt, "other");
    EXPECT_EQ(static_cast<bool>(stored), c.failure.empty());
    EXPECT_EQ(Slurp(Mirror(kCrt)), c.failure.empty() ? "other" : "chain");

    // Delete removes the local copy whatever the server says.
    auto deleted = storage_.Delete(ctx_, kCrt);
    // The caller still learns that the server did not delete, although the local copy is gone.
    EXPECT_EQ(static_cast<bool>(deleted), c.failure.empty());
    EXPECT_FALSE(fs::exists(Mirror(kCrt)));
  }
  // Checked once for all four rounds: falling back to the mirror is not a log event, nor is a
  // refusal.
  EXPECT_TRUE(Logs().empty());
}

TEST_F(CachedStorageTest, AKeyTheServerNoLongerHasLeavesTheMirror) {
  ASSERT_TRUE(storage_.Store(ctx_, kCrt, "chain"));
  // Removes the file behind the storage's back, so the mirror still has its copy when Load asks
  // the server.
  ASSERT_TRUE(fs::remove(dir_.File("server/" + std::string(kCrt))));
  auto got = storage_.Load(ctx_, kCrt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(acme::kNotExist));
  EXPECT_FALSE(fs::exists(Mirror(kCrt)));
  // With the stale copy gone, a later outage cannot bring back a certificate that the server has
  // dropped.
  server_->mode = Server::kNotConnected;
  EXPECT_FALSE(storage_.Load(ctx_, kCrt));
  // Deleting what the server does not have succeeds.
  server_->mode = Server::kAnswering;
  EXPECT_TRUE(storage_.Delete(ctx_, kCrt));
}

TEST_F(CachedStorageTest, TheSameBytesAreWrittenToTheMirrorOnce) {
  ASSERT_TRUE(storage_.Store(ctx_, kCrt, "chain"));
  // The folder is watched and not the file: a rename puts a new file in place, and a watch on the
  // old file would not follow it.
  const std::string folder = fs::path(Mirror(kCrt)).parent_path().string();
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // another event.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  auto writes = [&] {
    // The kernel queued the events before the write returned.
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // One replacement closes a temporary file and then moves it into place. Counting only the
        // moves makes that one write and not two.
        if (ev->mask & IN_MOVED_TO) ++n;
        // Records vary in length: a fixed header, then `len` bytes of name with padding.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  };
  // The mirror already holds "chain" from the first store, so neither this store nor the load
  // after it may replace the file.
  ASSERT_TRUE(storage_.Store(ctx_, kCrt, "chain"));
  ASSERT_TRUE(storage_.Load(ctx_, kCrt));
  EXPECT_EQ(writes(), 0);
  ASSERT_TRUE(storage_.Store(ctx_, kCrt, "renewed"));
  EXPECT_EQ(writes(), 1);
  close(fd);
}

TEST_F(CachedStorageTest, KeysOutsideTheMirrorAndItsFailuresAreLoggedNotPassedOn) {
  // A key that would leave the folder, as a server might accept it, never
  // becomes a path here.
  storage_.keep(ctx_, "certificates/../x", "v");
  EXPECT_FALSE(fs::exists(dir_.File("x")));
  EXPECT_FALSE(fs::exists(dir_.File("entry-certs/x")));
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_EQ(Logs()[0], "entry: local certificate copy: acme storage: invalid key \"certificates/../x\"");
  logs_.clear();

  // A mirror that cannot be written: the store succeeds, the failure is logged.
  fs::create_directories(dir_.File("entry-certs"));
  // A file where the key's first folder should be makes the mirror write fail for root too, which
  // a permission bit would not.
  std::ofstream(dir_.File("entry-certs/certificates")) << "in the way";
  ASSERT_TRUE(storage_.Store(ctx_, kCrt, "chain"));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("entry: local certificate copy: ", 0), 0u) << logs[0];
}

TEST(RemoteStorage, WithoutAClientEveryOperationFailsNotConnected) {
  // The storage gets a function that returns the client and not the client itself; here it returns
  // null.
  remoteStorage r([] { return std::shared_ptr<controlclient::Client>(); });
  auto ctx = base::Context::Background();
  std::vector<base::Failure> failures;
  failures.push_back(r.Store(ctx, "k", "v").error());
  failures.push_back(r.Load(ctx, "k").error());
  failures.push_back(r.Delete(ctx, "k").error());
  failures.push_back(r.exists(ctx, "k").error());
  failures.push_back(r.List(ctx, "k", false).error());
  failures.push_back(r.Stat(ctx, "k").error());
  failures.push_back(r.Lock(ctx, "k").error());
  failures.push_back(r.Unlock(ctx, "k").error());
  for (const auto& f : failures) {
    EXPECT_EQ(f.message(), "not connected");
    // This ties the two classes together: the cached storage may use its mirror only for failures
    // it takes as unreachable, so each of these must qualify.
    EXPECT_TRUE(cachedStorage::unreachable(f));
  }
  EXPECT_FALSE(r.Exists(ctx, "k"));
}

// A fresh node has no control client yet: its storage answers from the
// mirror in its state directory, and only there.
TEST_F(AgentTest, TheAgentsCertificateStorageMirrorsIntoItsStateDirectory) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  auto storage = a->certStorage();
  auto ctx = base::Context::Background();
  // The store fails and so leaves no mirror file. The test therefore writes one by hand below, at
  // the path where the agent must look for it.
  auto st = storage->Store(ctx, kCrt, "chain");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not connected");
  const std::string mirrored = dir.File("node/entry-certs/" + std::string(kCrt));
  fs::create_directories(fs::path(mirrored).parent_path());
  std::ofstream(mirrored) << "chain";
  EXPECT_EQ(storage->Load(ctx, kCrt).value(), "chain");
  EXPECT_TRUE(storage->Exists(ctx, kCrt));
  EXPECT_EQ(a->sidecarCertPath("app.zone.test"), dir.File("node/sidecar-certs/app.zone.test.pem"));
  // The agent's own method refuses such names in the same way as the free function.
  EXPECT_EQ(a->sidecarCertPath("../x"), "");
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent
