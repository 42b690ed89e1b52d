#pragma once
// Small exit configurations that pass the exit configuration check, for the
// tests of VPN exits and external exits.

namespace kestramar::core::testing {

inline constexpr const char* kExitWireGuardConfig =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.64.0.2/32\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = vpn.example.net:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";
inline constexpr const char* kExitOpenVPNConfig = "client\nremote vpn.example.net 1194\n";

}  // namespace kestramar::core::testing
