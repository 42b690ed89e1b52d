#pragma once
// Bearer tokens resolved to their principals, kept while the database has
// seen no write through its handle (db/kept_answers.h) and the credential
// still holds by the clock, so that repeated calls with one token are let
// in without reading the token, its user and the user's managed networks
// again. Whatever else could refuse a kept token — a revocation, a
// deletion, a change of the user, its role or the organisation's status —
// is a write, which drops every kept principal before the next call is
// judged; the token's expiry and its next last-used touch are kept as a
// time and checked on every call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/authn/authn.h"
#include "internal/db/kept_answers.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {
class Service;
}

namespace kestramar::api {

class BearerCache {
 public:
  // The principal kept for `token` (its IP empty) when `generation` is the
  // database's write generation now and `now_ms` (Unix ms, the store's
  // clock) is not past the time it was kept until; nothing otherwise.
  std::optional<authn::Principal> Find(std::string_view token, std::uint64_t generation,
                                       std::int64_t now_ms) const;
  // Keeps `principal` for `token`, resolved by reads begun at write
  // generation `generation`, up to and including `holds_until_ms`.
  void Keep(std::string_view token, std::uint64_t generation, authn::Principal principal,
            std::int64_t holds_until_ms);

 private:
  struct Kept {
    std::string token;  // the whole text, compared in constant time
    authn::Principal principal;
    std::int64_t holds_until_ms = 0;
  };
  db::KeptUntilWrite<Kept> kept_;
};

// Service::ResolveBearer through `cache`: a kept principal with this
// call's `client_ip`, or the resolver's answer; a principal it let in is
// kept until the time the token's row, as the resolver read it, gives by
// its expiry and last use, unless a touch is due. Failures are the
// resolver's.
base::Result<authn::Principal> ResolveBearerKept(core::Service& svc, BearerCache& cache, const base::Context& ctx,
                                                 std::string_view token, std::string_view client_ip);

}  // namespace kestramar::api
