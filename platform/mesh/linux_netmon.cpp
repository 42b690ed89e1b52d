/*
 * Kernel events become change reports in stages: ReadEvents drains the netlink socket, Relevant
 * picks the messages that matter, and ScheduleLocked arms a debounce timer whose callback spawns
 * CheckTask. Check lists the interfaces, caps the list, drops the tunnel and compares the rest
 * with the last list before it notifies. One mutex guards what the event reader, the checks and
 * outside callers share; it is not held while listing or notifying. Start works once, and Close is
 * final.
 */
#include "platform/mesh/linux_netmon.h"

#include <linux/rtnetlink.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "fmt/format.h"
#include "platform/base/task_group.h"
#include "platform/netlink/socket.h"
#include "platform/netlink/types.h"

namespace kestramar::mesh {

namespace asio = boost::asio;

// The prefix limit is a budget spent in list order: three interfaces of 3 prefixes each, with
// limits 2 and 4, become two, the first with 3 prefixes and the second with 1. An interface
// reached after the budget is spent stays in the list without prefixes.
InterfaceList CapInterfaces(InterfaceList list, std::size_t max_interfaces, std::size_t max_addresses, bool& cut) {
  cut = false;
  if (list.size() > max_interfaces) {
    list.resize(max_interfaces);
    cut = true;
  }
  std::size_t left = max_addresses;
  for (Interface& i : list) {
    if (i.prefixes.size() > left) {
      i.prefixes.resize(left);
      cut = true;
    }
    // Cannot wrap below zero: the resize above has brought the size down to at most `left`.
    left -= i.prefixes.size();
  }
  return list;
}

struct LinuxNetMon::Impl {
  LinuxNetMon* owner;
  asio::any_io_executor ex;
  const base::Clock& clock;
  LinuxNetMonOptions opt;

  std::mutex mu;
  std::unique_ptr<base::TaskGroup> group;
  std::optional<netlink::Socket> sock;
  std::unique_ptr<asio::posix::stream_descriptor> sd;
  base::Timer debounce;
  bool pending = false;
  bool closed = false;
  std::optional<InterfaceList> last;       // without the tunnel
  // Address and route events are matched by index alone, so this map is what recognises the tunnel
  // in them.
  std::map<int, std::string> names;        // index → name, of every interface seen
  bool warned_cut = false;

  Impl(LinuxNetMon* o, asio::any_io_executor e, const base::Clock& c, LinuxNetMonOptions op)
      : owner(o), ex(std::move(e)), clock(c), opt(std::move(op)) {}

  void Log(const std::string& line) const {
    if (opt.log) opt.log(line);
  }

  // Under mu: arms the one pending check.
  void ScheduleLocked() {
    // Without a group, before Start or after Close, a request is dropped and not kept for later.
    if (pending || closed || !group) return;
    pending = true;
    owner->checks_armed.Add();
    debounce = clock.After(opt.debounce, [this] {
      std::lock_guard lock(mu);
      // Close may have run between the timer's firing and this lock, so the state is looked at
      // again.
      if (closed || !group) return;
      IgnoreFailure(group->Spawn("netmon check", CheckTask()), "refused only while closing");
    });
  }

  base::Task<void> CheckTask() {
    Check();
    co_return;
  }

  void Check() {
    {
      std::lock_guard lock(mu);
      // Cleared before listing, so that an event arriving during the listing arms another check.
      // Cleared afterwards, that event would be absorbed by a check that may have read the list
      // too early to see it.
      pending = false;
    }
    auto listed = ListInterfaces();
    owner->checks.Add();
    if (!listed) {
      Log("netmon: list interfaces: " + listed.error().message());
      return;
    }
    bool cut = false;
    InterfaceList all = CapInterfaces(std::move(*listed), opt.max_interfaces, opt.max_addresses, cut);
    InterfaceList now = WithoutInterface(all, owner->TunnelInterface());
    bool changed;
    {
      std::lock_guard lock(mu);
      if (cut && !warned_cut) {
        Log(fmt::format("netmon: more than {} interfaces or {} addresses: the rest is ignored", opt.max_interfaces,
                        opt.max_addresses));
      }
      // One warning for each run of cut lists: a list that fits makes the next cut one warn again.
      warned_cut = cut;
      // Taken from `all` because `now` no longer holds the tunnel, whose index Relevant needs.
      for (const Interface& i : all) names[i.index] = i.name;
      changed = !last || *last != now;
      bool first = !last;
      last = now;
      if (first) changed = false;  // the first look sets the starting point
    }
    // Outside the lock: a callback may call Interfaces(), which takes it, as the router's does.
    if (changed) owner->NotifyChange(now);
  }

