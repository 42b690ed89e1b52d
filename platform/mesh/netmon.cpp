/*
 * Reads the host's network interfaces and runs the change callbacks of the monitors. A listing
 * goes through the replaceable process-wide lister if one is set and otherwise to the kernel, and
 * a monitor then takes its tunnel interface out. Two mutexes guard the callbacks: mu_ covers the
 * registered entries for short moments, while calls_mu_ is held for a whole round of calls so that
 * ending a registration can wait for it. calls_mu_ is taken before mu_, never while mu_ is held.
 */
#include "platform/mesh/netmon.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/netip/sockaddr.h"

namespace kestramar::mesh {

bool Interface::IsUp() const { return (flags & IFF_UP) != 0; }
bool Interface::IsLoopback() const { return (flags & IFF_LOOPBACK) != 0; }

namespace {

std::mutex& ListerMutex() {
  static std::mutex mu;
  return mu;
}
InterfaceLister& CurrentLister() {
  static InterfaceLister lister;
  return lister;
}

// The number of leading one bits of a netmask.
int MaskBits(const sockaddr* mask, int family) {
  // Without a mask the address counts as a single host.
  if (mask == nullptr) return family == AF_INET ? 32 : 128;
  const auto* bytes = family == AF_INET
                          ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int n = family == AF_INET ? 4 : 16;
  int bits = 0;
  for (int i = 0; i < n; ++i) {
    int ones = std::countl_one(bytes[i]);
    bits += ones;
    if (ones < 8) break;
  }
  return bits;
}

int InterfaceMtu(int sock, const char* name) {
  ifreq req{};
  // One byte less than the field, so the zeroed request keeps its terminator when a name is too
  // long.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (sock < 0 || ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

}  // namespace

void SetInterfaceLister(InterfaceLister lister) {
  std::lock_guard lock(ListerMutex());
  CurrentLister() = std::move(lister);
}

base::Result<InterfaceList> ListInterfaces() {
  InterfaceLister lister;
  {
    std::lock_guard lock(ListerMutex());
    // Copied under the lock but called outside it, so a slow lister blocks nobody and may itself
    // replace the lister.
    lister = CurrentLister();
  }
  if (lister) return lister();
  return ListSystemInterfaces();
}

base::Result<InterfaceList> ListSystemInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return base::Fail(std::string("list interfaces: ") + std::strerror(errno));
  // Serves only the MTU queries; if it cannot be opened the list is still built, with every MTU 0.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::map<std::string, Interface> by_name;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address, so a name can come up repeatedly: the first entry
    // fills in the interface, later ones only add prefixes.
    auto [pos, fresh] = by_name.try_emplace(it->ifa_name);
    Interface& iface = pos->second;
    if (fresh) {
      iface.name = it->ifa_name;
      iface.index = static_cast<int>(if_nametoindex(it->ifa_name));
      iface.flags = it->ifa_flags;
      iface.mtu = InterfaceMtu(sock, it->ifa_name);
    }
    // An interface without an IP address stays in the list, with no prefixes.
    if (it->ifa_addr == nullptr) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, it->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    netip::AddrPort ap = netip::FromSockaddr(ss);
    if (!ap.IsValid()) continue;
    auto prefix = netip::Prefix::Make(ap.addr(), MaskBits(it->ifa_netmask, family));
    if (prefix) iface.prefixes.push_back(*prefix);
  }
  freeifaddrs(head);
  if (sock >= 0) close(sock);
  InterfaceList out;
  out.reserve(by_name.size());
  for (auto& [name, iface] : by_name) out.push_back(std::move(iface));
  std::sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

InterfaceList WithoutInterface(InterfaceList list, const std::string& name) {
  if (name.empty()) return list;
  std::erase_if(list, [&](const Interface& i) { return i.name == name; });
  return list;
}

ChangeRegistration::ChangeRegistration(ChangeRegistration&& o) noexcept : mon_(o.mon_), id_(o.id_) {
  o.mon_ = nullptr;
}

ChangeRegistration& ChangeRegistration::operator=(ChangeRegistration&& o) noexcept {
  if (this != &o) {
    // Ends the registration held so far before taking over the other, which may wait for a running
    // callback.
    Reset();
    mon_ = o.mon_;
    id_ = o.id_;
    o.mon_ = nullptr;
  }
  return *this;
}

void ChangeRegistration::Reset() {
  if (mon_ != nullptr) mon_->Unregister(id_);
  mon_ = nullptr;
}

void NetMon::SetTunnelInterface(std::string name) {
  std::lock_guard lock(mu_);
  tunnel_ = std::move(name);
}

std::string NetMon::TunnelInterface() const {
  std::lock_guard lock(mu_);
  return tunnel_;
}

ChangeRegistration NetMon::RegisterChange(ChangeFunc fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  // Shared, so that a callback that ends its own registration is not destroyed while it runs: the
  // round's copy of the entry keeps it alive.
  entries_.push_back({id, std::make_shared<ChangeFunc>(std::move(fn))});
  return ChangeRegistration(this, id);
}

void NetMon::Unregister(std::uint64_t id) {
  bool from_callback;
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
    from_callback = calling_thread_ == std::this_thread::get_id();
  }
  // Wait for a call already under way, unless this is that call.
  if (!from_callback) std::lock_guard wait(calls_mu_);
}

void NetMon::NotifyChange(const InterfaceList& interfaces) {
  std::lock_guard calls(calls_mu_);
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    calling_thread_ = std::this_thread::get_id();
    entries = entries_;
  }
  for (const Entry& e : entries) {
    {
      // Skip functions unregistered by an earlier one in this round.
      std::lock_guard lock(mu_);
      if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.id == e.id; })) continue;
    }
    (*e.fn)(interfaces);
  }
  // Cleared while calls_mu_ is still held; otherwise a later Unregister on this thread would pass
  // for one inside a callback and skip its wait.
  std::lock_guard lock(mu_);
  calling_thread_ = std::thread::id();
}

base::Result<InterfaceList> StaticNetMon::Interfaces() {
  KM_ASSIGN_OR_RETURN(InterfaceList list, ListInterfaces());
  return WithoutInterface(std::move(list), TunnelInterface());
}

}  // namespace kestramar::mesh
