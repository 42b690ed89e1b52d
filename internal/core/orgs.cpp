/*
 * Creates, changes, brands and deletes organisations, and holds the slug, colour and logo type
 * checks these operations rest on. Each Service method first checks the caller's right, then does
 * its work inside one Store.Write callback: look up, write, emit an event, append audit records.
 * The helpers return a Status that KM_TRY passes on, so the first failing check ends the operation
 * with its own error. Results leave the callback through a variable outside it, which is returned
 * only once the write has succeeded. Superadmins may do everything here, members only change or
 * brand their own organisation.
 */
#include "internal/core/orgs.h"

#include <boost/json.hpp>

#include <array>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/instance_settings.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace json = boost::json;

namespace {

// Paths of the server itself, and its own name.
constexpr std::array<std::string_view, 12> kReservedSlugs = {
    "admin", "api", "auth", "setup", "invite", "static", "assets", "o", "ctrl", "scim", "www", "kestramar"};

constexpr std::array<std::string_view, 4> kLogoTypes = {"image/png", "image/jpeg", "image/webp", "image/svg+xml"};

// Written as plain ranges, so the answer does not depend on a locale. Capitals fail, which is why
// callers lower-case first.
bool IsSlugChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The length is tested first, so reading c[0] is sound on empty input. "#0aF9b1" passes, "#abc"
// fails on its length and "#12345g" on its last digit.
bool IsColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char h : c.substr(1)) {
    if (base::HexDigitValue(h) < 0) return false;
  }
  return true;
}

bool IsSuperadmin(const authn::Principal& caller) { return caller.Kind == authn::kKindSuperadmin; }

base::Status RequireSuperadmin(const authn::Principal& caller) {
  if (IsSuperadmin(caller)) return base::Ok();
  return base::Fail(ErrForbidden("forbidden", "missing permission {}", "superadmin"));
}

// Superadmins manage every organisation; a member with org.manage manages
// their own. Any other organisation is answered as missing.
base::Status RequireOrgManager(const authn::Principal& caller, std::string_view org_id) {
  // A superadmin passes whatever org_id says, so an unknown id is not noticed here. The callers
  // look the organisation up in their transaction for that.
  if (IsSuperadmin(caller)) return base::Ok();
  // Tested before the permission: with the order reversed, a member lacking org.manage would get
  // 403 instead of 404 for another organisation.
  if (!caller.IsOrg() || caller.OrgID != org_id) return base::Fail(ErrNotFound("org"));
  if (!caller.OrgWide("org.manage")) return base::Fail(ErrForbidden("forbidden", "missing permission {}", "org.manage"));
  return base::Ok();
}

// Fails with 409 slug_taken when an organisation holds `slug`.
base::Status SlugFree(const base::Context& ctx, store::Tx& tx, std::string_view slug) {
  auto holder = tx.Instance().GetOrgBySlug(ctx, slug);
  if (holder) return base::Fail(ErrConflict("slug_taken", "slug is already in use"));
  // Only kNoRows means the slug is free. Any other database error is passed on, or a failed lookup
  // would count as a free slug.
  if (!holder.error().Is(db::kNoRows)) return base::Fail(holder.error());
  return base::Ok();
}

// Leaves out empty colours just as ColorsJSON does, so the audit record shows the pair as it is
// stored.
audit::Details ColorsDetail(const BrandingColors& c) {
  audit::Details d;
  if (!c.Primary.empty()) d["primary"] = c.Primary;
  if (!c.Accent.empty()) d["accent"] = c.Accent;
  return d;
}

}  // namespace

// Stops at the first bad colour, so when both are wrong only the primary is reported. An empty
// colour means none is set and passes.
base::Status BrandingColors::validate() const {
  for (const std::string* c : {&Primary, &Accent}) {
    if (!c->empty() && !IsColor(*c)) {
      return base::Fail(ErrBadRequest("invalid_color", "brandingColors", "{} is not a #rrggbb color", base::Quote(*c)));
    }
  }
  return base::Ok();
}

