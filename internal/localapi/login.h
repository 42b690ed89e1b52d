#pragma once
// What a local caller sends to log the node in, and what it gets back.

#include <optional>
#include <string>
#include <string_view>

#include "internal/controlproto/proto.h"
#include "internal/controlproto/time.h"
#include "platform/base/result.h"

namespace kestramar::localapi {

// Every member is left out of the JSON when empty.
struct LoginRequest {
  std::string Server;    // may be empty after the first login
  std::string ServerCA;  // PEM, trusted besides the system's roots
  std::string AuthKey;
  std::string OrgSlug;
  bool Stationary = false;
  std::string NodeToken;
  std::string Hostname;
  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

// "state" is always written; the others only when set.
struct LoginResponse {
  std::string State;
  std::string AuthURL;
  std::string VerifyURL;
  std::string UserCode;
  controlproto::Time ExpiresAt{};
  std::optional<controlproto::DeviceInfo> Device;
  friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
};

std::string ToJSON(const LoginRequest& r);
std::string ToJSON(const LoginResponse& r);
// Reads one object; a missing member or null reads as the zero value.
// On failure `out` is unchanged.
base::Status FromJSON(std::string_view text, LoginRequest& out);
base::Status FromJSON(std::string_view text, LoginResponse& out);

}  // namespace kestramar::localapi
