/*
 * Serves the certificate storage of gateways: values are sealed and kept in the database, while
 * named locks live in memory. Storage takes each request and routes it: a lock waits as a
 * coroutine, an unlock runs at once, and everything else goes to storageOp on a worker pool. The
 * trimmed key and the namespace together identify the row, bind the sealed value and name the
 * lock, so all paths must build them alike. Locking and unlocking meet in the shared acmeLocks
 * state, where an unlock wakes waiters by cancelling a context they watch.
 */
#include "internal/core/acme_storage.h"

#include <set>
#include <vector>

#include "internal/controlproto/errors.h"
#include "internal/core/certificates.h"
#include "internal/core/helpers.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/acme.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/asio_context.h"
#include "platform/base/offload.h"

namespace kestramar::core {
namespace {

using controlproto::StorageResponse;

// load, stat, delete and list report absence with this one error; exists answers false instead.
base::Failure missingKey() { return controlproto::ToFailure(controlproto::Error{"not_exist", "no such key"}); }

// A lock's name: namespace, a zero byte, key.
std::string lockName(std::string_view ns, std::string_view key) {
  std::string name(ns);
  // Without the separator, namespace "a" with key "bc" and namespace "ab" with key "c" would share
  // a lock.
  name.push_back('\0');
  name.append(key);
  return name;
}

// A lease that runs out wakes nobody, so waiters have to look again by themselves to notice it.
constexpr std::chrono::seconds kLockPoll{1};

}  // namespace

std::string orgNamespace(std::string_view org_id) { return "org:" + std::string(org_id); }

// The result points into the caller's characters and must not outlive them. Slashes inside the key
// stay: "//a/b//" becomes "a/b".
std::string_view trimKey(std::string_view key) {
  while (key.starts_with('/')) key.remove_prefix(1);
  while (key.ends_with('/')) key.remove_suffix(1);
  return key;
}

// Store and load must produce the same bytes here, or the value no longer opens. Changing the
// layout would make values already stored unreadable.
std::string storageBinding(std::string_view ns, std::string_view key) {
  std::string ad = secrets::SealBinding("acme_storage", "value", ns);
  ad.push_back('\0');
  ad.append(key);
  return ad;
}

base::Result<StorageResponse> Certificates::storageOp(const base::Context& ctx, std::string_view ns, std::string_view op,
                                           std::string_view requested_key, std::string_view value, bool recursive) {
  const std::string key(trimKey(requested_key));
  const std::string nss(ns);
  auto inst = store_.Instance();
  // Whether some stored key lies below `key`. Only the query layer's
  // no-row answer means "absent": a failing read is returned, never taken
  // for a missing item that a gateway would then write over.
  auto below = [&]() -> base::Result<bool> {
    // The added "/" keeps neighbours apart: "certificates/a" must not match "certificates/ab/z".
    KM_ASSIGN_OR_RETURN(auto keys, inst.ListACMEKeys(ctx, {.Namespace = nss, .Prefix = key + "/"}));
    return !keys.empty();
  };
  auto item = [&]() -> base::Result<std::optional<sqlcgen::AcmeStorage>> {
    auto row = inst.GetACMEItem(ctx, {.Namespace = nss, .Key = key});
    if (row) return std::optional<sqlcgen::AcmeStorage>(std::move(*row));
    if (row.error().Is(db::kNoRows)) return std::optional<sqlcgen::AcmeStorage>();
    return base::Fail(row.error());
  };

  if (op == "store") {
    KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
      return tx.Instance().PutACMEItem(ctx, {.Namespace = nss,
                                             .Key = key,
                                             .ValueEnc = tx.Box().Seal(value, storageBinding(ns, key)),
                                             .ModifiedAt = tx.NowMillis()});
    }));
    // Reached only after the write has succeeded, since KM_TRY returns on failure.
    ingestACMECert(ctx, ns, key);
    return StorageResponse{};
  }
  if (op == "load") {
    KM_ASSIGN_OR_RETURN(auto row, item());
    if (!row) return base::Fail(missingKey());
    // The binding comes from the requested namespace and key, so a row moved to another place in
    // the table fails to open.
    KM_ASSIGN_OR_RETURN(std::string plain, store_.Box.Open(row->ValueEnc.value_or(""), storageBinding(ns, key)));
    StorageResponse r;
    r.value = std::move(plain);
    return r;
  }
  if (op == "delete") {
    std::int64_t deleted = 0;
    KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
      // Removes the item and everything below it in one transaction; the row count tells whether
      // there was anything to delete.
      KM_ASSIGN_OR_RETURN(deleted,
                          tx.Instance().DeleteACMEItems(ctx, {.Namespace = nss, .Key = key, .Prefix = key + "/"}));
      return base::Ok();
    }));
    if (deleted == 0) return base::Fail(missingKey());
    return StorageResponse{};
  }
  if (op == "exists") {
    KM_ASSIGN_OR_RETURN(auto row, item());
    StorageResponse r;
    if (row) {
      r.exists = true;
    } else {
      KM_ASSIGN_OR_RETURN(r.exists, below());
    }
    return r;
  }
  if (op == "stat") {
    KM_ASSIGN_OR_RETURN(auto row, item());
    StorageResponse r;
    if (row) {
      // This is the length of the sealed value, which is larger than what load returns.
      r.size = static_cast<std::int64_t>(row->ValueEnc.value_or("").size());
      r.modified = FromMs(row->ModifiedAt);
      r.isTerminal = true;
      return r;
    }
    // A key with only other keys below it acts as a directory and is reported with the default
    // fields, so isTerminal stays false.
    KM_ASSIGN_OR_RETURN(const bool dir, below());
    if (!dir) return base::Fail(missingKey());
    return r;
  }
  if (op == "list") {
    // Stored keys have no leading "/", so the root needs an empty prefix to match them.
    const std::string prefix = key.empty() ? "" : key + "/";
    KM_ASSIGN_OR_RETURN(auto keys, inst.ListACMEKeys(ctx, {.Namespace = nss, .Prefix = prefix}));
    if (keys.empty()) return base::Fail(missingKey());
    StorageResponse r;
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& k : keys) {
      std::string_view rest = std::string_view(k).substr(prefix.size());
      // With prefix "certificates/", the key "certificates/a/x/x.crt" is cut to "a". Without a
      // further "/", find gives npos and the rest stays whole.
      if (!recursive) rest = rest.substr(0, rest.find('/'));
      std::string full = prefix + std::string(rest);
      // Several keys can shorten to the same entry; the set drops repeats while `out` keeps the
      // order of the query.
      if (seen.insert(full).second) out.push_back(std::move(full));
    }
    r.keys = std::move(out);
    return r;
  }
  if (op == "unlock") {
    unlock(locks_, lockName(ns, key));
    return StorageResponse{};
  }
  if (op == "lock") return base::Fail("storage: a lock waits; serve it through the coroutine Storage");
  return base::Fail(controlproto::ToFailure(controlproto::Error{"invalid_request", "unknown storage operation"}));
}

