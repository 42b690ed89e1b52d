// App icons: the choice's validation, the upload's checks, and the upload
// and read of an app's image.

#include "internal/core/app_icons.h"

#include <boost/url/parse.hpp>
#include <string>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/ownership.h"
#include "internal/core/resources.h"
#include "internal/core/svg.h"
#include "internal/core/tables.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/openssl/certificate.h"

namespace kestramar::core {

namespace {

using base::Fail;

// Decides which icon choices an app may hold, and stores and serves uploaded images. A choice is a
// text whose prefix tells where the image comes from, and the choice of an upload is derived from
// the digest of its bytes. Ordinary edits pass through setIconTx inside the caller's transaction
// and can't introduce an upload choice; SetResourceIconImage checks the bytes, then writes image
// and choice together. Web addresses must be https with a host and without user info, and white
// space or control characters are refused before parsing.
bool IconURL(std::string_view address) {
  if (address.size() > kMaxIconURL) return false;
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= 32 || c == 127) return false;
  }
  auto url = boost::urls::parse_uri(address);
  if (!url) return false;
  if (base::ToLower(url->scheme()) != "https") return false;
  if (!url->has_authority() || url->encoded_host().empty()) return false;
  return !url->has_userinfo();
}

}  // namespace

// Checks the form of a choice alone. The numbers passed to substr are the lengths of the prefixes,
// so "brand:x" is matched as "x".
base::Status validIcon(std::string_view c) {
  if (c.empty() || c == "initials" || c == "favicon") return base::Ok();
  const auto unknown = [] { return Fail(ErrBadRequest("invalid_icon", "icon", "unknown icon")); };
  if (c.starts_with("brand:")) return MatchesIconName(c.substr(6)) ? base::Ok() : unknown();
  if (c.starts_with("selfhst:")) return MatchesIconSlug(c.substr(8)) ? base::Ok() : unknown();
  if (c.starts_with("url:")) {
    if (IconURL(c.substr(4))) return base::Ok();
    return Fail(ErrBadRequest("invalid_icon_url", "icon", "the image address must be an https URL"));
  }
  // Any text with the upload prefix passes here; whether it may be stored depends on the current
  // choice, which keepUpload compares.
  if (c.starts_with(kIconUpload)) return base::Ok();
  return Fail(ErrBadRequest("invalid_icon", "icon", "unknown icon choice"));
}

// Lets a client send back the upload choice the app already has, as when saving a form unchanged.
// A different one is refused, because such a choice comes from uploading the bytes.
base::Status keepUpload(std::string_view next, std::string_view current) {
  if (next.starts_with(kIconUpload) && next != current) {
    return Fail(ErrBadRequest("icon_upload_required", "icon", "upload the image first"));
  }
  return base::Ok();
}

