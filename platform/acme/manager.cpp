#include "platform/acme/manager.h"

#include <boost/json.hpp>
#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>

#include "platform/acme/certs.h"
#include "platform/base/encoding.h"
#include "platform/base/worker_pool.h"

namespace kestramar::acme {

namespace json = boost::json;
using Delay = std::optional<std::chrono::nanoseconds>;  // none: never again

namespace {

std::string Canonical(std::string_view name) {
  std::string n = base::ToLower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

std::string Rfc3339(base::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

struct Manager::Impl : internal::CacheMember {
  // What a look at a name starts from, copied out of the entry.
  struct State {
    bool on_demand = false;
    bool loaded = false;
    std::shared_ptr<const ManagedCertificate> cert;
    int failures = 0;
  };
  struct Entry : State {
    bool busy = false;   // a look is queued or under way
    base::Timer timer;   // the next look
  };

  ManagerOptions opts;
  Manager* self = nullptr;  // the key of this manager in the cache
  std::string issuer_key;
  base::Context ctx = base::Context::Background().WithCancel();
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
  bool started = false;  // guarded by mu, as is closed
  bool closed = false;
  // Issuance blocks on the network: the looks run one at a time on a
  // worker of their own, handed over by the timers.
  std::unique_ptr<base::WorkerPool> worker;

  bool Holds(std::string_view name) override {
    std::lock_guard lock(mu);
    return entries.find(name) != entries.end();
  }

  base::Status TakeOnDemand(std::string_view name) override {
    if (!opts.on_demand || name.starts_with("*.")) {
      return base::Fail(fmt::format("acme: {} is not managed", base::Quote(name)));
    }
    KM_TRY(opts.on_demand(name));
    KM_TRY(ValidateName(name));
    std::vector<base::Timer> dropped;
    std::lock_guard lock(mu);
    auto [it, added] = entries.try_emplace(std::string(name));
    if (added) {
      it->second.on_demand = true;
      Schedule(it->second, it->first, std::chrono::nanoseconds(0), dropped);
    }
    return base::Ok();
  }

  void CloseMember() override {
    std::vector<base::Timer> timers;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      for (auto& [name, e] : entries) timers.push_back(std::move(e.timer));
    }
    // Cancelled outside the lock: a callback under way may be waiting for it.
    timers.clear();
    ctx.Cancel();
    if (worker) worker->Stop();
  }

  base::Result<std::shared_ptr<const ManagedCertificate>> Renew(const std::string& name, int attempt) override {
    {
      std::lock_guard lock(mu);
      if (closed) return base::Fail("acme: the manager is closed");
    }
    return Obtain(name, attempt, true);
  }

  // Sets the certificate of an entry, here and in the cache. Called with
  // `mu` held (the cache's lock comes after it).
  void SetCert(Entry& e, const std::string& name, std::shared_ptr<const ManagedCertificate> cert) {
    e.cert = cert;
    opts.cache->Put(self, name, std::move(cert));
  }

  void Log(LogLevel level, std::string_view msg, std::vector<LogField> fields) const {
    Emit(opts.log, level, msg, std::move(fields));
  }

  bool NeedsRenewal(const ManagedCertificate& c, base::TimePoint now) const {
    auto lifetime = c.not_after - c.not_before;
    if (lifetime <= base::TimePoint::duration::zero()) return true;
    auto left = c.not_after - now;
    return left <= std::chrono::duration_cast<base::TimePoint::duration>(lifetime * opts.renew_when_left);
  }

  base::Result<std::shared_ptr<const ManagedCertificate>> Load(const std::string& name) {
    std::string prefix = CertificatePrefix(issuer_key, name) + "/" + StorageName(name);
    auto crt = opts.storage->Load(ctx, prefix + ".crt");
    if (!crt) {
      if (crt.error().Is(kNotExist)) return std::shared_ptr<const ManagedCertificate>();
      return base::Fail(crt.error());
    }
    KM_ASSIGN_OR_RETURN(std::string key, opts.storage->Load(ctx, prefix + ".key"));
    KM_ASSIGN_OR_RETURN(ChainInfo info, InspectChain(*crt, key));
    if (!Covers(info.dns_names, name)) return base::Fail("the stored certificate does not cover the name");
    auto c = std::make_shared<ManagedCertificate>();
    c->names = info.dns_names;
    c->chain_pem = std::move(*crt);
    c->key_pem = std::move(key);
    c->not_before = info.not_before;
    c->not_after = info.not_after;
    c->serial = info.serial;
    return std::shared_ptr<const ManagedCertificate>(std::move(c));
  }

  base::Status Save(const std::string& name, const IssuedCertificate& issued, const ManagedCertificate& c) {
    std::string prefix = CertificatePrefix(issuer_key, name) + "/" + StorageName(name);
    json::array names;
    for (const auto& n : c.names) names.emplace_back(n);
    json::object meta{{"names", std::move(names)},
                      {"url", issued.url},
                      {"issuer", issuer_key},
                      {"not_before", Rfc3339(c.not_before)},
                      {"not_after", Rfc3339(c.not_after)},
                      {"obtained_at", Rfc3339(opts.clock->Now())}};
    // The key first: a certificate on disk always has its key beside it.
    KM_TRY(opts.storage->Store(ctx, prefix + ".key", c.key_pem));
    KM_TRY(opts.storage->Store(ctx, prefix + ".crt", c.chain_pem));
    return opts.storage->Store(ctx, prefix + ".json", json::serialize(meta));
  }

  // Obtains a certificate for `name`, unless another holder of the storage
  // renewed it meanwhile. Runs without the lock.
  base::Result<std::shared_ptr<const ManagedCertificate>> Obtain(const std::string& name, int attempt, bool renewal) {
    std::string lock_name = "issue-" + SafeSegment(StorageName(name));
    KM_TRY(opts.storage->Lock(ctx, lock_name));
    struct Unlock {
      Impl& impl;
      const std::string& name;
      ~Unlock() {
        if (auto st = impl.opts.storage->Unlock(impl.ctx, name); !st) {
          impl.Log(LogLevel::kWarn, "could not release lock", {{"lock", name}, {"error", st.error().message()}});
        }
      }
    } unlock{*this, lock_name};

    if (auto stored = Load(name); stored && *stored && !NeedsRenewal(**stored, opts.clock->Now())) return *stored;
    Log(LogLevel::kInfo, renewal ? "renewing certificate" : "obtaining certificate",
        {{"identifier", name}, {"attempt", std::to_string(attempt + 1)}});
    KM_ASSIGN_OR_RETURN(IssuedCertificate issued, opts.issuer->Issue(ctx, {name}, attempt));
    KM_ASSIGN_OR_RETURN(ChainInfo info, InspectChain(issued.chain_pem, issued.key_pem));
    auto c = std::make_shared<ManagedCertificate>();
    c->names = info.dns_names;
    c->chain_pem = std::move(issued.chain_pem);
    c->key_pem = std::move(issued.key_pem);
    c->not_before = info.not_before;
    c->not_after = info.not_after;
    c->serial = info.serial;
    if (auto st = Save(name, issued, *c); !st) {
      // Served anyway; the next start obtains another one.
      Log(LogLevel::kError, "could not store certificate", {{"identifier", name}, {"error", st.error().message()}});
    }
    Log(LogLevel::kInfo, renewal ? "certificate renewed" : "certificate obtained",
        {{"identifier", name}, {"serial", c->serial}, {"not_after", Rfc3339(c->not_after)}});
    return std::shared_ptr<const ManagedCertificate>(std::move(c));
  }

  // The time until `c` is due for renewal, at most check_interval: a
  // certificate is looked at once it is due, and now and then before, for
  // a renewal by another holder of the storage.
  std::chrono::nanoseconds UntilNextLook(const ManagedCertificate& c) const {
    auto lifetime = c.not_after - c.not_before;
    auto renew_at =
        c.not_after - std::chrono::duration_cast<base::TimePoint::duration>(lifetime * opts.renew_when_left);
    return std::min<std::chrono::nanoseconds>(opts.check_interval, renew_at - opts.clock->Now());
  }

  // One look at `name`: load, then obtain or renew when due. Returns when
  // to look again. Runs on the worker, without the lock.
  Delay Maintain(const std::string& name, State snapshot) {
    if (!snapshot.loaded) {
      auto stored = Load(name);
      std::lock_guard lock(mu);
      auto& e = entries[name];
      e.loaded = true;
      if (stored && *stored) {
        SetCert(e, name, *stored);
        Log(LogLevel::kInfo, "loaded certificate from storage",
            {{"identifier", name}, {"serial", e.cert->serial}, {"not_after", Rfc3339(e.cert->not_after)}});
      } else if (!stored) {
        Log(LogLevel::kWarn, "stored certificate unusable", {{"identifier", name}, {"error", stored.error().message()}});
      }
      snapshot.cert = e.cert;
    }
    if (snapshot.cert && !NeedsRenewal(*snapshot.cert, opts.clock->Now())) return UntilNextLook(*snapshot.cert);
    if (snapshot.on_demand && opts.on_demand) {
      if (auto st = opts.on_demand(name); !st) {
        Log(LogLevel::kInfo, "no longer managing certificate", {{"identifier", name}, {"reason", st.error().message()}});
        return std::nullopt;  // the entry is dropped
      }
    }
    base::Result<std::shared_ptr<const ManagedCertificate>> got = base::Fail("not obtained");
    if (snapshot.cert) {
      // A renewal: the cache may name another manager for it.
      auto renewer = opts.cache->RenewerFor(self, name, *snapshot.cert);
      got = renewer ? renewer->Renew(name, snapshot.failures) : Obtain(name, snapshot.failures, true);
    } else {
      got = Obtain(name, snapshot.failures, false);
    }
    std::lock_guard lock(mu);
    auto it = entries.find(name);
    if (it == entries.end()) return std::nullopt;
    Entry& e = it->second;
    if (got) {
      SetCert(e, name, *got);
      e.failures = 0;
      return UntilNextLook(**got);
    }
    if (ctx.Done()) return std::nullopt;
    ++e.failures;
    auto pause = opts.retry_first;
    for (int i = 1; i < e.failures && pause < opts.retry_max; ++i) pause *= 2;
    pause = std::min(pause, opts.retry_max);
    Log(LogLevel::kError, "could not get certificate",
        {{"identifier", name}, {"attempt", std::to_string(e.failures)}, {"retry_in", Seconds(pause)},
         {"error", got.error().message()}});
    return pause;
  }

  // Arms the next look at `name` in `delay`, or hands it to the worker at
  // once for no delay. The timer it replaces goes to `dropped`, to be
  // destroyed once `mu` is released: its callback may be waiting for the
  // lock. Called with `mu` held.
  void Schedule(Entry& e, const std::string& name, std::chrono::nanoseconds delay, std::vector<base::Timer>& dropped) {
    if (!started || closed) return;
    if (delay <= std::chrono::nanoseconds(0)) {
      dropped.push_back(std::move(e.timer));
      QueueLook(e, name);
      return;
    }
    dropped.push_back(std::exchange(e.timer, opts.clock->After(delay, [this, name] {
      std::lock_guard lock(mu);
      auto it = entries.find(name);
      if (!closed && it != entries.end()) QueueLook(it->second, name);
    })));
  }

  // Called with `mu` held; never blocks.
  void QueueLook(Entry& e, const std::string& name) {
    if (e.busy) return;
    e.busy = true;
    State snapshot = e;
    if (!worker->Queue([this, name, snapshot] { Look(name, snapshot); })) e.busy = false;
  }

  void Look(const std::string& name, const State& snapshot) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
    }
    Delay again = Maintain(name, snapshot);
    {
      std::vector<base::Timer> dropped;  // destroyed once the lock is released
      std::lock_guard lock(mu);
      LookEnded(name, again, dropped);
    }
    if (opts.on_look) opts.on_look(name);
  }

