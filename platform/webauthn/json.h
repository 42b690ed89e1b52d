#pragma once
// Boost.JSON readers of the layer's JSON forms and of the browser's
// responses. Byte strings are base64url without padding; padding is
// tolerated on input. Internal to platform/webauthn.

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kestramar::webauthn::detail {

std::string B64(std::string_view bytes);
base::Result<std::string> FromB64(std::string_view text, std::string_view what);

base::Result<boost::json::object> ParseObject(std::string_view text, std::string_view what);
// Required members of a given type; a missing member or another type fails.
base::Result<std::string> TextMember(const boost::json::object& o, std::string_view name);
base::Result<std::string> BytesMember(const boost::json::object& o, std::string_view name);
base::Result<std::int64_t> IntMember(const boost::json::object& o, std::string_view name);
base::Result<bool> BoolMember(const boost::json::object& o, std::string_view name);
// Arrays of text or of base64url; absent is empty.
base::Result<std::vector<std::string>> TextList(const boost::json::object& o, std::string_view name);
base::Result<std::vector<std::string>> BytesList(const boost::json::object& o, std::string_view name);

}  // namespace kestramar::webauthn::detail
