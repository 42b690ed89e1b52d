#pragma once
// The operating system's side of DNS: what the host's resolver
// configuration is set to while the mesh serves its names, and the
// interface of the component that writes it.

#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::mesh {

struct OsDnsConfig {
  std::vector<std::string> hosts;  // "address name..." entries
  std::vector<netip::Addr> nameservers;
  std::vector<std::string> search_domains;
  std::vector<std::string> match_domains;  // names sent to the nameservers, with split DNS
  std::vector<std::string> options;
  bool Empty() const {
    return hosts.empty() && nameservers.empty() && search_domains.empty() && match_domains.empty() && options.empty();
  }
  friend bool operator==(const OsDnsConfig&, const OsDnsConfig&) = default;
};

class OsDns {
 public:
  virtual ~OsDns() = default;
  // Applies `config`; an empty one gives the host its own configuration back.
  virtual base::Status SetDNS(const OsDnsConfig& config) = 0;
  // The host's own configuration, as it is without ours.
  virtual base::Result<OsDnsConfig> BaseConfig() = 0;
  // Whether only the match domains can be sent to our nameservers.
  virtual bool SupportsSplitDNS() const = 0;
  virtual void Close() = 0;
};

// For nodes that leave the host's DNS alone.
class NoopOsDns final : public OsDns {
 public:
  base::Status SetDNS(const OsDnsConfig&) override { return base::Ok(); }
  base::Result<OsDnsConfig> BaseConfig() override { return base::Fail("no OS DNS configurator"); }
  bool SupportsSplitDNS() const override { return false; }
  void Close() override {}
};

}  // namespace kestramar::mesh
