// Device checks: validation, listing, and the save and delete writes with
// their audit records and events.

#include "internal/core/device_checks.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/resources.h"
#include "internal/core/share_partners.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/events/events.h"
#include "internal/policy/posture.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

using base::Fail;

constexpr std::size_t kMaxCheckName = 100;
constexpr std::string_view kOSNames[] = {"linux", "darwin", "windows", "android", "ios"};

// A version parses when it reaches itself.
bool Parses(std::string_view version) { return policy::VersionAtLeast(version, version); }

audit::Details CheckDetails(const DeviceCheckInput& in) {
  audit::Value::List os;
  for (const auto& r : in.OS) os.emplace_back(audit::Value::Map{{"os", r.OS}, {"minVersion", r.MinVersion}});
  return {{"name", in.Name},
          {"min_agent_version", in.MinAgentVersion},
          {"os", std::move(os)},
          {"disk_encryption", in.RequireDiskEncryption},
          {"screen_lock", in.RequireScreenLock},
          {"forbid_root", in.ForbidRoot}};
}

}  // namespace

std::string osRequirementsJSON(const std::vector<policy::OSRequirement>& os) {
  boost::json::array a;
  for (const auto& r : os) a.push_back(boost::json::object{{"os", r.OS}, {"minVersion", r.MinVersion}});
  return boost::json::serialize(a);
}

std::vector<policy::OSRequirement> parseOSRequirements(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_array()) return {};
  std::vector<policy::OSRequirement> out;
  for (const auto& item : v.get_array()) {
    const auto* o = item.if_object();
    if (o == nullptr) return {};
    const auto* os = o->if_contains("os");
    const auto* min = o->if_contains("minVersion");
    if (os == nullptr || !os->is_string() || (min != nullptr && !min->is_string() && !min->is_null())) return {};
    out.push_back(policy::OSRequirement{std::string(os->get_string()),
                                        min != nullptr && min->is_string() ? std::string(min->get_string()) : ""});
  }
  return out;
}

base::Status DeviceCheckInput::validate() {
  Name = std::string(base::TrimSpace(Name));
  Description = std::string(base::TrimSpace(Description));
  MinAgentVersion = std::string(base::TrimSpace(MinAgentVersion));
  if (Name.empty() || Name.size() > kMaxCheckName) {
    return Fail(ErrBadRequest("invalid_name", "name", "name is required (max. 100 characters)"));
  }
  if (!MinAgentVersion.empty() && !Parses(MinAgentVersion)) {
    return Fail(ErrBadRequest("invalid_version", "minAgentVersion", "enter a version like 1.2.0"));
  }
  for (auto it = OS.begin(); it != OS.end(); ++it) {
    it->MinVersion = std::string(base::TrimSpace(it->MinVersion));
    const bool known = std::find(std::begin(kOSNames), std::end(kOSNames), it->OS) != std::end(kOSNames);
    const bool repeated = std::any_of(OS.begin(), it, [&](const auto& earlier) { return earlier.OS == it->OS; });
    if (!known || repeated) {
      return Fail(ErrBadRequest("invalid_os", "os", "unknown or duplicate operating system {}", base::Quote(it->OS)));
    }
    if (!it->MinVersion.empty() && !Parses(it->MinVersion)) {
      return Fail(ErrBadRequest("invalid_version", "os", "enter a version like 14.1"));
    }
  }
  return base::Ok();
}

DeviceCheckView deviceCheckView(const sqlcgen::DeviceCheck& row) {
  return {.ID = row.ID,
          .Name = row.Name,
          .Description = row.Description,
          .MinAgentVersion = row.MinAgentVersion,
          .OS = parseOSRequirements(row.OSRequirements),
          .RequireDiskEncryption = row.RequireDiskEncryption == 1,
          .RequireScreenLock = row.RequireScreenLock == 1,
          .ForbidRoot = row.ForbidRoot == 1,
          .CreatedAt = FromMs(row.CreatedAt)};
}

Result<std::vector<DeviceCheckView>> Service::ListDeviceChecks(const base::Context& ctx, const authn::Principal& p) {
  KM_ASSIGN_OR_RETURN(auto rows, Store.Org(p.OrgID).ListDeviceChecks(ctx));
  std::vector<DeviceCheckView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(deviceCheckView(r));
  return out;
}

Result<DeviceCheckView> Service::SaveDeviceCheck(const base::Context& ctx, const authn::Principal& p,
                                                 std::string_view id, DeviceCheckInput in) {
  KM_TRY(in.validate());
  const std::string org = p.OrgID;
  const bool create = id.empty();
  const std::string check_id = create ? secrets::NewID() : std::string(id);
  constexpr std::string_view kExists = "a device check with this name exists";
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    const std::int64_t now = tx.NowMillis();
    const std::string os = osRequirementsJSON(in.OS);
    if (create) {
      KM_TRY(uniqueErr(q.CreateDeviceCheck(ctx, {.ID = check_id, .OrgID = "", .Name = in.Name,
                                                 .Description = in.Description,
                                                 .MinAgentVersion = in.MinAgentVersion, .OSRequirements = os,
                                                 .RequireDiskEncryption = in.RequireDiskEncryption ? 1 : 0,
                                                 .RequireScreenLock = in.RequireScreenLock ? 1 : 0,
                                                 .ForbidRoot = in.ForbidRoot ? 1 : 0, .CreatedAt = now,
                                                 .UpdatedAt = now}),
                       "device_check_exists", kExists));
    } else {
      KM_ASSIGN_OR_RETURN(auto changed,
                          uniqueErr(q.UpdateDeviceCheck(ctx, {.Name = in.Name, .Description = in.Description,
                                                              .MinAgentVersion = in.MinAgentVersion,
                                                              .OSRequirements = os,
                                                              .RequireDiskEncryption = in.RequireDiskEncryption ? 1 : 0,
                                                              .RequireScreenLock = in.RequireScreenLock ? 1 : 0,
                                                              .ForbidRoot = in.ForbidRoot ? 1 : 0, .UpdatedAt = now,
                                                              .OrgID = "", .ID = check_id}),
                                    "device_check_exists", kExists));
      if (changed == 0) return Fail(ErrNotFound("device check"));
    }
    tx.Emit(events::kOrgAccess, org, check_id);
    emitSharePartners(ctx, tx, org);
    return audit::Org(ctx, tx, org, p.Actor(), create ? "device_check.create" : "device_check.update",
                      "device_check", check_id, CheckDetails(in));
  }));
  KM_ASSIGN_OR_RETURN(auto row, Store.Org(org).GetDeviceCheck(ctx, check_id));
  return deviceCheckView(row);
}

Status Service::DeleteDeviceCheck(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto stored, notFound(q.GetDeviceCheck(ctx, id), "device check"));
    auto deleted = q.DeleteDeviceCheck(ctx, stored.ID);
    if (!deleted && isFKErr(deleted.error())) {
      return Fail(ErrConflict("device_check_in_use", "rules, shares or OIDC clients still use this device check"));
    }
    KM_TRY(deleted);
    if (*deleted == 0) return Fail(ErrNotFound("device check"));
    tx.Emit(events::kOrgAccess, org, stored.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "device_check.delete", "device_check", stored.ID,
                      {{"name", stored.Name}});
  });
}

}  // namespace kestramar::core
