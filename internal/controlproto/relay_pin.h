#pragma once
// The certificate pin a relay node reports for itself: "webpki" (its
// certificate is checked against the system's roots), or the SHA-256 of
// its leaf certificate as 64 lower-case hex digits, which may come as
// "sha256-raw:" and the digits. Nodes are given the digits alone.

#include <optional>
#include <string>
#include <string_view>

namespace kestramar::controlproto {

inline constexpr std::string_view kWebPKIPin = "webpki";

// The pin to keep for a reported one: "" for none, "webpki", or the
// digits; nothing when the text is none of these.
std::optional<std::string> RelayPinOf(std::string_view reported);

}  // namespace kestramar::controlproto