  // Whether an event should start a check.
  bool Relevant(const netlink::Message& m) {
    // The caller must not hold mu, which is_tunnel and the link case take themselves.
    std::string tunnel = owner->TunnelInterface();
    auto is_tunnel = [&](int index) {
      if (tunnel.empty()) return false;
      std::lock_guard lock(mu);
      auto it = names.find(index);
      return it != names.end() && it->second == tunnel;
    };
    switch (m.type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        auto l = netlink::ParseLink(m);
        if (!l) return false;
        if (!l->name.empty()) {
          std::lock_guard lock(mu);
          names[l->index] = l->name;
        }
        return !(l->name == tunnel && !tunnel.empty()) && !is_tunnel(l->index);
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        auto a = netlink::ParseAddress(m);
        return a && !is_tunnel(a->index);
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        auto r = netlink::ParseRoute(m);
        return r && r->table == RT_TABLE_MAIN && r->dst.bits() == 0 && !is_tunnel(r->oif);
      }
      default: return false;
    }
  }

  base::Task<void> ReadEvents() {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    std::vector<std::uint8_t> buffer;
    for (;;) {
      auto [ec] = co_await sd->async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
      if (ec) co_return;
      // Reads until the socket has nothing left, then goes back to waiting.
      for (;;) {
        auto n = sock->ReadEvents(buffer);
        if (!n) {
          // Events were lost (the kernel's queue overflowed): look anyway.
          Log("netmon: " + n.error().message());
          std::lock_guard lock(mu);
          ScheduleLocked();
          break;
        }
        if (*n == 0) break;
        auto messages = netlink::SplitMessages(buffer);
        if (!messages) {
          Log("netmon: " + messages.error().message());
          continue;
        }
        for (const netlink::Message& m : *messages) {
          if (!Relevant(m)) continue;
          owner->events_taken.Add();
          std::lock_guard lock(mu);
          ScheduleLocked();
        }
      }
    }
  }
};

LinuxNetMon::LinuxNetMon(asio::any_io_executor ex, const base::Clock& clock, LinuxNetMonOptions options)
    : impl_(std::make_shared<Impl>(this, std::move(ex), clock, std::move(options))) {}

LinuxNetMon::~LinuxNetMon() { Close(); }

base::Status LinuxNetMon::Start(base::Context ctx) {
  std::lock_guard lock(impl_->mu);
  if (impl_->group || impl_->closed) return base::Fail("netmon: already started");
  auto sock = netlink::Socket::Open({RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                                     RTNLGRP_IPV6_ROUTE});
  if (!sock) return base::Wrap(sock, "netmon");
  impl_->sock = std::move(*sock);
  impl_->group = std::make_unique<base::TaskGroup>(impl_->ex, base::Logger(), std::move(ctx));
  impl_->sd = std::make_unique<asio::posix::stream_descriptor>(impl_->group->executor(), impl_->sock->fd());
  // The socket joined its groups when it was opened, before the first listing, so a change during
  // that listing still arrives as an event.
  KM_TRY(impl_->group->Spawn("netmon events", impl_->ReadEvents()));
  // The first look, at once: it sets the list later checks compare with.
  KM_TRY(impl_->group->Spawn("netmon check", impl_->CheckTask()));
  return base::Ok();
}

void LinuxNetMon::Close() {
  std::unique_ptr<base::TaskGroup> group;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    // Taken out so that the group is closed without the lock, which its tasks need in order to
    // finish.
    group = std::move(impl_->group);
  }
  // The timer's callback takes the lock: cancel it outside.
  impl_->debounce.Cancel();
  if (group) group->Close();
  if (impl_->sd) impl_->sd->release();  // the socket closes its own descriptor
  impl_->sd.reset();
  // ReadEvents uses the descriptor and the socket without the lock, so both go only after the
  // group is closed.
  impl_->sock.reset();
}

base::Result<InterfaceList> LinuxNetMon::Interfaces() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->last) return *impl_->last;
  }
  // This list is not stored in `last`: the first check still sets the starting point.
  KM_ASSIGN_OR_RETURN(InterfaceList list, ListInterfaces());
  bool cut = false;
  return WithoutInterface(CapInterfaces(std::move(list), impl_->opt.max_interfaces, impl_->opt.max_addresses, cut),
                          TunnelInterface());
}

void LinuxNetMon::RequestCheck() {
  std::lock_guard lock(impl_->mu);
  impl_->ScheduleLocked();
}

}  // namespace kestramar::mesh
