#pragma once
// Fixed tables of the domain: the patterns that names, colours and schemes
// must match, reserved addresses, ranks and well-known ports. Each pattern
// is a hand-written matcher of the regular expression shown beside it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestramar::core {

// ^[a-z0-9][a-z0-9-]{1,39}$
bool MatchesSlug(std::string_view s);
// ^#[0-9a-fA-F]{6}$
bool MatchesColor(std::string_view s);
// ^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)*[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool MatchesDNSName(std::string_view s);
// ^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$
bool MatchesPublicDomain(std::string_view s);
// Container and container network names: ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$
bool MatchesContainerName(std::string_view s);
// SSH user names: ^[a-z_][a-z0-9_.-]{0,31}\$?$
bool MatchesSSHUser(std::string_view s);
// Protocol-handler schemes: ^[a-z][a-z0-9+.-]{0,31}$
bool MatchesHandlerScheme(std::string_view s);
// Schemes that may not be protocol handlers.
inline constexpr std::array<std::string_view, 8> kRefusedHandlerSchemes = {
    "javascript", "vbscript", "data", "file", "blob", "about", "http", "https"};
bool RefusedHandlerScheme(std::string_view scheme);
// Icon names: ^[a-z0-9_]{1,64}$ and ^[a-z0-9-]{1,64}$.
bool MatchesIconName(std::string_view s);
bool MatchesIconSlug(std::string_view s);
inline constexpr std::array<std::string_view, 4> kIconImageTypes = {"image/png", "image/jpeg", "image/webp",
                                                                    "image/svg+xml"};
bool AcceptedIconType(std::string_view media_type);
// `s` with every run of characters outside [a-z0-9-] replaced by `with`.
std::string ReplaceStackNameChars(std::string_view s, std::string_view with);

// Addresses of the mesh's own services, in this order; organisation pools
// must not contain them.
inline constexpr std::array<std::string_view, 2> kReservedServiceAddrs = {"100.100.100.100",
                                                                          "100.100.100.101"};

// Rank of a user's access state: "granted" 4, "blocked" 3, "pending" 2,
// "scheduled" 1, anything else 0.
int AccessStateRank(std::string_view state);

// The well-known port of a protocol-handler scheme, and the scheme of a
// well-known port: ftp 21, ssh 22 (also sftp), telnet 23, smb 445, rdp
// 3389, vnc 5900.
std::optional<std::uint16_t> WellKnownPort(std::string_view scheme);
std::optional<std::string_view> SchemeOfPort(std::uint16_t port);

}  // namespace kestramar::core
