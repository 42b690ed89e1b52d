#pragma once
// Exit client files made by the real tools, for tests: a WireGuard client
// file with keys from `wg`, and an OpenVPN client file whose CA, client
// certificate and key come from easy-rsa and whose tls-crypt key comes from
// `openvpn`. Each is nothing when its tools are not installed.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace kestramar::extexit::testing {

// The output of a shell command, or nothing when it fails.
inline std::optional<std::string> ShellOutput(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  if (pclose(p.release()) != 0) return std::nullopt;
  return out;
}

inline std::optional<std::string> WireGuardClientFile() {
  auto priv = ShellOutput("wg genkey 2>/dev/null");
  if (!priv) return std::nullopt;
  auto pub = ShellOutput("echo '" + *priv + "' | wg pubkey");
  if (!pub) return std::nullopt;
  return "[Interface]\nPrivateKey = " + *priv + "Address = 10.2.0.2/32\nDNS = 10.2.0.1\n\n" +
         "[Peer]\nPublicKey = " + *pub + "AllowedIPs = 0.0.0.0/0, ::/0\n" +
         "Endpoint = 198.51.100.7:51820\nPersistentKeepalive = 25\n";
}

// A client file of the usual shape (the issued certificate keeps its text
// dump before the PEM, as easy-rsa writes it).
inline std::optional<std::string> OpenVPNClientFile() {
  auto pem = ShellOutput(
      "d=$(mktemp -d) && cd $d && make-cadir ers >/dev/null && cd ers && "
      "export EASYRSA_BATCH=1 EASYRSA_ALGO=ec EASYRSA_CURVE=prime256v1 && "
      "./easyrsa init-pki >/dev/null 2>&1 && ./easyrsa build-ca nopass >/dev/null 2>&1 && "
      "./easyrsa build-client-full client1 nopass >/dev/null 2>&1 && openvpn --genkey tls-crypt tc.key && "
      "echo '<ca>' && cat pki/ca.crt && echo '</ca>' && echo '<cert>' && cat pki/issued/client1.crt && "
      "echo '</cert>' && echo '<key>' && cat pki/private/client1.key && echo '</key>' && "
      "echo '<tls-crypt>' && cat tc.key && echo '</tls-crypt>'; r=$?; rm -rf $d; exit $r");
  if (!pem) return std::nullopt;
  return "client\nproto udp\nremote 198.51.100.7 1194\nresolv-retry infinite\nnobind\n"
         "remote-cert-tls server\ncipher AES-256-GCM\nverb 3\n" + *pem;
}

}  // namespace kestramar::extexit::testing
