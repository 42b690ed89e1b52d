// ACME DNS-01 challenges: the values gateways publish for their zones, kept
// in memory for ten minutes, and what the challenge zone server answers.

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/controlproto/errors.h"
#include "internal/core/certificates.h"
#include "internal/core/helpers.h"
#include "internal/core/instance_gateways.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

// Drops the values of `values` that expired at `now`.
void dropExpired(std::map<std::string, base::TimePoint>& values, base::TimePoint now) {
  std::erase_if(values, [now](const auto& kv) { return kv.second <= now; });
}

base::Failure notServed() {
  return controlproto::ToFailure(controlproto::Error{"registration_denied", "this node does not serve the name"});
}

}  // namespace

void acmeChallenges::set(const std::string& label, const std::string& value, bool present, base::TimePoint now) {
  std::lock_guard lock(mu);
  if (present) {
    auto& values = m[label];
    dropExpired(values, now);
    values[value] = now + kTTL;
    return;
  }
  auto it = m.find(label);
  if (it == m.end()) return;
  it->second.erase(value);
  dropExpired(it->second, now);
  if (it->second.empty()) m.erase(it);
}

std::vector<std::string> acmeChallenges::values(const std::string& label, base::TimePoint now) {
  std::vector<std::string> out;
  std::lock_guard lock(mu);
  auto it = m.find(label);
  if (it == m.end()) return out;
  dropExpired(it->second, now);
  if (it->second.empty()) {
    m.erase(it);
    return out;
  }
  // The map's order is that of std::string, which compares bytes unsigned.
  out.reserve(it->second.size());
  for (const auto& [value, expiry] : it->second) out.push_back(value);
  return out;
}

std::string acmeZoneOf(std::string_view public_url) {
  auto address = builtinAddressOf(public_url);
  if (!address || address->Host.empty()) return "";
  return "acme." + address->Host;
}

std::string Certificates::ACMEZone() {
  auto zone = ACMEZoneShared();
  return zone ? *zone : std::string();
}

std::shared_ptr<const std::string> Certificates::ACMEZoneShared() {
  if (!ACMEDNS.load()) return nullptr;
  return zone_();
}

std::pair<std::vector<std::string>, bool> Certificates::ACMEAnswer(const base::Context& ctx, std::string_view label) {
  std::pair<std::vector<std::string>, bool> out;
  ACMEAnswers(ctx, std::span(&label, 1), std::span(&out, 1));
  return out;
}

void Certificates::ACMEAnswers(const base::Context& ctx, std::span<const std::string_view> labels,
                          std::span<std::pair<std::vector<std::string>, bool>> out) {
  for (auto& found : out) found = {{}, false};
  const base::TimePoint now = store_.Now();
  auto answer = [&](const store::AuthQ& q, std::string_view label, std::pair<std::vector<std::string>, bool>& found) {
    std::string name = base::ToLower(label);
    auto count = q.ACMELabelExists(ctx, name);
    if (!count || *count == 0) return;
    std::vector<std::string> live = acmeTXT_.values(name, now);
    std::vector<std::string>& texts = found.first;
    texts.reserve(live.size() + 1);
    texts.push_back(std::move(name));
    std::move(live.begin(), live.end(), std::back_inserter(texts));
    found.second = true;
  };
  // One label reads straight from the pool: a transaction of one statement
  // would only add its begin and end.
  if (labels.size() == 1) {
    answer(store_.Auth(), labels[0], out[0]);
    return;
  }
  // A failed count leaves its label unknown, as a transaction that cannot
  // begin leaves them all.
  base::IgnoreFailure(store_.Read(ctx,
                           [&](const store::ReadTx& tx) -> base::Status {
                             const store::AuthQ q = tx.Auth();
                             for (std::size_t i = 0; i < labels.size(); ++i) answer(q, labels[i], out[i]);
                             return base::Ok();
                           }),
                "the labels it did not read are unknown");
}

base::Result<sqlcgen::ExternalZone> Certificates::ACMEChallengeZone(const base::Context& ctx, std::string_view name) {
  std::string zone_name = base::ToLower(name);
  if (zone_name.starts_with("*.")) zone_name.erase(0, 2);
  auto zone = store_.Auth().GetVerifiedExternalZone(ctx, zone_name);
  if (!zone || zone->ACMEDelegated != 1 || ACMEZone().empty()) return base::Fail(notServed());
  return std::move(*zone);
}

void Certificates::SetACMEChallenge(std::string_view label, std::string_view value, bool present) {
  acmeTXT_.set(std::string(label), std::string(value), present, store_.Now());
}

}  // namespace kestramar::core
