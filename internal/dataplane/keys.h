#pragma once
// Node keys of the data plane: a node's private WireGuard key in its stored
// text form ("privkey:" and 64 lower-case hex digits), its public node key,
// and the disco key that the engine derives from it.
//
// Parse failures never show the text, which is a secret: they read
// `missing prefix "privkey:"` or `want 32 hex-encoded bytes`.

#include <string>
#include <string_view>

#include "internal/controlproto/keys.h"
#include "platform/base/result.h"

namespace kestramar::dataplane {

struct NewNodeKeyResult {
  std::string privateText;          // "privkey:" + 64 hex digits
  controlproto::NodeKey publicKey;  // its X25519 public key
};

// 32 private key bytes, wiped when they go.
class NodePrivate {
 public:
  NodePrivate() = default;
  explicit NodePrivate(const controlproto::KeyBytes& b) : bytes_(b) {}
  NodePrivate(const NodePrivate&) = default;
  NodePrivate& operator=(const NodePrivate&) = default;
  ~NodePrivate();
  const controlproto::KeyBytes& bytes() const { return bytes_; }

 private:
  controlproto::KeyBytes bytes_{};
};

// A fresh random, clamped private node key.
NewNodeKeyResult NewNodeKey();
// The private key of a text.
base::Result<NodePrivate> parseNodePrivate(std::string_view privateText);
// The public key of a private node key text.
base::Result<controlproto::NodeKey> NodeKeyOf(std::string_view privateText);
// The public disco key derived from a private node key text: the same
// derivation the engine makes at its start, so that a node can announce
// its disco key before its engine runs.
base::Result<controlproto::DiscoKey> DiscoKeyOf(std::string_view privateText);

// The disco private key of a node private key: HMAC-SHA-256 keyed with the
// node key over a fixed label, clamped. One-way, so the disco key tells
// nothing of the node key.
NodePrivate discoFor(const NodePrivate& node);
// The X25519 public key of a private key.
controlproto::KeyBytes publicOf(const controlproto::KeyBytes& priv);

}  // namespace kestramar::dataplane
