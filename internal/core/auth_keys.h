#pragma once
// Pre-auth keys: a key lets a server join one network of an organisation
// without anyone approving it. Only a verifier of the token's secret is
// stored; the token text is shown once, by the creating call.
//
// The operations are members of Service (core.h); this header holds their
// records and the rules that do not need the service.

#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlcgen/networks.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::core {

// The token kind of pre-auth keys.
inline constexpr std::string_view kAuthKeyTokenKind = "ak";

// A request to create a key.
struct AuthKeyInput {
  std::string Description;
  bool Reusable = false;
  bool Ephemeral = false;
  base::TimePoint ExpiresAt{};
  std::vector<std::string> Flags;
  std::string NetworkID;
};

// A key as shown: every column of its row and the name of its network.
using AuthKeyView = sqlcgen::GetAuthKeyRow;
AuthKeyView authKeyView(sqlcgen::ListAuthKeysRow row);

// A committed new key: the token text, shown only here, and the key as read
// back after the commit. A failed read-back leaves the key stored and its
// token usable, so the failure travels beside the token.
struct IssuedAuthKey {
  std::string Token;
  base::Result<AuthKeyView> Key;
};

// The device flags a key may request and a registration may set.
inline bool knownDeviceFlag(std::string_view flag) { return flag == "exit" || flag == "entry" || flag == "wireguard"; }

// Ok when every flag is "exit", "entry" or "wireguard"; else 400
// invalid_flag on "flags" naming the first other one.
base::Status validAuthKeyFlags(const std::vector<std::string>& flags);

}  // namespace kestramar::core
