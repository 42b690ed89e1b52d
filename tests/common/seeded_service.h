#pragma once
// The domain service over a data directory, for the tools that prepare a
// directory for a black-box test before the server starts on it.

#include <filesystem>
#include <functional>
#include <string>

#include "internal/core/core.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"

namespace kestramar::testutil {

// Opens (and migrates) the database in `dir` with the master key (base64),
// makes sure the instance exists, runs `fn`, then closes the service and
// the database. The first failure is returned.
inline base::Status WithService(const std::string& dir, const std::string& key, const std::string& public_url,
                                const std::function<base::Status(const base::Context&, core::Service&,
                                                                 store::Store&)>& fn) {
  const base::Context ctx = base::Context::Background();
  std::filesystem::create_directories(dir);
  KM_ASSIGN_OR_RETURN(auto database, db::Open(ctx, dir));
  KM_ASSIGN_OR_RETURN(const std::string key_bytes, base::Base64Decode(key));
  KM_ASSIGN_OR_RETURN(auto box, secrets::NewBox(key_bytes, "db"));
  events::Bus bus;
  auto st = store::New(*database, box, bus);
  base::Status result = [&]() -> base::Status {
    auto svc = core::New(*st, base::Logger(), public_url);
    KM_TRY(svc->EnsureInstance(ctx));
    base::Status done = fn(ctx, *svc, *st);
    svc->Close();
    return done;
  }();
  KM_TRY(database->Close());
  return result;
}

}  // namespace kestramar::testutil
