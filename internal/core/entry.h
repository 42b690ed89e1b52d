#pragma once
// Entry sign-in: the one-time codes that the server's hand-off gives a
// browser for an entry domain, and the sessions that an entry proxy redeems
// them for and has checked later. The operations are methods of
// Certificates (certificates.h); this header holds their record and the shared helpers.

#include <string>
#include <string_view>

#include "platform/base/clock.h"

namespace kestramar::core {

// The result of a redemption or a check.
struct EntryLogin {
  std::string OrgID;
  std::string UserID;
  std::string DomainID;
  std::string Token;  // the full session token; only a redemption fills it
  base::TimePoint Expires{};
  // Only a check fills it: the last moment at which a check leaves the
  // session's last-seen time as it is; a later one moves it forward.
  base::TimePoint TouchAfter{};

  friend bool operator==(const EntryLogin&, const EntryLogin&) = default;
};

// Token kinds of entry sign-in.
inline constexpr std::string_view kEntryCodeKind = "ecode";
inline constexpr std::string_view kEntrySessionKind = "entry";

// The row id of an entry code: the 64 lower-case hexadecimal digits of the
// SHA-256 over the token-verifier label (with its zero byte), the code's id,
// "." and its secret. The kind does not enter the hash, so the issuer and
// the redeemer find the same row without knowing its organisation.
std::string entryCodeID(std::string_view kind, std::string_view id, std::string_view secret);

// `name` with one trailing "." removed.
std::string_view withoutFinalDot(std::string_view name);

}  // namespace kestramar::core
