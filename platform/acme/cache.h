#pragma once
// One set of certificates shared by several certificate managers (one per
// way of obtaining certificates: on demand over HTTP, a DNS zone...), so
// that a lookup finds a certificate whichever manager obtained it.
//
// Lookups take the exact name, else the wildcard one label up
// ("a.zone.test" finds "*.zone.test", "b.a.zone.test" does not). A manager
// joins the cache it is made with (ManagerOptions::cache) and leaves it
// when destroyed; the certificates it put there leave with it.

#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kestramar::acme {

class Manager;
struct ManagedCertificate;

namespace internal {
// What the cache needs of a manager that joined it.
class CacheMember {
 public:
  virtual ~CacheMember() = default;
  // Whether the manager has taken on `name` (with or without a certificate).
  virtual bool Holds(std::string_view name) = 0;
  // Takes `name` on when the manager's on-demand decision allows it (its
  // failure otherwise, or "not managed" without a decision).
  virtual base::Status TakeOnDemand(std::string_view name) = 0;
  // Stops the manager's background work (Manager::Close).
  virtual void CloseMember() = 0;
  // Obtains a new certificate for `name` with this manager's issuer and
  // storage, for another manager whose certificate fell due.
  virtual base::Result<std::shared_ptr<const ManagedCertificate>> Renew(const std::string& name, int attempt) = 0;
};
}  // namespace internal

struct CacheOptions {
  // Names the manager that renews a cached certificate; asked each time a
  // renewal falls due. Null, or a null answer, or a manager not on this
  // cache: the manager that holds the certificate renews it.
  std::function<Manager*(std::string_view name, const ManagedCertificate& cert)> config_for;
  // Told the name of each certificate put in (obtained, renewed or loaded
  // from storage) once lookups find it; outside the cache's lock, but under
  // the putting manager's, so it must not call back into either.
  std::function<void(std::string_view name)> on_put;
};

class Cache {
 public:
  explicit Cache(CacheOptions options = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The certificate for `name` (any letter case, one trailing dot
  // ignored): the exact one, else the wildcard of its parent. Never blocks
  // on issuance. On a miss for a name that no manager holds, the managers
  // are offered it in turn for on-demand issuance; the lookup fails either
  // way until the certificate is in.
  base::Result<std::shared_ptr<const ManagedCertificate>> Get(std::string_view name) const;
  // The same without the failure text: null when there is none. Does not
  // allocate for a lower-case name.
  std::shared_ptr<const ManagedCertificate> Find(std::string_view name) const;
  // The certificate for `name` (as Find) with what was attached to it.
  struct Hit {
    std::shared_ptr<const ManagedCertificate> cert;
    std::shared_ptr<const void> attached;
  };
  Hit Lookup(std::string_view name) const;
  // Keeps `value` with the cached certificate of `serial` (a listener's
  // parsed form of it) until that certificate leaves the cache.
  void Attach(std::string_view serial, std::shared_ptr<const void> value);

  // Whether some manager of the cache has taken on `name`.
  bool Held(std::string_view name) const;
  // Closes every manager on the cache. Idempotent.
  void Stop();

  // Used by the managers.
  void Join(Manager* manager, std::weak_ptr<internal::CacheMember> member);
  void Leave(Manager* manager);
  void Put(Manager* owner, const std::string& name, std::shared_ptr<const ManagedCertificate> cert);
  void Remove(Manager* owner, const std::string& name);
  // The member that renews `name` (null: the holder itself).
  std::shared_ptr<internal::CacheMember> RenewerFor(Manager* holder, std::string_view name,
                                                   const ManagedCertificate& cert) const;

 private:
  struct Serial {
    int slots = 0;
    std::shared_ptr<const void> attached;
  };
  struct Slot {
    Manager* owner = nullptr;
    std::shared_ptr<const ManagedCertificate> cert;
    Serial* serial = nullptr;  // in serials_, whose nodes never move
  };
  // Looked up by string_view, without making a string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Table = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  std::vector<std::shared_ptr<internal::CacheMember>> Members() const;
  // Count the slots holding a certificate of `serial`; its attachment
  // goes with the last. Called with mu_ held.
  Serial* Retain(const std::string& serial);
  void Release(const std::string& serial);

  CacheOptions opts_;
  mutable std::mutex mu_;
  Table<Slot> exact_;
  Table<Slot> wildcards_;  // by zone, without "*."
  std::vector<std::pair<Manager*, std::weak_ptr<internal::CacheMember>>> members_;
  Table<Serial> serials_;
};

}  // namespace kestramar::acme