  // Schedules what follows a look at `name`. Called with `mu` held.
  void LookEnded(const std::string& name, Delay again, std::vector<base::Timer>& dropped) {
    auto it = entries.find(name);
    if (it == entries.end()) return;
    it->second.busy = false;
    if (!again) {
      if (it->second.on_demand) {
        dropped.push_back(std::move(it->second.timer));
        if (it->second.cert) opts.cache->Remove(self, name);
        entries.erase(it);
      }
      return;
    }
    Schedule(it->second, name, *again, dropped);
  }
};

base::Status ValidateName(std::string_view name) {
  auto bad = [&] { return base::Fail("acme: invalid name " + base::Quote(name)); };
  // A wildcard: "*." and a valid name, the star only as the whole first label.
  std::string_view rest = name.substr(0, 2) == "*." ? name.substr(2) : name;
  if (rest.empty() || rest.size() > 253) return bad();
  size_t labels = 0, start = 0;
  std::string_view last;
  while (start <= rest.size()) {
    size_t end = rest.find('.', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view label = rest.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return bad();
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return bad();
    }
    ++labels;
    last = label;
    start = end + 1;
  }
  if (labels < 2 || std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return bad();
  return base::Ok();
}

std::string StorageName(std::string_view name) {
  if (name.substr(0, 2) == "*.") return fmt::format("wildcard_{}", name.substr(1));
  return std::string(name);
}

std::string CertificatePrefix(std::string_view issuer_key, std::string_view name) {
  return fmt::format("certificates/{}/{}", issuer_key, StorageName(name));
}

Manager::Manager(ManagerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  if (!impl_->opts.clock) impl_->opts.clock = std::make_shared<base::SystemClock>();
  impl_->issuer_key = impl_->opts.issuer->Key();
  impl_->self = this;
  if (!impl_->opts.cache) impl_->opts.cache = std::make_shared<Cache>();
  impl_->opts.cache->Join(this, impl_);
}

Manager::~Manager() {
  Close();
  impl_->opts.cache->Leave(this);
}

base::Status Manager::Start(const base::Context& ctx) {
  std::vector<base::Timer> dropped;
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return base::Fail("acme: the manager is closed");
  if (impl_->started) return base::Fail("acme: the manager is already started");
  impl_->ctx = ctx.WithCancel();
  impl_->worker = std::make_unique<base::WorkerPool>(1);
  impl_->started = true;
  for (auto& [name, e] : impl_->entries) impl_->Schedule(e, name, std::chrono::nanoseconds(0), dropped);
  return base::Ok();
}

void Manager::Close() { impl_->CloseMember(); }

base::Status Manager::ManageAsync(const std::vector<std::string>& names) {
  std::vector<std::string> canonical;
  for (const auto& n : names) {
    canonical.push_back(Canonical(n));
    KM_TRY(ValidateName(canonical.back()));
  }
  std::vector<base::Timer> dropped;
  std::lock_guard lock(impl_->mu);
  for (const auto& n : canonical) {
    auto& e = impl_->entries[n];
    e.on_demand = false;
    // A look under way schedules the next one when it ends.
    if (!e.busy) impl_->Schedule(e, n, std::chrono::nanoseconds(0), dropped);
  }
  return base::Ok();
}

base::Result<std::shared_ptr<const ManagedCertificate>> Manager::Get(std::string_view raw) {
  std::string name = Canonical(raw);
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->entries.find(name); it != impl_->entries.end()) {
      if (it->second.cert) return it->second.cert;
    }
  }
  if (auto c = impl_->opts.cache->Find(name)) return c;
  if (impl_->Holds(name) || impl_->opts.cache->Held(name)) {
    return base::Fail(fmt::format("acme: no certificate for {} yet", base::Quote(name)));
  }
  KM_TRY(impl_->TakeOnDemand(name));
  return base::Fail(fmt::format("acme: no certificate for {} yet: obtaining one", base::Quote(name)));
}

bool Manager::NeedsRenewal(const ManagedCertificate& cert, base::TimePoint now) const {
  return impl_->NeedsRenewal(cert, now);
}

}  // namespace kestramar::acme
