/*
 * Tests the certificate storage on two levels. The plain fixture calls the blocking storageOp
 * directly and covers keys, directories, namespaces, sealing and failing reads. The lock fixture
 * runs the Storage coroutine on an event loop in its own thread with a small worker pool, and
 * hands results back through futures. Lock tests move a manual clock, and first wait until the
 * sleeping coroutines have armed their timers, so that a clock step cannot come too early.
 */
#include "internal/core/acme_storage.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "internal/core/certificates.h"
#include "internal/core/entry_testing.h"
#include "platform/base/worker_pool.h"

namespace kestramar::core::testing {
namespace {

namespace asio = boost::asio;
using controlproto::StorageResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StorageTest : public EntryTest {
 protected:
  // Calls storageOp on the test's own thread, so "lock" cannot be tested this way: storageOp
  // refuses it.
  Result<StorageResponse> Op(std::string_view op, std::string_view key, std::string_view value = "",
                             bool recursive = false, std::string_view ns = "shared") {
    return svc_->Certificates().storageOp(ctx_, ns, op, key, value, recursive);
  }
  void Put(std::string_view key, std::string_view value = "v", std::string_view ns = "shared") {
    Must(Op("store", key, value, false, ns));
  }
  // Compares the whole error, so that another control error or a database failure does not pass as
  // a missing key.
  static bool Missing(const base::Failure& f) {
    const controlproto::Error* e = controlproto::AsError(f);
    return e != nullptr && *e == controlproto::Error{"not_exist", "no such key"};
  }
  std::vector<std::string> List(std::string_view key, bool recursive) {
    auto r = Op("list", key, "", recursive);
    // A failure becomes a single list element, so tests can match it like any other listing.
    if (!r) return {"error: " + r.error().message()};
    return r->keys;
  }
};

TEST_F(StorageTest, ListsOneLevelOrEverythingBelowAKey) {
  Put("certificates/a/x/x.crt");
  // The outer slashes must be gone when the key is listed again.
  Put("/certificates/b/y/y.key/");
  EXPECT_THAT(List("certificates", false), ElementsAre("certificates/a", "certificates/b"));
  EXPECT_THAT(List("/certificates/", true), ElementsAre("certificates/a/x/x.crt", "certificates/b/y/y.key"));
  // Both keys start with the same segment, which must appear once.
  EXPECT_THAT(List("", false), ElementsAre("certificates"));
  // The item exists but has nothing below it, and list looks only below a key.
  EXPECT_THAT(List("certificates/a/x/x.crt", false), ElementsAre("error: not_exist: no such key"));
  EXPECT_THAT(List("nothing", true), ElementsAre("error: not_exist: no such key"));
}

TEST_F(StorageTest, LoadStatExistsAndDeleteOfItemsAndDirectories) {
  now_ms_ = 1'700'000'123'456;
  Put("certificates/a/x/x.crt", "the certificate");
  // Shares the text "certificates/a" but lies outside that directory, so it has to survive the
  // delete further down.
  Put("certificates/ab/z", "other");
  EXPECT_EQ(Must(Op("load", "/certificates/a/x/x.crt")).value, "the certificate");

  const StorageResponse item = Must(Op("stat", "certificates/a/x/x.crt"));
  // The plain value has 15 bytes and sealing adds 41, so stat reports 56.
  EXPECT_EQ(item.size, static_cast<std::int64_t>(std::string_view("the certificate").size() + 41));
  EXPECT_EQ(item.modified, base::FromUnixMillis(1'700'000'123'456));
  EXPECT_TRUE(item.isTerminal);
  // A directory gives the untouched default response, without size, time or terminal mark.
  EXPECT_EQ(Must(Op("stat", "certificates/a")), StorageResponse{});
  EXPECT_TRUE(Must(Op("exists", "certificates/a")).exists);
  EXPECT_TRUE(Must(Op("exists", "certificates/a/x/x.crt")).exists);
  // "certificates/a/x/x" is the start of a stored key's text, but not a whole path segment, so it
  // names nothing.
  EXPECT_FALSE(Must(Op("exists", "certificates/a/x/x")).exists);
  for (std::string_view op : {"load", "stat", "delete"}) {
    auto r = Op(op, "certificates/a/x/x");
    EXPECT_TRUE(!r && Missing(r.error())) << op;
  }

  Must(Op("delete", "certificates/a"));
  EXPECT_FALSE(Must(Op("exists", "certificates/a/x/x.crt")).exists);
  EXPECT_EQ(Must(Op("load", "certificates/ab/z")).value, "other");
  auto again = Op("delete", "certificates/a");
  EXPECT_TRUE(!again && Missing(again.error()));
}

// In an SQL LIKE pattern "%" and "_" are wildcards. If they were taken as such, "a_" would also
// match "a%/x" and "ab/z", and the delete here would remove all three keys.
TEST_F(StorageTest, PercentAndUnderscoreInKeysStandForThemselves) {
  Put("a%/x");
  Put("a_/y");
  Put("ab/z");
  EXPECT_THAT(List("a%", true), ElementsAre("a%/x"));
  EXPECT_THAT(List("a_", true), ElementsAre("a_/y"));
  EXPECT_FALSE(Must(Op("exists", "a")).exists);
  Must(Op("delete", "a_"));
  EXPECT_THAT(List("", false), ElementsAre("a%", "ab"));
}

TEST_F(StorageTest, NamespacesAreApartAndValuesAreBoundToTheirOwn) {
  Put("acme/account.json", "shared account");
  Put("acme/account.json", "org account", orgNamespace(org_));
  EXPECT_EQ(Must(Op("load", "acme/account.json")).value, "shared account");
  EXPECT_EQ(Must(Op("load", "acme/account.json", "", false, orgNamespace(org_))).value, "org account");
  // The key exists in two other namespaces, yet must look simply absent from this one.
  auto foreign = Op("load", "acme/account.json", "", false, "org:someone-else");
  EXPECT_TRUE(!foreign && Missing(foreign.error()));

  // A sealed value moved under another namespace or key does not open.
  Exec("UPDATE acme_storage SET namespace = 'org:moved' WHERE namespace = 'shared'");
  auto moved = Op("load", "acme/account.json", "", false, "org:moved");
  ASSERT_FALSE(moved);
  // The row is found under its new namespace but its binding no longer fits. That has to be told
  // apart from absence, or a client could take the key as free.
  EXPECT_FALSE(Missing(moved.error())) << moved.error().message();
  Exec("UPDATE acme_storage SET key = 'acme/other.json' WHERE namespace = 'org:moved'");
  EXPECT_FALSE(Op("load", "acme/other.json", "", false, "org:moved"));
}

TEST_F(StorageTest, AFailingReadIsAnErrorNotAMissingKey) {
  Put("certificates/a/x/x.crt");
  // With the table away, each query fails with something other than "no row".
  Exec("ALTER TABLE acme_storage RENAME TO acme_storage_away");
  for (std::string_view op : {"load", "exists", "stat", "list"}) {
    auto r = Op(op, "certificates/a/x/x.crt");
    ASSERT_FALSE(r) << op << " answered as if the store were readable";
    EXPECT_FALSE(Missing(r.error())) << op << ": " << r.error().message();
  }
  Exec("ALTER TABLE acme_storage_away RENAME TO acme_storage");
}

TEST_F(StorageTest, UnknownOperationsAreRefused) {
  auto r = Op("rename", "x");
  ASSERT_FALSE(r);
  const controlproto::Error* e = controlproto::AsError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, (controlproto::Error{"invalid_request", "unknown storage operation"}));
}

// The lock operations, run as the control server runs them: coroutines on
// an event loop, with the other operations on a small worker pool.
class StorageLockTest : public StorageTest {
 protected:
  // The order matters: dropping the guard lets run() return once its work is done, and only then
  // can join() finish. The pool stops after the loop, which may still hand it work, and before the
  // base fixture is torn down.
  void TearDown() override {
    guard_.reset();
    loop_.join();
    pool_.Stop();
    StorageTest::TearDown();
  }
  std::future<Result<StorageResponse>> Start(std::string op, std::string key, base::Context ctx) {
    // The promise is shared because the completion handler runs on the loop thread, possibly after
    // this function has returned.
    auto done = std::make_shared<std::promise<Result<StorageResponse>>>();
    auto f = done->get_future();
    controlproto::StorageRequest req{.op = std::move(op), .key = std::move(key)};
    asio::co_spawn(io_, Storage(svc_->Certificates(), pool_, ctx, "shared", std::move(req)),
                   [done](std::exception_ptr e, Result<StorageResponse> r) {
                     // An exception is turned into a failure, so the future still gets a result
                     // and get() does not hang.
                     if (e) r = base::Fail("exception");
                     done->set_value(std::move(r));
                   });
    return f;
  }
  // Blocks the test thread until the operation ends, so it suits only operations that need no
  // further step from the test.
  Result<StorageResponse> Run(std::string op, std::string key) { return Start(op, key, ctx_).get(); }
  static bool Ready(const std::future<Result<StorageResponse>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits until `n` poll timers are armed on the lock clock: the waiters
  // have looked at the lock and gone to sleep.
  void WaitArmed(std::size_t n) {
    ASSERT_TRUE(limit_clock_->WaitArmedTimers(n, std::chrono::seconds(20))) << limit_clock_->ArmedTimers();
  }

  asio::io_context io_;
  // Keeps run() from returning while the loop has nothing to do. It is declared before the thread,
  // which starts as soon as it is constructed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::thread loop_{[this] { io_.run(); }};
  base::WorkerPool pool_{2};
};

TEST_F(StorageLockTest, ASecondLockWaitsForTheUnlock) {
  Must(Run("lock", "issue_cert_app.example.org"));
  // The extra slashes are trimmed, so this asks for the same lock.
  auto second = Start("lock", "/issue_cert_app.example.org/", ctx_);
  WaitArmed(1);
  EXPECT_FALSE(Ready(second));
  // Another name is free meanwhile.
  Must(Run("lock", "other"));
  // The clock has not moved, so only the unlock can wake the second request, not the poll.
  Must(Run("unlock", "issue_cert_app.example.org"));
  EXPECT_TRUE(second.get());
}

TEST_F(StorageLockTest, ALeaseEndsFiveMinutesAfterItWasTaken) {
  Must(Run("lock", "k"));
  auto second = Start("lock", "k", ctx_);
  WaitArmed(1);
  // The poll fires, but the lease end equals the current time and still counts as held, so the
  // waiter arms its timer again.
  limit_clock_->Advance(std::chrono::minutes(5));  // the lease ends now, not before
  WaitArmed(1);
  EXPECT_FALSE(Ready(second));
  // One second completes the next poll and also puts the clock past the lease end.
  limit_clock_->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(second.get());
}

TEST_F(StorageLockTest, ACancelledWaitReturnsTheCancellation) {
  Must(Run("lock", "k"));
  // A child context, so that cancelling it ends this request and leaves ctx_ usable.
  const base::Context request = ctx_.WithCancel();
  auto second = Start("lock", "k", request);
  WaitArmed(1);
  request.Cancel();
  auto r = second.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().message();
}

TEST_F(StorageLockTest, ManyWaitersHoldNoWorker) {
  Must(Run("lock", "k"));
  const base::Context request = ctx_.WithCancel();
  std::vector<std::future<Result<StorageResponse>>> waiters;
  // With only two workers, 200 waiters would block the pool at once if each of them held one.
  for (int i = 0; i < 200; ++i) waiters.push_back(Start("lock", "k", request));
  WaitArmed(200);
  // The pool still serves the other operations, and the unlock goes through.
  Must(Run("store", "certificates/x"));
  Must(Run("unlock", "k"));
  // Exactly one waiter gets the lock; the others wait again until cancelled.
  // Waits on the futures themselves until one is ready (20 s at most).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool got = false;
  while (!got && std::chrono::steady_clock::now() < until) {
    for (auto& w : waiters) {
      // Only looks whether a result is there; get() can be called once per future and is left for
      // the count below.
      if (w.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        got = true;
        break;
      }
    }
  }
  ASSERT_TRUE(got);
  // The losers must be asleep again before the cancellation, which shows that the unlock woke them
  // and they found the lock taken.
  WaitArmed(199);
  request.Cancel();
  std::size_t acquired = 0, cancelled = 0;
  for (auto& w : waiters) {
    auto r = w.get();
    if (r) ++acquired;
    else if (r.error().Is(base::kCanceled)) ++cancelled;
  }
  EXPECT_EQ(acquired, 1u);
  EXPECT_EQ(cancelled, 199u);
}

TEST(StorageHelpers, KeysAreTrimmedAndValuesBoundToNamespaceAndKey) {
  EXPECT_EQ(trimKey("//a/b//"), "a/b");
  EXPECT_EQ(trimKey("/"), "");
  // The length is given because the text contains zero bytes: 12 + 1 + 5 + 1 + 6 + 1 + 3 = 29.
  // Without it the string would end after "acme_storage".
  EXPECT_EQ(storageBinding("shared", "a/b"), std::string("acme_storage\0value\0shared\0a/b", 29));
}

}  // namespace
}  // namespace kestramar::core::testing
