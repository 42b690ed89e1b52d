#pragma once
// The certificate manager: keeps certificates for a set of names, obtains
// them from an issuer, renews them before they expire and keeps them in a
// Storage, so that a restart reuses what was obtained.
//
// Lookups never block: they answer from memory. A name that is not yet
// managed may be taken on at its first lookup when the on-demand decision
// allows it; that lookup and those until the certificate arrives fail.
// Obtaining and renewing run on a worker of the manager's own (issuance
// blocks on the network), started by the clock's timers: each certificate
// is looked at when it becomes due for renewal, and at least every
// check_interval; after failures with growing pauses. Start(ctx) begins
// that work, Close() cancels it and waits for it to end.
//
// Several managers (one per way of obtaining certificates) may share one
// Cache: lookups then find what any of them holds, and the cache may name
// another manager to renew a certificate that falls due (cache.h).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acme/cache.h"
#include "platform/acme/issuer.h"
#include "platform/acme/log.h"
#include "platform/acme/storage.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::acme {

struct ManagedCertificate {
  std::vector<std::string> names;
  std::string chain_pem;  // leaf first
  std::string key_pem;
  base::TimePoint not_before;
  base::TimePoint not_after;
  std::string serial;  // of the leaf, hexadecimal
};

struct ManagerOptions {
  std::shared_ptr<Storage> storage;
  std::shared_ptr<Issuer> issuer;
  // The certificates this manager shares with others; lookups find what
  // any of them holds. Null: a cache of this manager's own.
  std::shared_ptr<Cache> cache;
  // Asked before a name that no manager of the cache holds is taken on at
  // a lookup; a failure refuses it. Never for a wildcard. Null: no name is
  // taken on at lookups.
  std::function<base::Status(std::string_view name)> on_demand;
  LogFunc log;
  // Tells the time and runs the schedule's timers. Null: the system clock.
  std::shared_ptr<const base::Clock> clock;
  // A certificate is renewed once no more than this part of its lifetime
  // is left (a third: 30 days of a 90-day certificate).
  double renew_when_left = 1.0 / 3;
  // How often each certificate is looked at.
  std::chrono::milliseconds check_interval{std::chrono::minutes(10)};
  // The pause after a failed attempt; it doubles with each further failure
  // up to retry_max.
  std::chrono::milliseconds retry_first{std::chrono::minutes(1)};
  std::chrono::milliseconds retry_max{std::chrono::hours(6)};
  // For tests and metrics: called on the worker after each look at a name,
  // once what follows it is scheduled.
  std::function<void(std::string_view name)> on_look = nullptr;
};

// A DNS name a certificate may be obtained for: lower-case labels of
// letters, digits and "-", at least two, the last not numeric; or a
// wildcard, "*." followed by such a name.
base::Status ValidateName(std::string_view name);

// The form of `name` in storage keys: a wildcard's "*" becomes "wildcard_"
// ("*.zone.test" -> "wildcard_.zone.test"); other names stay as they are.
std::string StorageName(std::string_view name);

// Where the certificate of `name` from the issuer `issuer_key` is kept:
// prefix + "/" + StorageName(name) + ".crt", ".key" and ".json".
std::string CertificatePrefix(std::string_view issuer_key, std::string_view name);

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  // Closes the manager.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the background work: names taken on before are looked at now.
  // Cancelling `ctx` abandons work under way, as Close does.
  base::Status Start(const base::Context& ctx);
  // Cancels the timers and the work under way (an issuance in progress is
  // abandoned) and returns once the worker has ended. Idempotent; lookups
  // still answer from memory afterwards.
  void Close();

  // Takes on `names` and returns at once; once started, a stored
  // certificate is loaded and obtaining starts in the background. Fails for
  // an invalid name (then none is taken on).
  base::Status ManageAsync(const std::vector<std::string>& names);
  // The current certificate of `name` (any letter case, one trailing dot
  // ignored), from this manager or any other of its cache, exact or the
  // wildcard of the parent; a failure when there is none (yet), or when the
  // on-demand decision refuses an unmanaged name.
  base::Result<std::shared_ptr<const ManagedCertificate>> Get(std::string_view name);
  // Whether `cert` is due for renewal at `now`.
  bool NeedsRenewal(const ManagedCertificate& cert, base::TimePoint now) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::acme
