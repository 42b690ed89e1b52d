#include "internal/core/replication_copy.h"

#include "internal/core/core.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/instance_settings.h"

namespace kestramar::core {

base::Result<bool> SwitchOffReplication(const base::Context& ctx, db::DB& copy, const secrets::Box& box) {
  bool was_on = false;
  KM_TRY(copy.Write(ctx, [&](db::Tx& tx) -> base::Status {
    auto row = sqlcgen::stmt::GetInstanceSettings(tx, ctx);
    if (!row) {
      // A database no server has run on yet holds no settings.
      if (row.error().Is(db::kNoRows)) return base::Ok();
      return base::Fail(row.error());
    }
    if (!row->ReplicationConfigEnc || row->ReplicationConfigEnc->empty()) return base::Ok();
    auto plain = box.Open(*row->ReplicationConfigEnc, ReplicationSealBinding());
    if (!plain) return base::Ok();
    ReplicationConfig replication = DecodeReplication(*plain);
    if (!replication.Enabled) return base::Ok();
    replication.Enabled = false;
    was_on = true;
    return sqlcgen::stmt::UpdateInstanceSettings(
        tx, ctx, {.PublicUrl = row->PublicUrl,
              .ReplicationConfigEnc = box.Seal(ReplicationJSON(replication), ReplicationSealBinding()),
              .OrgDefaults = row->OrgDefaults,
              .ACMEEmail = row->ACMEEmail,
              .ExternalResolvers = row->ExternalResolvers,
              .UpdatedAt = row->UpdatedAt});
  }));
  return was_on;
}

}  // namespace kestramar::core
