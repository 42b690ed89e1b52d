#include "internal/store/store.h"

#include <chrono>

namespace kestramar::store {

namespace {

// The write transactions this thread is running, innermost first. A
// callback runs on the thread that called Write, so a Write that finds its
// own store here was called from inside one of that store's callbacks.
struct WriteFrame {
  const Store* store;
  WriteFrame* outer;
};
thread_local WriteFrame* tls_writes = nullptr;

bool Writing(const Store* store) {
  for (WriteFrame* f = tls_writes; f != nullptr; f = f->outer) {
    if (f->store == store) return true;
  }
  return false;
}

class WriteMark {
 public:
  explicit WriteMark(const Store* store) : frame_{store, tls_writes} { tls_writes = &frame_; }
  ~WriteMark() { Clear(); }
  WriteMark(const WriteMark&) = delete;
  WriteMark& operator=(const WriteMark&) = delete;
  // Ends the mark early, before the events are published.
  void Clear() {
    if (set_) {
      tls_writes = frame_.outer;
      set_ = false;
    }
  }

 private:
  WriteFrame frame_;
  bool set_ = true;
};

[[noreturn]] void AbortEmptyOrgID() { throw base::Abort(std::string(kEmptyOrgID)); }

}  // namespace

base::TimePoint SystemNow() { return std::chrono::system_clock::now(); }

OrgQ Tx::Org(std::string_view org_id) const {
  if (org_id.empty()) AbortEmptyOrgID();
  return OrgQ(q_, org_id);
}

const secrets::Box& Tx::Box() const { return store_->Box; }

Store::Store(db::DB& db, secrets::Box box, events::Bus& bus, NowFunc now)
    : DB(db), Box(std::move(box)), Bus(bus), Now(std::move(now)), r_(db.Reader()), w_(db.Writer()) {}

OrgQ Store::Org(std::string_view org_id) const {
  if (org_id.empty()) AbortEmptyOrgID();
  return OrgQ(r_, org_id);
}

base::Status Store::WriteImpl(const base::Context& ctx, Callback callback, void* fn) {
  if (Writing(this)) return base::Fail(kNestedWrite);
  WriteMark mark(this);

  auto begun = DB.BeginImmediate(ctx);
  if (!begun) return base::Wrap(begun, "begin");
  db::Tx& dbtx = *begun;

  Tx tx(r_.WithTx(dbtx), this, Now());
  base::Status st;
  try {
    st = callback(fn, tx);
  } catch (...) {
    (void)dbtx.Rollback();
    throw;
  }
  if (!st) {
    (void)dbtx.Rollback();
    return st;
  }
  // A transaction whose context ended is not committed, even when the
  // callback reports success.
  if (auto err = ctx.Err()) {
    (void)dbtx.Rollback();
    return base::Fail(err->Wrap("commit"));
  }
  if (auto committed = dbtx.Commit(); !committed) return base::Wrap(committed, "commit");

  // The writer is free again: handlers may begin writes of their own.
  mark.Clear();
  for (const events::Event& event : tx.events_) Bus.Publish(event);
  return base::Ok();
}

std::unique_ptr<Store> New(db::DB& db, secrets::Box box, events::Bus& bus) {
  return std::make_unique<Store>(db, std::move(box), bus);
}

}  // namespace kestramar::store
