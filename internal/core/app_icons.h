#pragma once
// App icons: the choice stored on a resource (a text) and the images
// uploaded per app. The checks here run before any transaction; the writes
// are members of Service (core.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

// The largest image, and the longest address after "url:", in bytes.
inline constexpr std::size_t kMaxIconBytes = 262'144;
inline constexpr std::size_t kMaxIconURL = 2048;
inline constexpr std::string_view kIconUpload = "upload:";

// An icon choice: empty, "initials", "favicon", "brand:"+slug,
// "selfhst:"+reference, "url:"+https address or "upload:"+anything. Errors
// are 400 on field "icon".
base::Status validIcon(std::string_view choice);
// Refuses an "upload:" choice that is not the current one.
base::Status keepUpload(std::string_view next, std::string_view current);
// The media type a PNG, JPEG or WebP image's first bytes show, by the
// sniffing signatures; empty for anything else.
std::string_view sniffImageType(std::string_view bytes);
// The checks of an upload of `media_type` (exact, without parameters).
base::Status checkIconImage(std::string_view bytes, std::string_view media_type);
// The choice that points at an uploaded image: "upload:" and the first 12
// hexadecimal digits of its SHA-256.
std::string uploadChoice(std::string_view bytes);
// Applies a changed choice inside the caller's write: none given, or the
// current one, changes nothing; an upload choice must be the current one;
// a choice other than an upload drops the stored image.
base::Status setIconTx(const base::Context& ctx, const store::OrgQ& q, std::string_view resource_id,
                       const std::optional<std::string>& next, std::int64_t now_ms, std::string_view current);

}  // namespace kestramar::core
