#include "internal/agent/peer_index.h"

#include <algorithm>

namespace kestramar::agent {

void peerIndex::clear(std::size_t size) {
  byName_.clear();
  byID_.clear();
  uniqueIDs_ = true;
  byName_.reserve(size);
  byID_.reserve(size);
}

void peerIndex::add(const controlproto::Node& peer) {
  byName_.push_back(&peer);
  if (!byID_.emplace(peer.id, &peer).second) uniqueIDs_ = false;  // the first holder stays
}

void peerIndex::order() {
  std::stable_sort(byName_.begin(), byName_.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
}

const controlproto::Node* peerIndex::byID(std::string_view id) const {
  const auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

const controlproto::Node* peerIndex::Walk::Find(std::string_view name, std::string_view id) {
  const auto& list = index_.byName_;
  while (at_ < list.size() && list[at_]->name < name) ++at_;
  // With every id held once, a peer of that name and id is the answer.
  if (index_.uniqueIDs_) {
    for (std::size_t k = at_; k < list.size() && list[k]->name == name; ++k) {
      if (list[k]->id == id) return list[k];
    }
  }
  return index_.byID(id);
}

}  // namespace kestramar::agent
