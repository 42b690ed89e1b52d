#include "internal/core/core.h"

#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/secrets/box.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {
constexpr std::string_view kSetupTokenName = "setup_token";
}

Result<bool> Service::SetupRequired(const base::Context& ctx) {
  auto count = Store.Instance().CountSuperadmins(ctx);
  if (!count) return base::Fail(count.error());
  return *count == 0;
}

Result<std::string> Service::PrepareSetupToken(const base::Context& ctx) {
  auto required = SetupRequired(ctx);
  if (!required) return base::Fail(required.error());
  if (!*required) return std::string();
  const std::string token = secrets::NewToken("setup").Text();
  auto written = Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_TRY(tx.Instance().DeleteInstanceSecret(ctx, std::string(kSetupTokenName)));
    const std::string sealed =
        tx.Box().Seal(token, secrets::SealBinding("instance_secrets", "value", kSetupTokenName));
    return tx.Instance().InsertInstanceSecret(
        ctx, {.Name = std::string(kSetupTokenName), .ValueEnc = sealed, .CreatedAt = tx.NowMillis()});
  });
  if (!written) return base::Fail(written.error());
  return token;
}

}  // namespace kestramar::core
