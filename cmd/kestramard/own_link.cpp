/*
 * Decides by message type whether an event concerns the node's own interface. Link messages are
 * matched by name first and by index when they carry none; addresses and routes have only an index
 * to go by. That index is looked up afresh and remembered, so later events still match once the
 * name no longer resolves.
 */
#include "cmd/kestramard/own_link.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace kestramar::cmd {
namespace {

// The fixed header of a message, when the payload holds one.
template <class Header>
bool ReadHeader(const netlink::Message& m, Header* h) {
  if (m.payload.size() < sizeof(Header)) return false;
  std::memcpy(h, m.payload.data(), sizeof(Header));
  return true;
}

std::string_view AttrString(const netlink::Attribute& a) {
  std::string_view s(reinterpret_cast<const char*>(a.data.data()), a.data.size());
  if (auto nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  return s;
}

}  // namespace

OwnLink::OwnLink(std::string name, IndexOf index_of) : name_(std::move(name)), index_of_(index_of) {}

std::uint32_t OwnLink::index() {
  // A lookup that gives 0 keeps the old index, for events that arrive after the link is gone.
  if (const std::uint32_t now = index_of_(name_.c_str()); now != 0) index_ = now;
  return index_;
}

bool OwnLink::IsOwn(const netlink::Message& m) {
  switch (m.type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      ifinfomsg h{};
      if (!ReadHeader(m, &h)) return false;
      // ReadHeader has checked the size, and the header's 16 bytes are already aligned, so the
      // offset stays within the payload.
      auto attrs = netlink::SplitAttributes(m.payload.subspan(NLMSG_ALIGN(sizeof h)));
      if (!attrs) return false;
      for (const auto& a : *attrs) {
        if (a.type != IFLA_IFNAME) continue;
        // A name that differs settles it, even if the index is the remembered one.
        if (AttrString(a) != name_) return false;
        index_ = static_cast<std::uint32_t>(h.ifi_index);
        return true;
      }
      return h.ifi_index > 0 && static_cast<std::uint32_t>(h.ifi_index) == index();
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      ifaddrmsg h{};
      if (!ReadHeader(m, &h)) return false;
      // index() is 0 until the interface has been seen, so an index of 0 must not match.
      return h.ifa_index != 0 && h.ifa_index == index();
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      rtmsg h{};
      if (!ReadHeader(m, &h)) return false;
      auto attrs = netlink::SplitAttributes(m.payload.subspan(NLMSG_ALIGN(sizeof h)));
      if (!attrs) return false;
      for (const auto& a : *attrs) {
        if (a.type != RTA_OIF || a.data.size() < sizeof(std::uint32_t)) continue;
        std::uint32_t oif = 0;
        std::memcpy(&oif, a.data.data(), sizeof oif);
        return oif != 0 && oif == index();
      }
      // Without a usable RTA_OIF the route counts as the host's.
      return false;
    }
    default:
      return false;
  }
}

}  // namespace kestramar::cmd
