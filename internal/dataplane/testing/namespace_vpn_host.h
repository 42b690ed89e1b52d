#pragma once
// Tests and benchmarks only: a VPN host of the calling process's network
// namespace. Establish builds a real TUN interface as a host application
// would (the configuration's MTU, addresses and routes, link up) and hands
// its descriptor over; Interfaces lists the namespace's links.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dataplane/engine.h"
#include "platform/mesh/netmon.h"

namespace kestramar::dataplane::testing {

struct NamespaceHost final : VPNHost {
  static int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

  std::mutex mu;
  std::vector<VPNConfig> calls;
  std::vector<std::string> names;

  base::Result<int> Establish(const VPNConfig& c) override {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return base::Fail(std::string("open tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "vpn%d");
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      ::close(fd);
      return base::Fail(std::string("TUNSETIFF: ") + std::strerror(errno));
    }
    const std::string name = ifr.ifr_name;
    int rc = Shell("ip link set " + name + " mtu " + std::to_string(c.MTU) + " up");
    for (const auto& a : c.Addresses) rc |= Shell("ip addr add " + a.ToString() + " dev " + name);
    for (const auto& r : c.Routes) rc |= Shell("ip route replace " + r.ToString() + " dev " + name);
    if (rc != 0) {
      ::close(fd);
      return base::Fail("configuring " + name + " failed");
    }
    std::lock_guard lock(mu);
    calls.push_back(c);
    names.push_back(name);
    return fd;
  }
  base::Result<std::vector<HostInterface>> Interfaces() override {
    auto list = mesh::ListSystemInterfaces();
    if (!list) return base::Fail(list.error());
    std::vector<HostInterface> out;
    for (const auto& i : *list)
      out.push_back(HostInterface{i.name, i.index, i.mtu, i.IsUp(), i.IsLoopback(), false, i.prefixes});
    return out;
  }
  std::vector<netip::Addr> Nameservers() override { return {}; }
  base::Status Protect(int) override { return base::Ok(); }
};

}  // namespace kestramar::dataplane::testing
