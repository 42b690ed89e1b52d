#include "internal/store/store.h"

#include <chrono>

#include "internal/store/scopes.h"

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
  return OrgQ(*db_, org_id);
}
AuthQ Tx::Auth() const { return AuthQ(*db_); }
InstanceQ Tx::Instance() const { return InstanceQ(*db_); }

const secrets::Box& Tx::Box() const { return store_->Box; }

OrgQ ReadTx::Org(std::string_view org_id) const {
  if (org_id.empty()) AbortEmptyOrgID();
  return OrgQ(*db_, org_id);
}
AuthQ ReadTx::Auth() const { return AuthQ(*db_); }
InstanceQ ReadTx::Instance() const { return InstanceQ(*db_); }

Store::Store(db::DB& db, secrets::Box box, events::Bus& bus, NowFunc now)
    : DB(db), Box(std::move(box)), Bus(bus), Now(std::move(now)), reader_(&db.Reader()) {}

OrgQ Store::Org(std::string_view org_id) const {
  if (org_id.empty()) AbortEmptyOrgID();
  return OrgQ(*reader_, org_id);
}
AuthQ Store::Auth() const { return AuthQ(*reader_); }
InstanceQ Store::Instance() const { return InstanceQ(*reader_); }

base::Status Store::WriteImpl(const base::Context& ctx, Callback callback, void* fn) {
  if (Writing(this)) return base::Fail(kNestedWrite);
  WriteMark mark(this);

  std::vector<events::Event> events;
  base::Status written = DB.Write(ctx, [&](db::Tx& dbtx) -> base::Status {
    Tx tx(dbtx, this, Now());
    KM_TRY(callback(fn, tx));
    events = std::move(tx.events_);
    return base::Ok();
  });
  if (!written) return written;

  // The writer is free again: handlers may begin writes of their own.
  mark.Clear();
  for (const events::Event& event : events) Bus.Publish(event);
  return base::Ok();
}

std::unique_ptr<Store> New(db::DB& db, secrets::Box box, events::Bus& bus) {
  return std::make_unique<Store>(db, std::move(box), bus);
}

}  // namespace kestramar::store