base::Task<base::Status> lock(acmeLocks& locks, base::Context ctx, const base::Clock& clock, std::string name) {
  for (;;) {
    base::Context freed = base::Context::Background();
    {
      std::lock_guard held(locks.mu);
      const base::TimePoint now = clock.Now();
      auto it = locks.held.find(name);
      // The comparison is strict, so a lease that ends exactly now still counts as held.
      if (it == locks.held.end() || it->second < now) {
        locks.held.insert_or_assign(name, now + acmeLocks::kLease);
        co_return base::Ok();
      }
      // Taken under the same mutex as the look at the lock: an unlock that comes later cancels
      // this very context, so its wake-up is not lost. The block then ends, because the mutex must
      // not be held across the co_await.
      freed = locks.freed;
    }
    // Woken by the first of: any unlock, the poll, the end of the request.
    const base::Context wake = ctx.WithCancel();
    auto on_unlock = freed.OnCancel([wake] { wake.Cancel(); });
    const base::Status slept = co_await base::Sleep(wake, clock, kLockPoll);
    base::IgnoreFailure(slept, "an unlock and the poll both mean: try again");
    // Asks `ctx` and not `wake`, since `wake` is also cancelled by an unlock, which only means
    // another try.
    if (auto err = ctx.Err()) co_return base::Fail(*err);
  }
}

void unlock(acmeLocks& locks, std::string_view name) {
  std::lock_guard held(locks.mu);
  if (auto it = locks.held.find(std::string(name)); it != locks.held.end()) locks.held.erase(it);
  // Waiters are woken even when the name was not held, and whatever name they wait for; each then
  // checks its own lock again.
  locks.WakeWaiters();
}

base::Task<base::Result<controlproto::StorageResponse>> Storage(Certificates& certs, base::WorkerPool& pool, base::Context ctx,
                                                          std::string ns, controlproto::StorageRequest req) {
  if (req.op == "lock") {
    base::Status held = co_await lock(certs.storageLocks(), ctx, certs.storageClock(), lockName(ns, trimKey(req.key)));
    if (!held) co_return base::Fail(std::move(held).error());
    co_return controlproto::StorageResponse{};
  }
  // Needs only the short mutex and no database, so it does not queue behind busy workers.
  if (req.op == "unlock") co_return certs.storageOp(ctx, ns, req.op, req.key, req.value, req.recursive);
  // The lambda refers to this coroutine's parameters, so the frame must stay alive until the work
  // has finished.
  co_return co_await base::Offload(
      pool, [&] { return certs.storageOp(ctx, ns, req.op, req.key, req.value, req.recursive); });
}

}  // namespace kestramar::core
