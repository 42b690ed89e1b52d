// The exit configuration check over a 64 KiB upload of each format: the
// work behind every exit configuration a server or gateway accepts.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/extexit/config.h"

namespace {

// A WireGuard client file padded with comment lines to just under 64 KiB.
std::string WireGuardFile() {
  std::string text =
      "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.64.0.2/32, fd00::2/128\n"
      "DNS = 10.64.0.1, 10.64.0.2\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
      "Endpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n";
  while (text.size() + 64 <= kestramar::extexit::kMaxConfigBytes) text += "# " + std::string(61, 'c') + "\n";
  return text;
}

// An OpenVPN client file with directives and a large inline block.
std::string OpenVPNFile() {
  std::string text = "client\nproto udp\nremote vpn.example.net 1194\nnobind\nremote-cert-tls server\n<ca>\n";
  const std::string line(64, 'Q');
  while (text.size() + 400 <= kestramar::extexit::kMaxConfigBytes) {
    text += line + "\n";
    if (text.size() % 7 == 0) text += "verb 3\n";
  }
  text += "</ca>\ncipher AES-256-GCM\n";
  for (int i = 0; i < 20; ++i) text += "route-nopull\n";
  return text;
}

// Only directive lines and key lines: every line is split and looked up.
std::string OpenVPNDirectives() {
  std::string text = "client\nremote vpn.example.net 1194\n";
  while (text.size() + 64 <= kestramar::extexit::kMaxConfigBytes) text += "--Remote-Cert-TLS server\n";
  return text;
}
std::string WireGuardPrefixes() {
  std::string text = WireGuardFile().substr(0, 400);
  text = text.substr(0, text.find("# "));
  while (text.size() + 64 <= kestramar::extexit::kMaxConfigBytes) text += "AllowedIPs = 10.1.2.0/24, fd00::/64\n";
  return text;
}

void Run(benchmark::State& state, const char* type, const std::string& text) {
  for (auto _ : state) {
    auto st = kestramar::extexit::Check(type, text);
    if (!st) std::abort();
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_CheckWireGuard64KiB(benchmark::State& state) { Run(state, "wireguard", WireGuardFile()); }
void BM_CheckOpenVPN64KiB(benchmark::State& state) { Run(state, "openvpn", OpenVPNFile()); }

void BM_CheckOpenVPNDirectives64KiB(benchmark::State& state) { Run(state, "openvpn", OpenVPNDirectives()); }
void BM_CheckWireGuardPrefixes64KiB(benchmark::State& state) { Run(state, "wireguard", WireGuardPrefixes()); }

BENCHMARK(BM_CheckWireGuard64KiB);
BENCHMARK(BM_CheckWireGuardPrefixes64KiB);
BENCHMARK(BM_CheckOpenVPNDirectives64KiB);
BENCHMARK(BM_CheckOpenVPN64KiB);

}  // namespace

BENCHMARK_MAIN();
