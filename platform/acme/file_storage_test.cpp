/*
 * Exercises the file-backed Storage through its public interface, and goes behind it to the files
 * themselves where modes, ages or stray paths matter. Each test gets its own parent directory
 * under /tmp with the store root as a child, and the whole parent is removed afterwards. Keys map
 * directly onto paths below the root, and locks onto files under locks/, which is what lets the
 * tests age a value or a lock by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/acme/storage.h"

namespace kestramar::acme {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/km-acme-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The root is a child that does not exist yet, so its 0700 mode is the store's own doing. The
    // parent also catches anything that a key such as "../x" would write outside the root.
    root_ = std::string(tmpl) + "/acme";
    store_ = NewFileStorage(root_, 10s);
  }
  void TearDown() override { fs::remove_all(fs::path(root_).parent_path()); }
  static int Mode(const std::string& p) {
    // Zero-initialised, so a failed stat gives mode 0, which matches neither 0600 nor 0700 and
    // fails the expectation.
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  base::Context ctx_ = base::Context::Background();
  std::string root_;
  std::shared_ptr<Storage> store_;
};

TEST_F(FileStorageTest, StoreLoadListDelete) {
  ASSERT_TRUE(store_->Store(ctx_, "certificates/ca/a.test/a.test.crt", "chain"));
  ASSERT_TRUE(store_->Store(ctx_, "certificates/ca/a.test/a.test.key", "key1"));
  ASSERT_TRUE(store_->Store(ctx_, "certificates/ca/a.test/a.test.key", "key2"));  // replaced whole
  ASSERT_TRUE(store_->Store(ctx_, "accounts/ca/default/account.json", "{}"));
  EXPECT_EQ(*store_->Load(ctx_, "certificates/ca/a.test/a.test.key"), "key2");
  EXPECT_EQ(Mode(root_ + "/certificates/ca/a.test/a.test.key"), 0600);
  EXPECT_EQ(Mode(root_ + "/certificates/ca/a.test"), 0700);
  EXPECT_EQ(Mode(root_), 0700);

  // Without recursion only the direct children of the prefix are returned. Vectors are compared,
  // so the order counts too.
  EXPECT_EQ(*store_->List(ctx_, "", false), (std::vector<std::string>{"accounts", "certificates"}));
  EXPECT_EQ(*store_->List(ctx_, "certificates", true),
            (std::vector<std::string>{"certificates/ca/a.test/a.test.crt", "certificates/ca/a.test/a.test.key"}));
  EXPECT_TRUE(store_->Exists(ctx_, "certificates/ca"));
  EXPECT_TRUE(store_->Delete(ctx_, "certificates/ca"));  // the item and everything below
  EXPECT_FALSE(store_->Exists(ctx_, "certificates/ca/a.test/a.test.crt"));
  auto gone = store_->Load(ctx_, "certificates/ca/a.test/a.test.crt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kNotExist));
  auto again = store_->Delete(ctx_, "certificates/ca");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kNotExist));
}

TEST_F(FileStorageTest, StatTellsValuesFromPrefixes) {
  ASSERT_TRUE(store_->Store(ctx_, "certificates/ca/a.test/a.test.crt", "chain"));
  struct utimbuf times {1'700'000'000, 1'700'000'000};
  // A fixed modification time lets the check below ask for equality instead of a range around now.
  ASSERT_EQ(utime((root_ + "/certificates/ca/a.test/a.test.crt").c_str(), &times), 0);
  auto file = store_->Stat(ctx_, "certificates/ca/a.test/a.test.crt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->key, "certificates/ca/a.test/a.test.crt");
  EXPECT_EQ(file->size, 5);
  EXPECT_TRUE(file->is_terminal);
  EXPECT_EQ(file->modified, std::chrono::system_clock::from_time_t(1'700'000'000));
  auto dir = store_->Stat(ctx_, "certificates/ca");
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->is_terminal);
  EXPECT_EQ(dir->size, 0);
  // The second key goes on below a regular file, which the operating system reports differently
  // from a missing name; both must come back as kNotExist.
  for (const char* missing : {"certificates/ca/b.test", "certificates/ca/a.test/a.test.crt/below"}) {
    auto st = store_->Stat(ctx_, missing);
    ASSERT_FALSE(st) << missing;
    EXPECT_TRUE(st.error().Is(kNotExist)) << missing;
  }
  EXPECT_FALSE(store_->Stat(ctx_, "certificates/../x"));
}

TEST_F(FileStorageTest, KeysThatCouldLeaveTheRootAreRefused) {
  for (const char* key : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/", "x y", "a\\b", "a\nb"}) {
    EXPECT_FALSE(store_->Store(ctx_, key, "v")) << key;
    EXPECT_FALSE(store_->Load(ctx_, key)) << key;
    EXPECT_FALSE(store_->Delete(ctx_, key)) << key;
  }
  // Both "../x" and "a/../../x" would resolve to this path, so it shows that nothing was written
  // before the refusal.
  EXPECT_FALSE(fs::exists(fs::path(root_).parent_path() / "x"));
  EXPECT_EQ(SafeSegment("Ops+Alerts@Example.test"), "ops+alerts@example.test");
  EXPECT_EQ(SafeSegment("a/b c"), "a_b_c");
  EXPECT_EQ(SafeSegment(".."), "_..");
  // Even input made of separators, dots and a space must come out as one segment that ValidateKey
  // accepts.
  EXPECT_TRUE(ValidateKey("accounts/ca/" + SafeSegment("../../x y")));
}

TEST_F(FileStorageTest, LocksExcludeUntilUnlockedOrStale) {
  ASSERT_TRUE(store_->Lock(ctx_, "issue-a.test"));
  auto second = std::async(std::launch::async, [&] { return store_->Lock(ctx_, "issue-a.test"); });
  // Running into the timeout is the wanted result: the second caller is still blocked because the
  // first holds the lock.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(store_->Unlock(ctx_, "issue-a.test"));
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(second.get());

  // A waiter gives up when its context ends.
  auto ctx = base::Context::Background().WithDeadline(std::chrono::steady_clock::now() + 200ms);
  // The second caller above never unlocked, so this attempt can end only through its 200ms
  // deadline.
  auto timed_out = store_->Lock(ctx, "issue-a.test");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(base::kDeadlineExceeded));

  // A lock whose holder vanished long ago is taken over.
  std::string path = root_ + "/locks/issue-a.test.lock";
  // Sixty seconds back is well past the 10s given to the store in SetUp, so the next Lock succeeds
  // without an Unlock.
  utimbuf old{std::time(nullptr) - 60, std::time(nullptr) - 60};
  ASSERT_EQ(utime(path.c_str(), &old), 0);
  EXPECT_TRUE(store_->Lock(ctx_, "issue-a.test"));
  EXPECT_FALSE(store_->Lock(ctx_, "a/b"));
}

}  // namespace
}  // namespace kestramar::acme
