#include "platform/acme/manager.h"

#include <boost/json.hpp>
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <thread>

#include "platform/acme/certs.h"
#include "platform/base/encoding.h"

namespace kestramar::acme {

namespace json = boost::json;
using SteadyTime = std::chrono::steady_clock::time_point;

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

struct Manager::Impl {
  struct Entry {
    bool on_demand = false;
    bool loaded = false;
    bool busy = false;
    std::shared_ptr<const ManagedCertificate> cert;
    int failures = 0;
    SteadyTime next_check{};
  };

  ManagerOptions opts;
  std::string issuer_key;
  base::Context ctx = base::Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Entry, std::less<>> entries;
  bool stop = false;
  std::thread thread;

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
    std::string prefix = CertificatePrefix(issuer_key, name);
    auto crt = opts.storage->Load(ctx, prefix + "/" + name + ".crt");
    if (!crt) {
      if (crt.error().Is(kNotExist)) return std::shared_ptr<const ManagedCertificate>();
      return base::Fail(crt.error());
    }
    KM_ASSIGN_OR_RETURN(std::string key, opts.storage->Load(ctx, prefix + "/" + name + ".key"));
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
    std::string prefix = CertificatePrefix(issuer_key, name);
    json::array names;
    for (const auto& n : c.names) names.emplace_back(n);
    json::object meta{{"names", std::move(names)},
                      {"url", issued.url},
                      {"issuer", issuer_key},
                      {"not_before", Rfc3339(c.not_before)},
                      {"not_after", Rfc3339(c.not_after)},
                      {"obtained_at", Rfc3339(opts.clock->Now())}};
    // The key first: a certificate on disk always has its key beside it.
    KM_TRY(opts.storage->Store(ctx, prefix + "/" + name + ".key", c.key_pem));
    KM_TRY(opts.storage->Store(ctx, prefix + "/" + name + ".crt", c.chain_pem));
    return opts.storage->Store(ctx, prefix + "/" + name + ".json", json::serialize(meta));
  }

