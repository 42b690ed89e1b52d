#include "internal/agent/peer_index.h"

#include <algorithm>

namespace kestramar::agent {

void peerIndex::clear(std::size_t peers, std::size_t bytes) {
  byName_.clear();
  byID_.clear();
  uniqueIDs_ = true;
  text_.clear();
  text_.shrink_to_fit();
  text_.reserve(bytes);
  byName_.reserve(peers);
  byID_.reserve(peers);
}

std::string_view peerIndex::keep(const std::string& text) {
  const std::size_t at = text_.size();
  text_.append(text);
  return std::string_view(text_.data() + at, text.size());
}

void peerIndex::add(const controlproto::Node& peer) {
  byName_.push_back({.name = keep(peer.name),
                     .id = keep(peer.id),
                     .kind = keep(peer.kind),
                     .owner = keep(peer.owner),
                     .os = keep(peer.os),
                     .node = &peer,
                     .pos = static_cast<std::uint32_t>(byName_.size())});
}

void peerIndex::order() {
  std::stable_sort(byName_.begin(), byName_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // The table after the sort, as the entries stay put from here on; the
  // first holder of an id in map order answers for it.
  for (const Entry& e : byName_) {
    auto [it, added] = byID_.emplace(e.id, &e);
    if (!added) {
      uniqueIDs_ = false;
      if (e.pos < it->second->pos) it->second = &e;
    }
  }
}

const peerIndex::Entry* peerIndex::byID(std::string_view id) const {
  const auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

const peerIndex::Entry* peerIndex::Walk::Find(std::string_view name, std::string_view id) {
  const auto& list = index_.byName_;
  while (at_ < list.size() && list[at_].name < name) ++at_;
  // With every id held once, a peer of that name and id is the answer.
  if (index_.uniqueIDs_) {
    for (std::size_t k = at_; k < list.size() && list[k].name == name; ++k) {
      if (list[k].id == id) return &list[k];
    }
  }
  return index_.byID(id);
}

}  // namespace kestramar::agent
