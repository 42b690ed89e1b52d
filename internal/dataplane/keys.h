#pragma once
// Node keys of the data plane: a node's private WireGuard key in its stored
// text form ("privkey:" and 64 lower-case hex digits), its public node key,
// and the disco key that the engine derives from it.

#include <string>
#include <string_view>

#include "internal/controlproto/keys.h"
#include "platform/base/result.h"

namespace kestramar::dataplane {

struct NewNodeKeyResult {
  std::string privateText;          // "privkey:" + 64 hex digits
  controlproto::NodeKey publicKey;  // its X25519 public key
};

// A fresh random, clamped private node key.
NewNodeKeyResult NewNodeKey();
// The public key of a private node key text; "invalid node private key"
// (naming nothing of the text) when it does not parse or is the zero key.
base::Result<controlproto::NodeKey> NodeKeyOf(std::string_view privateText);
// The public disco key derived from a private node key text: the same
// derivation the engine makes at its start, so that a node can announce
// its disco key before its engine runs.
base::Result<controlproto::DiscoKey> DiscoKeyOf(std::string_view privateText);

}  // namespace kestramar::dataplane
