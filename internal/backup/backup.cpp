/*
 * Runs the replication of one database file to an S3-compatible service as the settings ask.
 * Manager::Apply stops what runs, then builds a recorder, a database, a client and a store, and
 * keeps the store only once it has started. Errors from starting, and those the component logs,
 * end up in an errState, from which Status takes its text. Manager's mutex guards the settings and
 * the running objects, while errState has a mutex of its own.
 */
#include "internal/backup/backup.h"

#include <chrono>

#include "platform/replication/replication.h"
#include "platform/s3/client.h"

namespace kestramar::backup {

using namespace std::chrono_literals;

namespace {

base::Result<std::shared_ptr<replication::ReplicaClient>> MakeClient(const ReplicationConfig& cfg,
                                                                    std::shared_ptr<s3::Transport> transport) {
  s3::ClientOptions o;
  o.endpoint = cfg.Endpoint;
  o.region = cfg.Region.empty() ? std::string(s3::kDefaultRegion) : cfg.Region;
  o.bucket = cfg.Bucket;
  o.credentials = {cfg.AccessKeyID, cfg.SecretAccessKey};
  o.force_path_style = cfg.ForcePathStyle;
  o.transport = std::move(transport);
  KM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> client, s3::Client::New(std::move(o)));
  return replication::NewS3ReplicaClient(std::shared_ptr<const s3::Client>(std::move(client)), cfg.Path);
}

// Level 0 is what is shipped about once per second.
const std::vector<replication::CompactionLevel> kLevels = {
    {0, 0ms}, {1, 30s}, {2, 5min}, {3, 1h}};

}  // namespace

base::Result<std::shared_ptr<replication::ReplicaClient>> s3Client(const ReplicationConfig& cfg) {
  return MakeClient(cfg, nullptr);
}

ClientMaker S3ClientOver(std::shared_ptr<s3::Transport> transport) {
  return [transport](const ReplicationConfig& cfg) { return MakeClient(cfg, transport); };
}

// ---- error recorder ------------------------------------------------------

void errState::Record(std::string msg) {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  captured_ = true;
  msg_ = std::move(msg);
  at_ = now;
}

// Times are compared instead of clearing the message: an error captured at 1000 s is hidden by a
// sync at 1001 s but still shown for one at 1000 s. Without a sync time it is shown whatever its
// age.
std::string errState::Text(std::optional<base::TimePoint> last_sync) const {
  std::lock_guard lock(mu_);
  if (!captured_) return "";
  if (!last_sync) return msg_;
  if (*last_sync > at_) return "";
  return msg_;
}

bool errorRecorder::Enabled(const base::Context& ctx, base::LogLevel level) const {
  // Saying yes here lets a caller that asks first still hand over errors the next handler would
  // drop.
  if (level >= base::LogLevel::kError) return true;
  return next_->Enabled(ctx, level);
}

base::Status errorRecorder::Handle(const base::Context& ctx, const replication::LogRecord& record) {
  if (record.level >= base::LogLevel::kError) {
    std::string text = record.message;
    for (const auto& a : record.attrs) {
      if (a.key == "error" || a.key == "err") text += ": " + a.value;
    }
    state_->Record(std::move(text));
  }
  // Asked again because Enabled accepts errors on the recorder's own behalf, even where the next
  // handler does not want them.
  if (!next_->Enabled(ctx, record.level)) return base::Ok();
  return next_->Handle(ctx, record);
}

std::shared_ptr<replication::LogHandler> errorRecorder::WithAttrs(std::vector<base::LogAttr> attrs) const {
  return std::make_shared<errorRecorder>(next_->WithAttrs(std::move(attrs)), state_);
}

std::shared_ptr<replication::LogHandler> errorRecorder::WithGroup(std::string_view name) const {
  return std::make_shared<errorRecorder>(next_->WithGroup(name), state_);
}

// ---- manager -----------------------------------------------------------

Manager::Manager(std::string path, base::Logger log, ClientMaker newClient, std::shared_ptr<const base::Clock> clock)
    : path_(std::move(path)), log_(std::move(log)), newClient_(std::move(newClient)), clock_(std::move(clock)) {
  if (!clock_) clock_ = std::make_shared<base::SystemClock>();
}

Manager::~Manager() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void Manager::Apply(const base::Context&, const ReplicationConfig& cfg) {
  std::lock_guard lock(mu_);
  // A failed start leaves store_ null, so the same settings are then tried again instead of being
  // skipped.
  if (store_ && cfg == cfg_) return;
  StopLocked();
  cfg_ = cfg;
  if (!cfg.Enabled) return;

  // A new recorder per start forgets the old error; the disabled case has returned above, so there
  // the last one stays.
  lastErr_ = std::make_shared<errorRecorder>(replication::NewLoggerHandler(log_), std::make_shared<errState>(clock_));
  auto db = std::make_shared<replication::Database>(path_);
  db->SetLogger(lastErr_);
  // Logging through log_ bypasses the recorder, so the message is also recorded by hand for
  // Status.
  auto fail = [&](const base::Failure& f) {
    lastErr_->state()->Record(f.message());
    log_.Error("starting replication failed", {{"err", f}});
  };
  auto client = newClient_(cfg);
  if (!client) return fail(client.error());
  db->SetReplica(std::make_shared<replication::Replica>(*client));
  auto store = std::make_unique<replication::Store>(std::vector<std::shared_ptr<replication::Database>>{db}, kLevels,
                                                    clock_);
  // Replication outlives the request that switched it on, so the store
  // does not run under the caller's cancellation.
  if (auto st = store->Start(base::Context::Background()); !st) return fail(st.error());
  store_ = std::move(store);
  db_ = std::move(db);
  log_.Info("replication started", {{"bucket", cfg.Bucket}, {"path", cfg.Path}});
}

// The caller must hold mu_, which is not recursive. lastErr_ is kept, so errors from the final
// shipment still reach Status.
void Manager::StopLocked() {
  if (!store_) return;
  // Closing ships what is pending, within the replica's final sync
  // timeout, so an unreachable replica does not hold the caller for long.
  store_->Close();
  store_.reset();
  db_.reset();
  log_.Info("replication stopped");
}

void Manager::Close() {
  std::lock_guard lock(mu_);
  StopLocked();
}

base::Status Manager::Sync(const base::Context& ctx) {
  std::shared_ptr<replication::Database> db;
  {
    // Only the pointer is copied under the lock: a slow upload then does not block Status or
    // Apply, and the copy keeps the database object alive if replication stops meanwhile.
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (!db) return base::Ok();
  return db->Sync(ctx);
}

backup::Status Manager::Status() const {
  std::lock_guard lock(mu_);
  backup::Status s;
  s.Enabled = cfg_.Enabled;
  s.Running = store_ != nullptr;
  if (db_) {
    // A time of zero since the epoch counts as no sync yet. This has to be settled before Text
    // compares the error's time with it.
    if (auto t = db_->LastSyncAt(); t && t->time_since_epoch().count() != 0) s.LastSyncAt = *t;
  }
  if (lastErr_) s.Error = lastErr_->state()->Text(s.LastSyncAt);
  return s;
}

backup::Status StatusOf(const Manager* m) { return m ? m->Status() : backup::Status{}; }

}  // namespace kestramar::backup
