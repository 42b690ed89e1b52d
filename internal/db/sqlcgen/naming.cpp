#include "internal/db/sqlcgen/naming.h"

#include <array>
#include <utility>

namespace kestramar::sqlcgen {

namespace {

// Whole names whose field spelling keeps an abbreviation in capitals.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kExceptions{{
    {"acme_delegated", "ACMEDelegated"},
    {"acme_email", "ACMEEmail"},
    {"acme_label", "ACMELabel"},
    {"cert_pem", "CertPEM"},
    {"wildcard_cert_pem", "WildcardCertPEM"},
    {"cidr", "CIDR"},
    {"lan_cidr", "LANCIDR"},
    {"virtual_cidr", "VirtualCIDR"},
    {"dns_upstreams", "DNSUpstreams"},
    {"fqdn", "FQDN"},
    {"install_root_ca", "InstallRootCA"},
    {"ip", "IP"},
    {"ipv4", "IPv4"},
    {"ipv6", "IPv6"},
    {"ipv4_range", "IPv4Range"},
    {"ipv6_range", "IPv6Range"},
    {"device_ipv4", "DeviceIPv4"},
    {"host_device_ipv4", "HostDeviceIPv4"},
    {"lan_address", "LANAddress"},
    {"last_interactive_amr", "LastInteractiveAMR"},
    {"node_key_ttl_s", "NodeKeyTTLS"},
    {"session_ttl_s", "SessionTTLS"},
    {"os", "OS"},
    {"os_version", "OSVersion"},
    {"os_requirements", "OSRequirements"},
    {"shared_relay_map", "SharedRelayMap"},
    {"shared_vpn_exit_id", "SharedVPNExitID"},
    {"stun_port", "STUNPort"},
    {"totp_enabled_at", "TOTPEnabledAt"},
    {"totp_secret_enc", "TOTPSecretEnc"},
    {"txt_token", "TXTToken"},
    {"url", "URL"},
    {"webauthn_user_id", "WebAuthnUserID"},
    {"wireguard_enabled", "WireGuardEnabled"},
    {"wireguard_max_devices", "WireGuardMaxDevices"},
    {"wireguard_port", "WireGuardPort"},
}};

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string FieldName(std::string_view column) {
  for (const auto& [name, field] : kExceptions) {
    if (name == column) return std::string(field);
  }
  std::string out;
  std::size_t start = 0;
  while (start <= column.size()) {
    std::size_t end = column.find('_', start);
    if (end == std::string_view::npos) end = column.size();
    std::string_view word = column.substr(start, end - start);
    if (word == "id") {
      out += "ID";
    } else if (!word.empty()) {
      out += Upper(word[0]);
      out.append(word.substr(1));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace kestramar::sqlcgen
