#pragma once
// The host's network interfaces and the monitor that reports when they
// change. One process-wide lister says what the interfaces are (by default
// the system's list; an embedding host may replace it); monitors read
// through it, leave the mesh's own tunnel interface out, and tell those
// registered when the list really changed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::mesh {

struct Interface {
  std::string name;
  int index = 0;
  int mtu = 0;
  unsigned flags = 0;                   // the kernel's IFF_* flags
  std::vector<netip::Prefix> prefixes;  // addresses with their prefix length

  bool IsUp() const;
  bool IsLoopback() const;
  friend bool operator==(const Interface&, const Interface&) = default;
};
using InterfaceList = std::vector<Interface>;
using InterfaceLister = std::function<base::Result<InterfaceList>()>;

// Replaces the process-wide lister; an empty function puts the system's
// back. Any thread.
void SetInterfaceLister(InterfaceLister lister);
// The interfaces through the current lister.
base::Result<InterfaceList> ListInterfaces();
// The system's own list (getifaddrs), ordered by interface index.
base::Result<InterfaceList> ListSystemInterfaces();
// `list` without the interface named `name` (none left out when empty).
InterfaceList WithoutInterface(InterfaceList list, const std::string& name);

// Prepares a socket of the mesh's own traffic before it is bound or
// connected: for example marks it so that it bypasses the tunnel.
// `destination` is the peer when the socket has one. Empty: nothing to do.
using SocketPrep = std::function<base::Status(int fd, const std::optional<netip::AddrPort>& destination)>;

class NetMon;

// Keeps a change callback registered; destroying or resetting it stops the
// calls, and waits for one in progress unless called from inside it.
class ChangeRegistration {
 public:
  ChangeRegistration() = default;
  ChangeRegistration(ChangeRegistration&& o) noexcept;
  ChangeRegistration& operator=(ChangeRegistration&& o) noexcept;
  ~ChangeRegistration() { Reset(); }
  void Reset();

 private:
  friend class NetMon;
  ChangeRegistration(NetMon* mon, std::uint64_t id) : mon_(mon), id_(id) {}
  NetMon* mon_ = nullptr;
  std::uint64_t id_ = 0;
};

class NetMon {
 public:
  // Called with the new list (without the tunnel interface) after a change.
  using ChangeFunc = std::function<void(const InterfaceList& interfaces)>;

  virtual ~NetMon() = default;

  // The current interfaces, without the tunnel interface.
  virtual base::Result<InterfaceList> Interfaces() = 0;
  // Asks for a look at the interfaces soon, without waiting; a request
  // already pending absorbs this one. Any thread.
  virtual void RequestCheck() = 0;
  // True for monitors that never report a change.
  virtual bool IsStatic() const = 0;
  // The mesh's own interface, left out of every list and every change.
  virtual void SetTunnelInterface(std::string name);
  std::string TunnelInterface() const;

  // Registrations must end before the monitor is destroyed.
  [[nodiscard]] ChangeRegistration RegisterChange(ChangeFunc fn);

 protected:
  // Calls every registered function with `interfaces`, one after another.
  void NotifyChange(const InterfaceList& interfaces);

 private:
  friend class ChangeRegistration;
  void Unregister(std::uint64_t id);

  struct Entry {
    std::uint64_t id;
    std::shared_ptr<ChangeFunc> fn;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::string tunnel_;
  // Held while callbacks run, so that unregistering can wait for them.
  std::mutex calls_mu_;
  std::thread::id calling_thread_;
};

// Lists through the process-wide lister when asked; no socket, no change
// reports (the userspace and pipe engines).
class StaticNetMon final : public NetMon {
 public:
  base::Result<InterfaceList> Interfaces() override;
  void RequestCheck() override {}
  bool IsStatic() const override { return true; }
};

}  // namespace kestramar::mesh
