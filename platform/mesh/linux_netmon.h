#pragma once
// The network monitor of a Linux host: rtnetlink events for links, IPv4
// and IPv6 addresses and the main table's default routes start a check,
// debounced on the clock; the check lists the interfaces through the
// process-wide lister (without the tunnel interface), and a list that
// differs from the last one is reported to those registered. Events about
// the tunnel interface start nothing. A check request made while one is
// pending is absorbed by it.
//
// Shape: Start(ctx) / Close() over a task group. Start opens the event
// socket in the calling thread's network namespace; listing happens on the
// executor's threads.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/event_count.h"
#include "platform/mesh/log.h"
#include "platform/mesh/netmon.h"

namespace kestramar::mesh {

struct LinuxNetMonOptions {
  std::chrono::milliseconds debounce{200};
  // What one check takes at most; the rest is ignored with a warning.
  std::size_t max_interfaces = 1024;
  std::size_t max_addresses = 4096;
  LogFunc log;
};

class LinuxNetMon final : public NetMon {
 public:
  LinuxNetMon(boost::asio::any_io_executor ex, const base::Clock& clock, LinuxNetMonOptions options = {});
  ~LinuxNetMon() override;

  base::Status Start(base::Context ctx);
  void Close();

  // The list of the last check; before the first one, a fresh list.
  base::Result<InterfaceList> Interfaces() override;
  void RequestCheck() override;
  bool IsStatic() const override { return false; }

  // Counts for status and tests: checks done, and events that asked for one.
  base::EventCount checks;
  base::EventCount events_taken;
  // Checks armed: a request or event absorbed by a pending check arms none.
  base::EventCount checks_armed;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// `list` cut to `max_interfaces` interfaces and `max_addresses` prefixes in
// all; says in `cut` whether anything was left out.
InterfaceList CapInterfaces(InterfaceList list, std::size_t max_interfaces, std::size_t max_addresses, bool& cut);

}  // namespace kestramar::mesh
