/*
 * Keeps a table of peers by node key, each with its pair key derived ahead, and an index from key
 * id to node keys. Sealing goes straight to the table; opening goes from the header's key id
 * through the index to the candidate peers, then decrypts, parses and checks the message. Table
 * and index must change together, because Open looks up each indexed node key with at(), which
 * throws if the peer is gone.
 */
#include "platform/mesh/discovery.h"

#include <cstring>

namespace kestramar::mesh {

namespace {

// Takes the id's bytes in the host's own order, which is enough for a key to by_id_ but would not
// do on the wire.
std::uint64_t IdWord(const disco::KeyId& id) {
  std::uint64_t w;
  std::memcpy(&w, id.data(), sizeof w);
  return w;
}

}  // namespace

Discovery::Discovery(const Key& disco_private, Metrics& metrics)
    : private_(disco_private), public_(disco::PublicOf(disco_private)), own_id_(disco::KeyIdOf(public_)),
      metrics_(metrics) {}

void Discovery::SetPeers(std::span<const NodeRecord> peers) {
  std::unordered_map<Key, Peer, KeyHash> next;
  next.reserve(peers.size());
  for (const auto& rec : peers) {
    if (IsZero(rec.disco_key) || IsZero(rec.node_key)) continue;
    auto old = peers_.find(rec.node_key);
    if (old != peers_.end() && old->second.disco_key == rec.disco_key) {
      next.emplace(rec.node_key, old->second);
      continue;
    }
    auto pair = disco::DerivePairKey(rec.disco_key, private_);
    if (!pair) continue;
    // When a node key is listed twice, emplace keeps the first usable record; in UpdatePeers the
    // later one replaces it.
    next.emplace(rec.node_key, Peer{rec.disco_key, *pair, disco::KeyIdOf(rec.disco_key)});
  }
  peers_ = std::move(next);
  by_id_.clear();
  for (const auto& [node_key, p] : peers_) by_id_[IdWord(p.id)].push_back(node_key);
}

void Discovery::UpdatePeers(std::span<const NodeRecord* const> changed, std::span<const Key> removed) {
  for (const auto& k : removed) Forget(k);
  if (changed.size() > peers_.size()) peers_.reserve(peers_.size() + changed.size());
  for (const NodeRecord* rec : changed) {
    auto old = peers_.find(rec->node_key);
    if (old != peers_.end() && old->second.disco_key == rec->disco_key) continue;
    // Comes before the zero check and the derivation, so a peer whose new discovery key is zero or
    // unusable is dropped rather than kept under its old key.
    Forget(rec->node_key);
    if (IsZero(rec->disco_key) || IsZero(rec->node_key)) continue;
    auto pair = disco::DerivePairKey(rec->disco_key, private_);
    if (!pair) continue;
    const Peer p{rec->disco_key, *pair, disco::KeyIdOf(rec->disco_key)};
    by_id_[IdWord(p.id)].push_back(rec->node_key);
    peers_.emplace(rec->node_key, p);
  }
}

void Discovery::Forget(const Key& node_key) {
  auto it = peers_.find(node_key);
  if (it == peers_.end()) return;
  if (auto ids = by_id_.find(IdWord(it->second.id)); ids != by_id_.end()) {
    std::erase(ids->second, node_key);
    // An empty list left behind would make Open count disco_bad_box for this id instead of
    // disco_unknown_key.
    if (ids->second.empty()) by_id_.erase(ids);
  }
  peers_.erase(it);
}

bool Discovery::Seal(const Key& node_key, std::span<const std::uint8_t> plaintext, std::string& out) const {
  auto it = peers_.find(node_key);
  if (it == peers_.end()) return false;
  disco::Seal(it->second.pair, own_id_, disco::RandomNonce(), plaintext, out);
  return true;
}

std::optional<Discovery::Inbound> Discovery::Open(std::span<const std::uint8_t> datagram) {
  Bump(metrics_.disco_received);
  auto header = disco::ParseHeader(datagram);
  if (!header) {
    Bump(metrics_.disco_bad_header);
    return std::nullopt;
  }
  auto ids = by_id_.find(IdWord(header->sender));
  if (ids == by_id_.end()) {
    Bump(metrics_.disco_unknown_key);
    return std::nullopt;
  }
  for (const Key& node_key : ids->second) {
    const Peer& peer = peers_.at(node_key);
    auto n = disco::Open(peer.pair, *header, plain_);
    // Peers may share a key id, so a failed open only moves on to the next; disco_bad_box is
    // counted once, after the last.
    if (!n) continue;
    auto msg = disco::ParsePlaintext(std::span<const std::uint8_t>(plain_.data(), *n));
    if (!msg) {
      Bump(metrics_.disco_bad_message);
      return std::nullopt;
    }
    if (auto* probe = std::get_if<disco::Probe>(&*msg); probe && probe->node_key != node_key) {
      Bump(metrics_.disco_wrong_node_key);
      return std::nullopt;
    }
    if (auto* reach = std::get_if<disco::Reach>(&*msg); reach && reach->ignored + reach->trimmed > 0) {
      Bump(metrics_.disco_reach_ignored, reach->ignored + reach->trimmed);
    }
    return Inbound{node_key, std::move(*msg)};
  }
  Bump(metrics_.disco_bad_box);
  return std::nullopt;
}

}  // namespace kestramar::mesh
