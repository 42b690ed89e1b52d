#pragma once
// Client configurations of plain WireGuard devices: the key pair and the
// check of a user's own public key, the two computed lists (allowed IPs and
// DNS), the configuration text in the wg-quick syntax, the hash by which a
// device learns that its imported configuration is out of date, file names,
// and the configuration profile of iPhones and iPads. Everything here is a
// pure function of its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/netip/netip.h"

namespace kestramar::core {

// The parameters of one device's client configuration: the only input of
// the renderers and of the issued hash.
struct wgConfParams {
  std::string Platform;    // "iphone", "ipad", "android_tv", "other", "router" or "fritzbox"
  std::string PrivateKey;  // empty except while a server-made key is issued
  std::string ClientPublicKey;
  std::string ListenerPublicKey;
  std::vector<netip::Addr> Addresses;       // mesh IPv4, then IPv6
  std::optional<netip::Prefix> LANAddress;  // a router's own LAN address
  std::vector<netip::Prefix> AllowedIPs;
  std::vector<std::string> DNS;
  std::string Endpoint;  // host and port
  std::string CAPEM;     // iPhone and iPad profiles only
  std::string DeviceID;
  std::string DeviceName;
  std::string OrgName;

  friend bool operator==(const wgConfParams&, const wgConfParams&) = default;
};

// A new key pair: 32 random bytes clamped for X25519 and their public key,
// both in standard base64, the private key first. A failing random source
// aborts (base::Abort).
std::pair<std::string, std::string> wgKeyPair();

// A key given by a user: trimmed, standard base64 with padding, exactly 32
// bytes and not all zero. Returns the canonical text, or nothing.
std::optional<std::string> parseWGKey(std::string_view text);

// The prefixes a client routes into the tunnel: the organisation's ranges
// (in the order given, masked; texts that do not parse are passed over),
// the mesh resolver and, for kind "phone", the mesh service addresses; each
// prefix listed once.
std::vector<netip::Prefix> wgAllowedIPs(std::string_view kind, const std::vector<std::string>& ranges);
// The mesh resolver's two addresses, then the zones as search domains.
std::vector<std::string> wgDNS(const std::vector<std::string>& zones);
// The prefixes in canonical text, joined with ", ".
std::string joinPrefixes(const std::vector<netip::Prefix>& prefixes);

// The configuration text: line feeds only, ending with one.
std::string renderWireGuardConf(const wgConfParams& p);
// 64 lower-case hex digits over the platform, the client key, the text
// rendered without private key and, for iPhone and iPad, the CA.
std::string wireGuardIssuedHash(const wgConfParams& p);
// The sanitised device name, cut to 15 characters, plus `ext`.
std::string wgFilename(std::string_view device_name, std::string_view ext);
// The name-based (SHA-1) UUID of one payload of a device's profile, in
// upper case.
std::string profileUUID(std::string_view device_id, std::string_view payload);

// A writer of an XML property list: one element per line.
struct plist {
  std::string b;

  static std::string esc(std::string_view text);
  void key(std::string_view name);
  void str(std::string_view name, std::string_view value);
  void num(std::string_view name, std::int64_t value);
  void data(std::string_view name, std::string_view bytes);
  void open(std::string_view container);   // "<dict>", "<array>"
  void close(std::string_view container);  // "</dict>", "</array>"
};

// The configuration profile of an iPhone or iPad: the VPN payload holding
// `conf`, and the CA payload when `p.CAPEM` starts with a certificate.
std::string renderMobileconfig(std::string_view conf, const wgConfParams& p);

}  // namespace kestramar::core
