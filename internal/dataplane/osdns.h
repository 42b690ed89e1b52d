#pragma once
// The host's nameservers, and the wrapper around the OS DNS configurator
// that remembers them while the engine's configuration has replaced them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mesh/os_dns.h"
#include "platform/netip/netip.h"

namespace kestramar::dataplane {

// `addrs` in order without the mesh's DNS service addresses
// (100.100.100.100, fd7a:115c:a1e0::53) and the local stub addresses
// 127.0.0.53 and 127.0.0.54: none of them is the host's own resolver.
std::vector<netip::Addr> usableNameservers(std::vector<netip::Addr> addrs);

// The usable "nameserver" addresses of a resolver file. Lines are read up
// to 64 KiB; reading stops at a longer one, keeping what came before. A
// zone ("fe80::1%eth0") is dropped with its "%": addresses carry none.
std::vector<netip::Addr> resolvConfNameservers(std::string_view content);

class osDNS final : public mesh::OsDns {
 public:
  // Wraps `os`; the host's nameservers from its base configuration, else
  // from the resolver file at `resolvConf`.
  static std::shared_ptr<osDNS> newOSDNS(std::shared_ptr<mesh::OsDns> os, const std::string& resolvConf);

  // Applies `config` unless it equals the last one applied; before a first
  // apply, or one after an empty configuration, the host's nameservers are
  // read afresh. A failure forgets the last configuration.
  base::Status SetDNS(const mesh::OsDnsConfig& config) override;
  base::Result<mesh::OsDnsConfig> BaseConfig() override { return os_->BaseConfig(); }
  bool SupportsSplitDNS() const override { return os_->SupportsSplitDNS(); }
  void Close() override { os_->Close(); }

  // The host's nameservers: a fresh look when the configurator has one,
  // else the last seen.
  std::vector<netip::Addr> nameservers();
  std::vector<netip::Addr> liveBase();

  explicit osDNS(std::shared_ptr<mesh::OsDns> os) : os_(std::move(os)) {}

 private:
  std::shared_ptr<mesh::OsDns> os_;
  std::mutex mu_;
  std::optional<mesh::OsDnsConfig> last_;
  std::vector<netip::Addr> base_;
};

}  // namespace kestramar::dataplane
