#pragma once
// Token texts and the verifiers under which their secrets are stored.
//
//   kmr_<kind>_<id: 32 hex digits>_<secret: 52 base32 characters>
//
// A token's row is keyed by its id; only HashSecret(secret) is stored.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::secrets {

inline constexpr std::string_view kTokenPrefix = "kmr_";

struct Token {
  std::string kind;
  std::string id;      // canonical 36-character UUID text
  std::string secret;  // base32, lower case

  // The text handed out: prefix, kind, id without hyphens, secret.
  std::string Text() const;
};

// A token of `kind` with a new id from NewID and a new secret.
Token NewToken(std::string_view kind);
// A token of `kind` with the given id (not checked) and a new secret.
Token NewTokenWithID(std::string_view kind, std::string_view id);

// Parses a presented token of the expected kind; "malformed token" otherwise.
base::Result<Token> ParseToken(std::string_view text, std::string_view expected_kind);

struct TokenKind {
  std::string kind;
  bool complete = false;  // the text has the token shape up to the kind
};
// The kind a text claims, without parsing the rest.
TokenKind KindOf(std::string_view text);

// The 32-byte verifier of a token secret.
std::string HashSecret(std::string_view secret);
// Whether `secret` matches the stored verifier, compared in constant time.
bool VerifySecret(std::string_view secret, std::string_view stored_verifier);

}  // namespace kestramar::secrets