// Does not check the colours: UpdateOrg calls validate() before it stores this text.
std::string ColorsJSON(const BrandingColors& c) {
  json::object o;
  if (!c.Primary.empty()) o["primary"] = c.Primary;
  if (!c.Accent.empty()) o["accent"] = c.Accent;
  return json::serialize(o);
}

// Parsing with an error code keeps malformed text from throwing. Each key is read by itself, so
// {"primary":"#111111","accent":7} still yields the primary. The strings are taken as they are,
// without the #rrggbb check.
BrandingColors ParseColors(std::string_view text) {
  BrandingColors c;
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return c;
  const auto& o = v.as_object();
  if (auto* p = o.if_contains("primary"); p && p->is_string()) c.Primary = std::string(p->as_string());
  if (auto* a = o.if_contains("accent"); a && a->is_string()) c.Accent = std::string(a->as_string());
  return c;
}

// Compared byte for byte: "IMAGE/PNG" and "image/png; q=1" are both refused.
bool validLogoType(std::string_view type) {
  if (type.empty()) return true;
  for (auto t : kLogoTypes) {
    if (type == t) return true;
  }
  return false;
}

// The size test comes first because front() must not be called on an empty view. A hyphen is
// refused only in front, so "ab-" passes. Reserved names count only as a whole: "api" is refused,
// "api-2" is not.
bool validSlug(std::string_view slug) {
  if (slug.size() < 2 || slug.size() > 40 || slug.front() == '-') return false;
  for (char c : slug) {
    if (!IsSlugChar(c)) return false;
  }
  for (auto r : kReservedSlugs) {
    if (slug == r) return false;
  }
  return true;
}

Result<sqlcgen::Org> Service::CreateOrg(const base::Context& ctx, const authn::Principal& caller,
                                        std::string_view name_in, std::string_view slug_in) {
  KM_TRY(RequireSuperadmin(caller));
  // Normalised before validSlug, which compares as given: " Acme " becomes "acme", and "Kestramar"
  // is caught as a reserved name.
  const std::string slug = base::ToLower(base::TrimSpace(slug_in));
  if (!validSlug(slug)) {
    return base::Fail(ErrBadRequest("invalid_slug", "slug",
                                    "slug must be 2-40 characters a-z, 0-9 or '-' and not reserved"));
  }
  const std::string name(base::TrimSpace(name_in));
  if (name.empty()) return base::Fail(ErrBadRequest("invalid_name", "name", "name is required"));
  // Read before the write: a change of the defaults committed meanwhile is
  // not seen.
  const core::OrgDefaults defaults = InstanceSettings(ctx)->OrgDefaults;
  const audit::Actor actor = caller.Actor();

  sqlcgen::Org created;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_TRY(SlugFree(ctx, tx, slug));
    const std::string id = secrets::NewID();
    // One reading of the clock serves the organisation, its settings and its zone, so their times
    // agree.
    const std::int64_t now = tx.NowMillis();
    // The organisation goes in before the settings and the zone, which carry its id. uniqueErr is
    // given the same code and text as SlugFree, so a caller sees one answer whichever of the two
    // refuses.
    KM_TRY(uniqueErr(
        tx.Instance().CreateOrg(ctx, {.ID = id, .Name = name, .Slug = slug, .CreatedAt = now, .UpdatedAt = now}),
        "slug_taken", "slug is already in use"));
    // Drawn anew for each organisation, not taken from the defaults. MappingPoolV6 below is
    // derived from this same value, so the two must be stored together.
    const std::string ipv6_range = randomULA48();
    auto org = tx.Org(id);
    KM_TRY(org.InsertOrgSettings(ctx, {.OrgID = id,
                                       .IPv4Range = defaults.IPv4Range,
                                       .IPv6Range = ipv6_range,
                                       .MappingPoolV4 = defaults.MappingPoolV4,
                                       .MappingPoolV6 = mappingV6From(ipv6_range),
                                       .VirtualPoolV4 = defaults.VirtualPoolV4,
                                       .DNSUpstreams = StringsJSON(defaults.DNSUpstreams),
                                       .IdpCheckIntervalS = defaults.IdpCheckIntervalSeconds,
                                       .SessionTTLS = defaults.SessionTTLSeconds,
                                       .NodeKeyTTLS = defaults.NodeKeyTTLSeconds,
                                       .UpdatedAt = now}));
    // The slug "acme" gives the zone "acme.internal". UpdateOrg has no step that touches this zone
    // when the slug changes.
    KM_TRY(org.InsertDNSZone(ctx, {.ID = secrets::NewID(), .OrgID = id, .Zone = slug + ".internal", .CreatedAt = now}));
    // Read back so that the result also holds columns the insert does not name, such as the
    // status.
    KM_ASSIGN_OR_RETURN(created, tx.Instance().GetOrg(ctx, id));
    tx.Emit(events::kOrgChanged, id, "");
    const audit::Details details = {{"slug", slug}, {"name", name}};
    KM_TRY(audit::Instance(ctx, tx, actor, "org.create", "org", id, details));
    return audit::Org(ctx, tx, id, actor, "org.create", "org", id, details);
  }));
  return created;
}

