#pragma once
// One pass of an instance gateway's map stream.

#include <optional>

#include "internal/controlproto/proto.h"
#include "platform/base/context.h"

namespace kestramar::sqlcgen {
struct SharedGateway;
}

namespace kestramar::control {

class ControlServer;

// The gateway's map, re-read from the store; nothing (the stream ends) when
// the gateway is gone, not active, enrolled by another machine since
// `opened` was read, or its stacks or WireGuard devices cannot be read.
std::optional<controlproto::Netmap> buildGatewayMap(ControlServer& s, const base::Context& c,
                                                    const sqlcgen::SharedGateway& opened,
                                                    const controlproto::NodeKey& node);

}  // namespace kestramar::control
