#pragma once
// Device names: how a host name becomes a name that is a valid DNS label of
// lower-case letters, digits and single inner dashes, and unique in its
// organisation.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

inline constexpr std::size_t kMaxDeviceName = 55;

// The device-name form of `text`: trimmed of white space and lower-cased by
// Unicode's lower-case mapping; cut at the first "." after the first
// character (so "laptop.local" gives "laptop" and ".hidden" "hidden");
// every run of characters other than a-z and 0-9 (non-ASCII letters
// included) becomes one "-", never at the start; "-" trimmed from both
// ends, cut to 55 characters and trimmed again; "device" when nothing is
// left.
std::string sanitizeName(std::string_view text);

// The first free name among the sanitised `wanted` and its forms with
// "-2", "-3", ... appended, free meaning that no device of the organisation
// of `q` other than `ignore_id` has it (compared without regard to case).
// A suffixed name keeps to 55 characters by shortening the base.
base::Result<std::string> uniqueDeviceName(const base::Context& ctx, const store::OrgQ& q,
                                           std::string_view wanted, std::string_view ignore_id);

}  // namespace kestramar::core
