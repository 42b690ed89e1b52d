#include "internal/api/bearer_cache.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <openssl/crypto.h>

#include "internal/core/core.h"
#include "internal/core/principals.h"
#include "internal/store/scopes.h"

namespace kestramar::api {
namespace {

// Tokens are kept under their kind and id, the text before the secret, so
// that the lookup never compares secrets byte by byte.
std::string_view KeyOf(std::string_view token) {
  const std::size_t cut = token.rfind('_');
  return cut == std::string_view::npos ? std::string_view() : token.substr(0, cut);
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Until when (Unix ms, inclusive) the resolver's answer for a credential
// with this expiry and last use holds without a write: its expiry, or its
// next last-used touch; nothing when a touch is due at `now`.
std::optional<std::int64_t> HoldsUntil(std::int64_t expires_at, std::optional<std::int64_t> last_used,
                                       std::int64_t now) {
  if (core::touchDue(last_used, now)) return std::nullopt;
  return std::min(expires_at, *last_used + std::chrono::milliseconds(core::kTouchEvery).count());
}

}  // namespace

std::optional<authn::Principal> BearerCache::Find(std::string_view token, std::uint64_t generation,
                                                  std::int64_t now_ms) const {
  const std::string_view key = KeyOf(token);
  if (key.empty()) return std::nullopt;
  auto kept = kept_.Find(key, generation, "");
  if (!kept || !SameText(kept->token, token) || now_ms > kept->holds_until_ms) return std::nullopt;
  return kept->principal;
}

void BearerCache::Keep(std::string_view token, std::uint64_t generation, authn::Principal principal,
                       std::int64_t holds_until_ms) {
  const std::string_view key = KeyOf(token);
  if (key.empty()) return;
  principal.IP.clear();
  kept_.Keep(std::string(key), generation, "", Kept{std::string(token), std::move(principal), holds_until_ms});
}

base::Result<authn::Principal> ResolveBearerKept(core::Service& svc, BearerCache& cache, const base::Context& ctx,
                                                 std::string_view token, std::string_view client_ip) {
  // Taken before any read, so that a write made meanwhile leaves what is
  // read below unkept.
  const std::uint64_t generation = svc.Store.DB.WriteGeneration();
  const std::int64_t now = base::UnixMillis(svc.Store.Now());
  if (auto kept = cache.Find(token, generation, now)) {
    kept->IP = std::string(client_ip);
    return std::move(*kept);
  }
  core::BearerRow row;
  auto p = svc.ResolveBearer(ctx, token, client_ip, &row);
  if (!p || p->Kind.empty()) return p;
  // A touch the resolver made is a write, so what is kept here under
  // `generation` is not found again.
  if (const auto holds_until = HoldsUntil(row.ExpiresAt, row.LastUsedAt, now))
    cache.Keep(token, generation, *p, *holds_until);
  return p;
}

}  // namespace kestramar::api