Result<sqlcgen::Org> Service::UpdateOrg(const base::Context& ctx, const authn::Principal& caller,
                                        std::string_view org_id, const UpdateOrgInput& in) {
  KM_TRY(RequireOrgManager(caller, org_id));
  // The presence of the field decides, not its value: a member who sends the stored slug unchanged
  // is refused too.
  if ((in.Slug || in.Status) && !IsSuperadmin(caller)) {
    return base::Fail(ErrForbidden("forbidden", "missing permission {}", "superadmin"));
  }
  const audit::Actor actor = caller.Actor();

  sqlcgen::Org updated;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, notFound(tx.Instance().GetOrg(ctx, org_id), "org"));
    // The statement writes all of these columns, so each starts from the stored row and is
    // replaced only if the input has the field. A column left out here would lose its stored
    // value.
    sqlcgen::UpdateOrgParams p{.Name = org.Name,
                               .Slug = org.Slug,
                               .Status = org.Status,
                               .BrandingName = org.BrandingName,
                               .BrandingColors = org.BrandingColors,
                               .UpdatedAt = tx.NowMillis(),
                               .ID = org.ID};
    audit::Details details;
    if (in.Name) {
      p.Name = std::string(base::TrimSpace(*in.Name));
      if (p.Name.empty()) return base::Fail(ErrBadRequest("invalid_name", "name", "name is required"));
      details["name"] = p.Name;
    }
    // Compared before lower-casing, so a change of case alone meets the
    // organisation's own slug and is refused as taken.
    if (in.Slug && *in.Slug != org.Slug) {
      // Lower-cased but not trimmed, unlike in CreateOrg: " acme" keeps its space and fails
      // validSlug.
      const std::string slug = base::ToLower(*in.Slug);
      if (!validSlug(slug)) return base::Fail(ErrBadRequest("invalid_slug", "slug", "invalid slug"));
      KM_TRY(SlugFree(ctx, tx, slug));
      p.Slug = slug;
      details["slug"] = slug;
    }
    if (in.Status && *in.Status != org.Status) {
      if (*in.Status != "active" && *in.Status != "suspended") {
        return base::Fail(ErrBadRequest("invalid_status", "status", "invalid status"));
      }
      p.Status = *in.Status;
      details["status"] = *in.Status;
    }
    // Unlike the name, a blank branding name is accepted and clears the stored one. The audit
    // detail takes the text before trimming.
    if (in.BrandingName) {
      p.BrandingName = std::string(base::TrimSpace(*in.BrandingName));
      details["branding_name"] = *in.BrandingName;
    }
    if (in.Colors) {
      KM_TRY(in.Colors->validate());
      p.BrandingColors = ColorsJSON(*in.Colors);
      details["branding_colors"] = ColorsDetail(*in.Colors);
    }
    // Runs even when no field differs, so UpdatedAt moves and the event and audit records follow
    // with empty details.
    KM_TRY(uniqueErr(tx.Instance().UpdateOrg(ctx, p), "slug_taken", "slug is already in use"));
    KM_ASSIGN_OR_RETURN(updated, tx.Instance().GetOrg(ctx, org_id));
    tx.Emit(events::kOrgChanged, org_id, "");
    // A superadmin acts from outside the organisation, so the change is recorded in the instance
    // log as well as in the organisation's own.
    if (IsSuperadmin(caller)) KM_TRY(audit::Instance(ctx, tx, actor, "org.update", "org", org_id, details));
    return audit::Org(ctx, tx, org_id, actor, "org.update", "org", org_id, details);
  }));
  return updated;
}