  // Obtains a certificate for `name`, unless another holder of the storage
  // renewed it meanwhile. Runs without the lock.
  base::Result<std::shared_ptr<const ManagedCertificate>> Obtain(const std::string& name, int attempt, bool renewal) {
    std::string lock_name = "issue-" + SafeSegment(name);
    KM_TRY(opts.storage->Lock(ctx, lock_name));
    struct Unlock {
      Impl& impl;
      const std::string& name;
      ~Unlock() { (void)impl.opts.storage->Unlock(impl.ctx, name); }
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

  // One look at `name`: load, then obtain or renew when due. Returns when
  // to look again. Runs without the lock.
  SteadyTime Maintain(const std::string& name, Entry snapshot) {
    auto now = std::chrono::steady_clock::now();
    if (!snapshot.loaded) {
      auto stored = Load(name);
      std::lock_guard lock(mu);
      auto& e = entries[name];
      e.loaded = true;
      if (stored && *stored) {
        e.cert = *stored;
        Log(LogLevel::kInfo, "loaded certificate from storage",
            {{"identifier", name}, {"serial", e.cert->serial}, {"not_after", Rfc3339(e.cert->not_after)}});
      } else if (!stored) {
        Log(LogLevel::kWarn, "stored certificate unusable", {{"identifier", name}, {"error", stored.error().message()}});
      }
      snapshot.cert = e.cert;
    }
    if (snapshot.cert && !NeedsRenewal(*snapshot.cert, opts.clock->Now())) return now + opts.check_interval;
    if (snapshot.on_demand && opts.on_demand) {
      if (auto st = opts.on_demand(name); !st) {
        Log(LogLevel::kInfo, "no longer managing certificate", {{"identifier", name}, {"reason", st.error().message()}});
        std::lock_guard lock(mu);
        entries.erase(name);
        return SteadyTime::max();
      }
    }
    auto got = Obtain(name, snapshot.failures, snapshot.cert != nullptr);
    std::lock_guard lock(mu);
    auto it = entries.find(name);
    if (it == entries.end()) return SteadyTime::max();
    Entry& e = it->second;
    if (got) {
      e.cert = *got;
      e.failures = 0;
      return std::chrono::steady_clock::now() + opts.check_interval;
    }
    if (ctx.Done()) return SteadyTime::max();
    ++e.failures;
    auto pause = opts.retry_first;
    for (int i = 1; i < e.failures && pause < opts.retry_max; ++i) pause *= 2;
    pause = std::min(pause, opts.retry_max);
    Log(LogLevel::kError, "could not get certificate",
        {{"identifier", name}, {"attempt", std::to_string(e.failures)}, {"retry_in", Seconds(pause)},
         {"error", got.error().message()}});
    return std::chrono::steady_clock::now() + pause;
  }

  void Run() {
    std::unique_lock lock(mu);
    while (!stop) {
      auto now = std::chrono::steady_clock::now();
      std::string due;
      SteadyTime next = SteadyTime::max();
      for (auto& [name, e] : entries) {
        if (e.busy) continue;
        if (e.next_check <= now) {
          due = name;
          break;
        }
        next = std::min(next, e.next_check);
      }
      if (due.empty()) {
        if (next == SteadyTime::max()) {
          cv.wait(lock);
        } else {
          cv.wait_until(lock, next);
        }
        continue;
      }
      Entry& e = entries[due];
      e.busy = true;
      Entry snapshot = e;
      lock.unlock();
      SteadyTime again = Maintain(due, snapshot);
      lock.lock();
      if (auto it = entries.find(due); it != entries.end()) {
        it->second.busy = false;
        it->second.next_check = again;
      }
    }
  }
};

base::Status ValidateName(std::string_view name) {
  auto bad = [&] { return base::Fail("acme: invalid name " + base::Quote(name)); };
  if (name.empty() || name.size() > 253) return bad();
  size_t labels = 0, start = 0;
  std::string_view last;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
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

std::string CertificatePrefix(std::string_view issuer_key, std::string_view name) {
  return fmt::format("certificates/{}/{}", issuer_key, name);
}

Manager::Manager(ManagerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  if (!impl_->opts.clock) impl_->opts.clock = std::make_shared<base::SystemClock>();
  impl_->issuer_key = impl_->opts.issuer->Key();
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

Manager::~Manager() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->ctx.Cancel();
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Status Manager::ManageAsync(const std::vector<std::string>& names) {
  std::vector<std::string> canonical;
  for (const auto& n : names) {
    canonical.push_back(Canonical(n));
    KM_TRY(ValidateName(canonical.back()));
  }
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& n : canonical) {
      auto& e = impl_->entries[n];
      e.on_demand = false;
      if (!e.busy) e.next_check = {};
    }
  }
  impl_->cv.notify_all();
  return base::Ok();
}

base::Result<std::shared_ptr<const ManagedCertificate>> Manager::Get(std::string_view raw) {
  std::string name = Canonical(raw);
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->entries.find(name); it != impl_->entries.end()) {
      if (it->second.cert) return it->second.cert;
      return base::Fail(fmt::format("acme: no certificate for {} yet", base::Quote(name)));
    }
  }
  if (!impl_->opts.on_demand) return base::Fail(fmt::format("acme: {} is not managed", base::Quote(name)));
  KM_TRY(impl_->opts.on_demand(name));
  KM_TRY(ValidateName(name));
  {
    std::lock_guard lock(impl_->mu);
    auto [it, added] = impl_->entries.try_emplace(name);
    if (added) it->second.on_demand = true;
  }
  impl_->cv.notify_all();
  return base::Fail(fmt::format("acme: no certificate for {} yet: obtaining one", base::Quote(name)));
}

bool Manager::NeedsRenewal(const ManagedCertificate& cert, base::TimePoint now) const {
  return impl_->NeedsRenewal(cert, now);
}

}  // namespace kestramar::acme
