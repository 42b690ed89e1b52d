#include "platform/acme/cache.h"

#include <algorithm>
#include <fmt/format.h>

#include "platform/acme/manager.h"
#include "platform/base/encoding.h"

namespace kestramar::acme {

namespace {

bool NeedsFolding(std::string_view name) {
  if (!name.empty() && name.back() == '.') return true;
  return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

Cache::Cache(CacheOptions options) : opts_(std::move(options)) {}

std::shared_ptr<const ManagedCertificate> Cache::Find(std::string_view raw) const { return Lookup(raw).cert; }

Cache::Hit Cache::Lookup(std::string_view raw) const {
  std::string folded;
  std::string_view name = raw;
  if (NeedsFolding(raw)) {
    folded = base::ToLower(raw);
    if (!folded.empty() && folded.back() == '.') folded.pop_back();
    name = folded;
  }
  std::lock_guard lock(mu_);
  const Slot* slot = nullptr;
  if (auto it = exact_.find(name); it != exact_.end()) {
    slot = &it->second;
  } else if (size_t dot = name.find('.'); dot != std::string_view::npos && dot != 0) {
    if (auto w = wildcards_.find(name.substr(dot + 1)); w != wildcards_.end()) slot = &w->second;
  }
  if (!slot) return {};
  return Hit{slot->cert, slot->serial->attached};
}

void Cache::Attach(std::string_view serial, std::shared_ptr<const void> value) {
  std::lock_guard lock(mu_);
  if (auto it = serials_.find(serial); it != serials_.end()) it->second.attached = std::move(value);
}

Cache::Serial* Cache::Retain(const std::string& serial) {
  Serial& s = serials_[serial];
  ++s.slots;
  return &s;
}

void Cache::Release(const std::string& serial) {
  auto it = serials_.find(serial);
  if (it != serials_.end() && --it->second.slots <= 0) serials_.erase(it);
}

base::Result<std::shared_ptr<const ManagedCertificate>> Cache::Get(std::string_view raw) const {
  if (auto c = Find(raw)) return c;
  std::string name = base::ToLower(raw);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (Held(name)) return base::Fail(fmt::format("acme: no certificate for {} yet", base::Quote(name)));
  base::Status refused = base::Fail(fmt::format("acme: {} is not managed", base::Quote(name)));
  for (const auto& m : Members()) {
    auto st = m->TakeOnDemand(name);
    if (st) return base::Fail(fmt::format("acme: no certificate for {} yet: obtaining one", base::Quote(name)));
    refused = std::move(st);
  }
  return base::Fail(refused.error());
}

std::vector<std::shared_ptr<internal::CacheMember>> Cache::Members() const {
  std::vector<std::shared_ptr<internal::CacheMember>> out;
  std::lock_guard lock(mu_);
  for (const auto& [m, w] : members_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

bool Cache::Held(std::string_view name) const {
  // Asked outside the cache's lock: a member takes its own.
  for (const auto& m : Members()) {
    if (m->Holds(name)) return true;
  }
  return false;
}

void Cache::Stop() {
  for (const auto& m : Members()) m->CloseMember();
}

void Cache::Join(Manager* manager, std::weak_ptr<internal::CacheMember> member) {
  std::lock_guard lock(mu_);
  members_.emplace_back(manager, std::move(member));
}

void Cache::Leave(Manager* manager) {
  std::lock_guard lock(mu_);
  std::erase_if(members_, [&](const auto& m) { return m.first == manager; });
  auto drop = [&](auto& slots) {
    std::erase_if(slots, [&](const auto& kv) {
      if (kv.second.owner != manager) return false;
      Release(kv.second.cert->serial);
      return true;
    });
  };
  drop(exact_);
  drop(wildcards_);
}

void Cache::Put(Manager* owner, const std::string& name, std::shared_ptr<const ManagedCertificate> cert) {
  {
    std::lock_guard lock(mu_);
    Slot& slot = name.rfind("*.", 0) == 0 ? wildcards_[name.substr(2)] : exact_[name];
    Serial* serial = Retain(cert->serial);
    if (slot.cert) Release(slot.cert->serial);
    slot = Slot{owner, std::move(cert), serial};
  }
  if (opts_.on_put) opts_.on_put(name);
}

void Cache::Remove(Manager* owner, const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slots = name.rfind("*.", 0) == 0 ? wildcards_ : exact_;
  auto key = name.rfind("*.", 0) == 0 ? std::string_view(name).substr(2) : std::string_view(name);
  if (auto it = slots.find(key); it != slots.end() && it->second.owner == owner) {
    Release(it->second.cert->serial);
    slots.erase(it);
  }
}

std::shared_ptr<internal::CacheMember> Cache::RenewerFor(Manager* holder, std::string_view name,
                                                        const ManagedCertificate& cert) const {
  if (!opts_.config_for) return nullptr;
  Manager* chosen = opts_.config_for(name, cert);
  if (!chosen || chosen == holder) return nullptr;
  std::lock_guard lock(mu_);
  for (const auto& [m, w] : members_) {
    if (m == chosen) return w.lock();
  }
  return nullptr;
}

}  // namespace kestramar::acme
