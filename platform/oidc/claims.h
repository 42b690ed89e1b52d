#pragma once
// The user claims a storage fills in for ID tokens, the userinfo endpoint
// and token introspection: the subject and named values, each a text, a
// boolean or a list of texts, kept in the order they were first set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/clock.h"

namespace kestramar::oidc {

using ClaimValue = std::variant<std::string, bool, std::vector<std::string>>;

class UserInfo {
 public:
  struct Claim {
    std::string Name;
    ClaimValue Value;
  };

  void SetSubject(std::string sub) { subject_ = std::move(sub); }
  const std::string& Subject() const { return subject_; }
  // Sets `name`, replacing an earlier value of it.
  void Set(std::string_view name, ClaimValue value);
  // The value of `name`, or null.
  const ClaimValue* Get(std::string_view name) const;
  const std::vector<Claim>& Claims() const { return claims_; }
  // The last time these claims answer for the access token they were read
  // for (its expiry), when the storage tells; only then is a userinfo
  // answer kept (KeptBodies).
  void SetValidUntil(base::TimePoint t) { valid_until_ = t; }
  std::optional<base::TimePoint> ValidUntil() const { return valid_until_; }

 private:
  std::string subject_;
  std::vector<Claim> claims_;
  std::optional<base::TimePoint> valid_until_;
};

// The answer of the introspection endpoint (RFC 7662). Until a storage
// sets Active, the token is reported inactive and nothing else is told.
struct Introspection {
  bool Active = false;
  UserInfo User;
  std::vector<std::string> Scopes;
  std::string ClientID;
  std::string Subject;
  std::string TokenType;
  std::string Issuer;
  std::optional<std::int64_t> Exp;  // Unix seconds
  std::optional<std::int64_t> Iat;
};

}  // namespace kestramar::oidc