// The bytes are not looked at here: see kMaxLogoBytes for what serving them
// requires.
Status Service::SetOrgLogo(const base::Context& ctx, const authn::Principal& caller, std::string_view org_id,
                           std::optional<std::string_view> image, std::string_view type) {
  KM_TRY(RequireOrgManager(caller, org_id));
  // Exactly 524288 bytes still pass. Without an image there is no size to test, but the type is
  // checked even then.
  if (image && image->size() > kMaxLogoBytes) {
    return base::Fail(ErrBadRequest("logo_too_large", "logo", "logo must be at most 512 KiB"));
  }
  if (!validLogoType(type)) return base::Fail(ErrBadRequest("invalid_logo_type", "logo", "unsupported image type"));
  const audit::Actor actor = caller.Actor();
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // Only existence matters here and the row is dropped. It turns an unknown id from a superadmin
    // into a 404.
    KM_TRY(notFound(tx.Instance().GetOrg(ctx, org_id), "org"));
    // A removed logo keeps no media type.
    KM_TRY(tx.Instance().SetOrgLogo(ctx, {.BrandingLogo = image ? db::Bytes(std::string(*image)) : std::nullopt,
                                          .BrandingLogoType = image ? std::string(type) : std::string(),
                                          .UpdatedAt = tx.NowMillis(),
                                          .ID = std::string(org_id)}));
    tx.Emit(events::kOrgChanged, org_id, "");
    return audit::Org(ctx, tx, org_id, actor, "org.logo.update", "org", org_id, {{"removed", !image}});
  });
}

Status Service::DeleteOrg(const base::Context& ctx, const authn::Principal& caller, std::string_view org_id,
                          std::string_view confirm_slug) {
  KM_TRY(RequireSuperadmin(caller));
  const audit::Actor actor = caller.Actor();
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Instance();
    KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, notFound(q.GetOrg(ctx, org_id), "org"));
    // Compared exactly, with no trimming or lower-casing: for "acme", both "ACME" and " acme" are
    // refused.
    if (confirm_slug != org.Slug) {
      return base::Fail(
          ErrBadRequest("confirm_mismatch", "confirmSlug", "confirmation does not match the org slug"));
    }
    // The marker lets the organisation's audit records go with it; it
    // lives only inside this transaction.
    KM_TRY(q.InsertOrgDeletion(ctx, {.OrgID = org.ID, .DeletedAt = tx.NowMillis()}));
    // Has to stay between the insert and the removal of the marker, since the audit records may go
    // only while the marker exists.
    KM_TRY(q.DeleteOrg(ctx, org.ID));
    KM_TRY(q.DeleteOrgDeletionMarker(ctx, org.ID));
    tx.Emit(events::kOrgDeleted, org.ID, "");
    // Goes to the instance log alone, as the organisation's own log is deleted with it. Slug and
    // name come from the row read before the delete.
    return audit::Instance(ctx, tx, actor, "org.delete", "org", org.ID, {{"slug", org.Slug}, {"name", org.Name}});
  });
}

}  // namespace kestramar::core
