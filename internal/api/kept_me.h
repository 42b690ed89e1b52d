#pragma once
// The records GET /me reads for a signed-in user (its organisation and its
// own record with passkeys and teams), kept per organisation and user while
// the database has seen no write through its handle since they were read:
// a repeated call answers without a trip to the pool. Whatever could change
// them (the organisation, the user, a passkey, a membership) is a write.

#include "internal/api/gen/records/shared.h"
#include "internal/db/kept_answers.h"

namespace kestramar::api {

struct MeRecords {
  apigen::Org Org;
  apigen::User User;
};

class KeptMe : public db::KeptUntilWrite<MeRecords> {};

}  // namespace kestramar::api
