#pragma once
// Tests only: one device out of a device list of the REST API.

#include <boost/json.hpp>
#include <string_view>

namespace kestramar::testutil {

// The device of `list` (the body of GET /org/devices) with the host name,
// or an empty object.
inline boost::json::object DeviceNamed(const boost::json::value& list, std::string_view hostname) {
  if (const auto* items = list.if_array()) {
    for (const auto& d : *items) {
      const auto* o = d.if_object();
      const auto* h = o ? o->if_contains("hostname") : nullptr;
      if (h && h->is_string() && h->get_string() == hostname) return *o;
    }
  }
  return {};
}

}  // namespace kestramar::testutil
