#pragma once
// The discovery keys of this node and its peers: seals messages to a peer
// and opens the ones that arrive, checking who sent them. Pair keys are
// derived once per peer, when the peer first appears.
//
// Not thread-safe: the traversal socket calls it under its lock.

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mesh/disco.h"
#include "platform/mesh/metrics.h"
#include "platform/mesh/node_record.h"

namespace kestramar::mesh {

class Discovery {
 public:
  Discovery(const Key& disco_private, Metrics& metrics);

  const Key& DiscoPublic() const { return public_; }
  const disco::KeyId& OwnKeyId() const { return own_id_; }
  void SetSelfNodeKey(const Key& node_key) { self_node_key_ = node_key; }
  const Key& SelfNodeKey() const { return self_node_key_; }

  // The peers that have a discovery key; a pair key is kept while the
  // peer's discovery key stays the same.
  void SetPeers(std::span<const NodeRecord> peers);
  // The same by change: records new or changed, and node keys gone.
  void UpdatePeers(std::span<const NodeRecord* const> changed, std::span<const Key> removed);
  bool HasPeer(const Key& node_key) const { return peers_.contains(node_key); }
  std::size_t PeerCount() const { return peers_.size(); }

  // Seals `plaintext` for the peer under a fresh nonce; false for a peer
  // without a discovery key.
  bool Seal(const Key& node_key, std::span<const std::uint8_t> plaintext, std::string& out) const;

  struct Inbound {
    Key peer{};  // the sender's node key
    disco::Message message;
  };
  // Opens a datagram and checks it; every refusal is counted. A Reach's
  // unusable or surplus endpoints are counted here too.
  std::optional<Inbound> Open(std::span<const std::uint8_t> datagram);

 private:
  struct Peer {
    Key disco_key{};
    disco::PairKey pair;
    disco::KeyId id{};
  };
  void Forget(const Key& node_key);

  Key private_{};
  Key public_{};
  disco::KeyId own_id_{};
  Key self_node_key_{};
  Metrics& metrics_;
  std::unordered_map<Key, Peer, KeyHash> peers_;  // by node key
  // Key id -> node keys: two discovery keys may share an id.
  std::unordered_map<std::uint64_t, std::vector<Key>> by_id_;
  std::array<std::uint8_t, disco::kMaxPlaintext> plain_{};
};

}  // namespace kestramar::mesh
