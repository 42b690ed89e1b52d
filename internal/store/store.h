#pragma once
// The tenant-scoped store: the one road from the server to the database.
//
// Reads go through scope values over the read-only pool:
//
//   auto devices = store.Org(org_id).ListDevices(ctx);
//   auto session = store.Auth().GetUserSessionForAuth(ctx, id);
//
// Every write is one call of Write: one IMMEDIATE transaction on the single
// writer connection, whose callback re-reads, writes, audits and queues
// events through the Tx; the events reach the bus only after the commit.
//
//   auto st = store.Write(ctx, [&](store::Tx& tx) -> base::Status {
//     KM_TRY(tx.Org(org_id).UpdateDeviceName(ctx, {...}));
//     tx.Emit(events::kOrgDevice, org_id, device_id);
//     return base::Ok();
//   });
//
// Write blocks (locks, disk): coroutines run it on the worker pool.
//
// The scopes (OrgQ, AuthQ, InstanceQ) are only declared here: code that calls
// their methods includes internal/store/scopes.h and, for the records it
// passes or reads, the query layer's group headers
// (internal/db/sqlcgen/<group>.h), so that it is rebuilt only when those
// change.

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "platform/base/abort.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {

// Returned by a Write called while the same thread already runs a write
// transaction of the same store: the inner call would wait for the writer
// that the outer one holds, forever.
inline const base::FailureKind kNestedWrite{
    "store: Write called inside a write transaction of the same store; run the statements on its Tx"};

// The text of the abort raised for an empty organisation id.
inline constexpr std::string_view kEmptyOrgID = "store: empty org id";

using NowFunc = std::function<base::TimePoint()>;

// The current wall-clock time (UTC).
base::TimePoint SystemNow();

class Store;
class OrgQ;
class AuthQ;
class InstanceQ;

// One write transaction, valid only while its callback runs and only on the
// task that runs it. Scopes taken from it must not be kept past the callback.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The organisation scope over this transaction. Throws base::Abort
  // ("store: empty org id") for an empty id.
  OrgQ Org(std::string_view org_id) const;
  AuthQ Auth() const;
  InstanceQ Instance() const;
  // The store's sealed box.
  const secrets::Box& Box() const;

  // Queues an event, published after a successful commit in queue order.
  // Nothing is validated or merged.
  void Emit(events::Event event) { events_.push_back(std::move(event)); }
  void Emit(std::string_view kind, std::string_view org_id, std::string_view id) {
    events_.push_back(events::Event{std::string(kind), std::string(org_id), std::string(id)});
  }

  // Read once when the transaction began; every time the callback writes
  // uses it.
  const base::TimePoint Now;
  std::int64_t NowMillis() const { return base::UnixMillis(Now); }

 private:
  friend class Store;
  Tx(db::DBTX& db, const Store* store, base::TimePoint now) : Now(now), db_(&db), store_(store) {}

  db::DBTX* db_;  // the open transaction
  const Store* store_;
  std::vector<events::Event> events_;
};

// One read transaction over the read-only pool, handed to the callback of
// Store::Read and valid only while it runs, on the task that runs it: every
// read through its scopes sees the same committed state.
class ReadTx {
 public:
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

  // As Store's scopes. Org throws base::Abort for an empty id.
  OrgQ Org(std::string_view org_id) const;
  AuthQ Auth() const;
  InstanceQ Instance() const;

 private:
  friend class Store;
  explicit ReadTx(db::DBTX& db) : db_(&db) {}

  db::DBTX* db_;  // the open read transaction
};

class Store {
 public:
  // `db` and `bus` must outlive the store; `now` defaults to SystemNow.
  Store(db::DB& db, secrets::Box box, events::Bus& bus, NowFunc now = SystemNow);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Set at construction, never changed.
  db::DB& DB;
  const secrets::Box Box;
  events::Bus& Bus;
  const NowFunc Now;

  // Runs `fn(Tx&) -> base::Status` in one write transaction:
  //  - the begin fails: "begin: <cause>", `fn` does not run;
  //  - `fn` fails: rolled back, its failure returned unchanged;
  //  - `fn` throws: rolled back, the exception continues;
  //  - the caller's context ended meanwhile, or the commit fails:
  //    "commit: <cause>";
  //  - committed: the queued events are published in order on this thread,
  //    and Write returns after their last handler.
  // No event is published on any failure. A Write from inside `fn` fails at
  // once with kNestedWrite; handlers of the published events may Write.
  template <class F>
  base::Status Write(const base::Context& ctx, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    static_assert(std::is_invocable_r_v<base::Status, Fn&, Tx&>, "Write takes a callback Status(Tx&)");
    return WriteImpl(
        ctx, [](void* f, Tx& tx) -> base::Status { return (*static_cast<Fn*>(f))(tx); },
        const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
  }

  // Runs `fn(const ReadTx&) -> base::Status` in one read transaction on
  // one read-only connection (see db::DB::Read): several reads that belong
  // together see one state and take the database's read lock once.
  // Returns `fn`'s failure, or the failure to begin or end the transaction.
  template <class F>
  base::Status Read(const base::Context& ctx, F&& fn) const {
    static_assert(std::is_invocable_r_v<base::Status, std::remove_reference_t<F>&, const ReadTx&>,
                  "Read takes a callback Status(const ReadTx&)");
    return DB.Read(ctx, [&](db::DBTX& tx) -> base::Status { return fn(ReadTx(tx)); });
  }

  // Scopes over the read-only pool: they see the last committed state and
  // refuse statements that write. Org throws base::Abort for an empty id.
  OrgQ Org(std::string_view org_id) const;
  AuthQ Auth() const;
  InstanceQ Instance() const;

 private:
  using Callback = base::Status (*)(void*, Tx&);
  base::Status WriteImpl(const base::Context& ctx, Callback callback, void* fn);

  db::DBTX* reader_;  // the read-only pool; writes go through Write instead
};

// A store over `db` with the system clock.
std::unique_ptr<Store> New(db::DB& db, secrets::Box box, events::Bus& bus);

}  // namespace kestramar::store
