#pragma once
// One connection to a relay region, as the traversal socket uses it: send
// to a node key, datagrams and absences back. The default connector runs a
// relay::Client to the region's nodes; tests connect to an in-memory hub.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/http/dial.h"
#include "platform/mesh/log.h"
#include "platform/mesh/node_record.h"

namespace kestramar::mesh {

class RelayLink {
 public:
  virtual ~RelayLink() = default;
  // Never blocks; queues while connecting.
  virtual void Send(const Key& destination, std::string_view datagram) = 0;
  virtual bool Up() const = 0;
  // Blocks until the connection has ended: call it from outside the
  // executor's threads' work or from a thread of its own.
  virtual void Close() = 0;
};

struct RelayLinkEvents {
  std::function<void(const Key& source, std::string_view datagram)> on_datagram;
  std::function<void(const Key& key)> on_absent;
  std::function<void(bool up)> on_state;
};

using RelayConnector = std::function<base::Result<std::unique_ptr<RelayLink>>(
    const RelayRegion& region, const Key& node_private, RelayLinkEvents events)>;

// Connects through relay::Client to the region's nodes that have an
// address, in order: the next is tried when one could not be reached at
// all. Dials through `dial` (plain TCP when empty).
RelayConnector ClientRelayConnector(boost::asio::any_io_executor executor, const base::Clock& clock,
                                    http::DialFunc dial, std::string app, LogFunc log);

}  // namespace kestramar::mesh
