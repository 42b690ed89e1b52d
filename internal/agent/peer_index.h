#pragma once
// The peers of one network map found by id, for completing the node's
// status with what only the map knows (kind, owner, OS).

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/controlproto/proto.h"

namespace kestramar::agent {

// Answers, for an id, the first peer in map order holding it. Lookups made
// in ascending name order walk a list ordered by name, which touches the
// peers in sequence; any other lookup falls back to a table by id.
class peerIndex {
 public:
  // Indexes `peers` (any list of nodes in map order), which must outlive
  // the index's use.
  template <class Nodes>
  void Build(const Nodes& peers) {
    clear(peers.size());
    for (const controlproto::Node& p : peers) add(p);
    order();
  }

  // One pass of lookups whose names do not decrease.
  class Walk {
   public:
    explicit Walk(const peerIndex& index) : index_(index) {}
    // The peer holding `id`, or null; `name` is the name the caller knows
    // it by, and only speeds the search up.
    const controlproto::Node* Find(std::string_view name, std::string_view id);

   private:
    const peerIndex& index_;
    std::size_t at_ = 0;
  };

 private:
  void clear(std::size_t size);
  void add(const controlproto::Node& peer);
  void order();
  const controlproto::Node* byID(std::string_view id) const;

  std::vector<const controlproto::Node*> byName_;  // stable: map order among equal names
  std::unordered_map<std::string_view, const controlproto::Node*> byID_;
  bool uniqueIDs_ = true;  // else only the table answers as map order says
};

}  // namespace kestramar::agent
