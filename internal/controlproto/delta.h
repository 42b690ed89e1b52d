#pragma once
// Map deltas: the difference between two maps of one node as one
// MapResponse, and the map a node rebuilds from a received message.
//
// Both operations are pure; their results may share nothing with their
// inputs, but callers must still treat every map handed to them as read-only.

#include <optional>

#include "internal/controlproto/proto.h"

namespace kestramar::controlproto {

// The message that turns `prev` (may be null) into `next`: a full map when
// there is no previous map or the organisation differs, otherwise a delta of
// the changed sections and peers; nothing when the maps are equal. Never
// sets seq, keepAlive or exitNames.
std::optional<MapResponse> Diff(const Netmap* prev, const Netmap& next);

// The map after applying `msg` to `prev` (may be null): a copy of msg.full
// when set; nothing for a delta without a previous map.
std::optional<Netmap> Apply(const Netmap* prev, const MapResponse& msg);

}  // namespace kestramar::controlproto
