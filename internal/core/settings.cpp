#include "internal/core/core.h"

#include <utility>

#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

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
  if (auto cached = inst_.load()) return cached;
  std::uint64_t generation;
  {
    std::lock_guard lock(inst_mu_);
    generation = inst_generation_;
  }
  auto row = Store.Instance().GetInstanceSettings(ctx);
  if (settings_read_hook_) settings_read_hook_();
  if (!row) {
    Log.Error("load instance settings", {{"err", row.error()}});
    auto fallback = std::make_shared<core::InstanceSettings>();
    fallback->PublicURL = BootstrapPublicURL;
    return fallback;
  }
  // A setting that cannot be read runs on its defaults: said once per load.
  auto unreadable = [&](std::string_view setting, const std::string& problem) {
    if (problem.empty()) return;
    Log.Warn("a stored instance setting cannot be read; defaults stand in for what cannot",
             {{"setting", setting}, {"err", problem}});
  };
  auto s = std::make_shared<core::InstanceSettings>();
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
      Log.Error("decrypt litestream config", {{"err", plain.error()}});
    } else {
      s->Litestream = DecodeLitestream(*plain, &problem);
      unreadable("replication_config", std::exchange(problem, {}));
    }
  }
  std::lock_guard lock(inst_mu_);
  // Settings changed while this row was read: it may predate the change, so
  // it is returned to this caller only and the next read loads afresh.
  if (inst_generation_ == generation) inst_.store(s);
  return s;
}

void Service::InvalidateInstanceSettings() {
  std::lock_guard lock(inst_mu_);
  ++inst_generation_;
  inst_.store(nullptr);
}

std::string Service::PublicURL() {
  std::string url = InstanceSettings(base::Context::Background())->PublicURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace kestramar::core