std::string_view sniffImageType(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // A WebP file has "RIFF" in bytes 0 to 3, a length in 4 to 7 that is skipped here, and its own
  // mark from byte 8. The six bytes compared end at 14, hence the minimum size.
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

// Emptiness and size are settled before the content is examined.
base::Status checkIconImage(std::string_view bytes, std::string_view media_type) {
  if (bytes.empty()) return Fail(ErrBadRequest("invalid_icon_image", "icon", "the image is empty"));
  if (bytes.size() > kMaxIconBytes) {
    return Fail(ErrBadRequest("icon_too_large", "icon", "the image must be at most 256 KiB"));
  }
  if (!AcceptedIconType(media_type)) {
    return Fail(ErrBadRequest("invalid_icon_type", "icon", "use a PNG, JPEG, WebP or SVG image"));
  }
  // SVG is text without a fixed signature, so it goes to the SVG check instead of the comparison
  // of leading bytes.
  if (media_type == "image/svg+xml") {
    if (!safeSVG(bytes)) {
      return Fail(ErrBadRequest("unsafe_icon_svg", "icon", "the SVG contains scripts, links or other active content"));
    }
    return base::Ok();
  }
  // Unrecognised bytes give an empty type and so fail here, as do JPEG bytes declared as
  // image/png.
  if (sniffImageType(bytes) != media_type) {
    return Fail(ErrBadRequest("invalid_icon_image", "icon", "the image does not match its type"));
  }
  return base::Ok();
}

// Equal bytes give the same choice, while a changed image normally gives a new one.
std::string uploadChoice(std::string_view bytes) {
  // The first six bytes of the digest, in hex.
  return std::string(kIconUpload) + openssl::SHA256Hex(bytes).substr(0, 12);
}

// Must run in the transaction in which the caller read the row, as `current` is trusted to be the
// stored choice. No value, or the same value, writes nothing.
base::Status setIconTx(const base::Context& ctx, const store::OrgQ& q, std::string_view resource_id,
                       const std::optional<std::string>& next, std::int64_t now_ms, std::string_view current) {
  if (!next || *next == current) return base::Ok();
  KM_TRY(keepUpload(*next, current));
  KM_ASSIGN_OR_RETURN(auto changed, q.SetResourceIcon(ctx, {.Icon = *next, .UpdatedAt = now_ms, .OrgID = "",
                                                             .ID = std::string(resource_id)}));
  static_cast<void>(changed);  // the caller read the row in this transaction
  // Leaving an upload for another kind of choice also removes the stored image, which nothing
  // would refer to any more.
  if (!next->starts_with(kIconUpload)) KM_TRY(q.DeleteResourceIconImage(ctx, resource_id));
  return base::Ok();
}

Result<ResourceView> Service::SetResourceIconImage(const base::Context& ctx, const authn::Principal& p,
                                                   std::string_view resource_id, std::string_view bytes,
                                                   std::string_view content_type) {
  const std::string org = p.OrgID;
  // Drops parameters: "image/png; q=1" becomes "image/png". Without a semicolon, find returns npos
  // and the whole text is kept.
  const std::string media(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  KM_TRY(checkIconImage(bytes, media));
  const std::string choice = uploadChoice(bytes);
  std::string id;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto r, notFound(q.GetResource(ctx, resource_id), "resource"));
    // Kept outside the callback for the read after the transaction.
    id = r.ID;
    KM_TRY(requireResourceOwner(ctx, q, p, r.ID));
    if (r.Kind != kKindApp) return Fail(ErrBadRequest("invalid_icon", "icon", "only apps have icons"));
    // Image and choice change in one transaction, so a failure can't leave a choice whose image
    // was not stored.
    KM_TRY(q.PutResourceIconImage(ctx, {.OrgID = "", .ResourceID = r.ID, .ContentType = media,
                                        .Data = std::string(bytes), .UpdatedAt = tx.NowMillis()}));
    KM_ASSIGN_OR_RETURN(auto changed,
                        q.SetResourceIcon(ctx, {.Icon = choice, .UpdatedAt = tx.NowMillis(), .OrgID = "", .ID = r.ID}));
    static_cast<void>(changed);  // read above in this transaction
    return audit::Org(ctx, tx, org, p.Actor(), "resource.icon.upload", "resource", r.ID,
                      {{"name", r.Name},
                       {"content_type", media},
                       {"size", static_cast<std::int64_t>(bytes.size())},
                       {"icon", choice}});
  }));
  return GetResource(ctx, p, id);
}

Result<ResourceIcon> Service::ResourceIconImage(const base::Context& ctx, const authn::Principal& p,
                                                std::string_view resource_id) {
  // An app without a stored image answers 404 for "icon"; a row whose data is null gives empty
  // bytes.
  KM_ASSIGN_OR_RETURN(auto row, notFound(Store.Org(p.OrgID).GetResourceIconImage(ctx, resource_id), "icon"));
  return ResourceIcon{.ContentType = std::move(row.ContentType), .Data = std::move(row.Data).value_or("")};
}

}  // namespace kestramar::core
