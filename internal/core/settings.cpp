#include "internal/core/core.h"

#include <memory>
#include <string_view>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/certificates.h"
#include "internal/core/instance_settings.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

// The secret access key of a stored replication configuration; an
// unreadable configuration holds none, as the settings reader sees it.
std::string StoredReplicationSecret(const secrets::Box& box, const base::Logger& log, const db::Bytes& sealed) {
  if (!sealed || sealed->empty()) return "";
  auto plain = box.Open(*sealed, ReplicationSealBinding());
  if (!plain) {
    log.Error("decrypt replication config", {{"err", plain.error()}});
    return "";
  }
  return DecodeReplication(*plain).SecretAccessKey;
}

// The public URL without trailing slashes.
std::string_view withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Fills what is derived from the settings read into `s`.
void fillDerived(cachedInstanceSettings& s) { s.ACMEZone = acmeZoneOf(withoutTrailingSlashes(s.PublicURL)); }

}  // namespace

Status Service::EnsureInstance(const base::Context& ctx) {
  auto row = Store.Instance().GetInstanceSettings(ctx);
  if (!row) {
    if (!row.error().Is(db::kNoRows)) return base::Fail(row.error());
    return Store.Write(ctx, [&](store::Tx& tx) -> Status {
      return tx.Instance().InsertInstanceSettings(
          ctx, {.PublicUrl = BootstrapPublicURL, .OrgDefaults = OrgDefaultsJSON(core::OrgDefaults{}),
                .UpdatedAt = tx.NowMillis()});
    });
  }
  auto settings = InstanceSettings(ctx);
  if (!BootstrapPublicURL.empty() && BootstrapPublicURL != settings->PublicURL) {
    Log.Warn("bootstrap public_url differs from the stored instance setting; the stored value is used",
             {{"bootstrap", BootstrapPublicURL}, {"stored", settings->PublicURL}});
  }
  return base::Ok();
}

std::shared_ptr<const core::InstanceSettings> Service::InstanceSettings(const base::Context& ctx) {
  return readSettings(ctx);
}

std::shared_ptr<const cachedInstanceSettings> Service::settingsNow() {
  // A cached read needs no context (making one allocates).
  if (auto cached = inst_.Load()) return cached;
  return readSettings(base::Context::Background());
}

std::shared_ptr<const cachedInstanceSettings> Service::readSettings(const base::Context& ctx) {
  if (auto cached = inst_.Load()) return cached;
  const std::uint64_t generation = inst_.Generation();
  auto row = Store.Instance().GetInstanceSettings(ctx);
  if (settings_read_hook_) settings_read_hook_();
  if (!row) {
    Log.Error("load instance settings", {{"err", row.error()}});
    auto fallback = std::make_shared<cachedInstanceSettings>();
    fallback->PublicURL = BootstrapPublicURL;
    fillDerived(*fallback);
    return fallback;
  }
  // A setting that cannot be read runs on its defaults: said once per load.
  auto unreadable = [&](std::string_view setting, const std::string& problem) {
    if (problem.empty()) return;
    Log.Warn("a stored instance setting cannot be read; defaults stand in for what cannot",
             {{"setting", setting}, {"err", problem}});
  };
  auto s = std::make_shared<cachedInstanceSettings>();
  s->PublicURL = row->PublicUrl;
  s->ACMEEmail = row->ACMEEmail;
  s->UpdatedAt = base::FromUnixMillis(row->UpdatedAt);
  std::string problem;
  s->ExternalResolvers = JSONStrings(row->ExternalResolvers, &problem);
  unreadable("external_resolvers", std::exchange(problem, {}));
  s->OrgDefaults = DecodeOrgDefaults(row->OrgDefaults, &problem);
  unreadable("org_defaults", std::exchange(problem, {}));
  if (row->ReplicationConfigEnc && !row->ReplicationConfigEnc->empty()) {
    auto plain = Store.Box.Open(*row->ReplicationConfigEnc, ReplicationSealBinding());
    if (!plain) {
      Log.Error("decrypt replication config", {{"err", plain.error()}});
    } else {
      s->Replication = DecodeReplication(*plain, &problem);
      unreadable("replication_config", std::exchange(problem, {}));
    }
  }
  fillDerived(*s);
  // Settings changed while this row was read: it may predate the change, so
  // it is returned to this caller only and the next read loads afresh.
  inst_.StoreIfCurrent(generation, s);
  return s;
}

void Service::InvalidateInstanceSettings() { inst_.Invalidate(); }

Status Service::UpdateInstanceSettings(const base::Context& ctx, const audit::Actor& actor,
                                       const UpdateInstanceSettingsInput& in) {
  KM_ASSIGN_OR_RETURN(const std::string public_url, validatePublicURL(in.PublicURL));
  KM_TRY(validateOrgDefaults(in.OrgDefaults));
  KM_TRY(validateResolvers(in.ExternalResolvers));
  KM_TRY(validateReplication(in.Replication));
  // The prefixes are stored in the form validation accepted.
  core::OrgDefaults defaults = in.OrgDefaults;
  for (std::string* prefix : {&defaults.IPv4Range, &defaults.MappingPoolV4, &defaults.VirtualPoolV4}) {
    *prefix = std::string(base::TrimSpace(*prefix));
  }
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    ReplicationConfig replication = in.Replication;
    if (in.KeepReplicationSecret) {
      // From the row this transaction holds, not the cache: a change
      // committed since the cache was filled keeps its secret.
      KM_ASSIGN_OR_RETURN(auto row, tx.Instance().GetInstanceSettings(ctx));
      replication.SecretAccessKey = StoredReplicationSecret(tx.Box(), Log, row.ReplicationConfigEnc);
    }
    // Sealed always, also while replication is off, so the row never holds
    // the secret in the clear.
    KM_TRY(tx.Instance().UpdateInstanceSettings(
        ctx, {.PublicUrl = public_url,
              .ReplicationConfigEnc = tx.Box().Seal(ReplicationJSON(replication), ReplicationSealBinding()),
              .OrgDefaults = OrgDefaultsJSON(defaults),
              .ACMEEmail = in.ACMEEmail,
              .ExternalResolvers = StringsJSON(in.ExternalResolvers),
              .UpdatedAt = tx.NowMillis()}));
    tx.Emit(events::kInstanceSettings, "", "");
    return audit::Instance(ctx, tx, actor, "instance.settings.update", "instance", "",
                           {{"public_url", public_url}, {"replication_enabled", replication.Enabled}});
  });
}

std::string Service::PublicURL() { return std::string(withoutTrailingSlashes(settingsNow()->PublicURL)); }

}  // namespace kestramar::core
