#pragma once
// The peers of one network map found by id, for completing the node's
// status with what only the map knows (kind, owner, OS).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/controlproto/proto.h"

namespace kestramar::agent {

// Answers, for an id, the first peer in map order holding it. Lookups made
// in ascending name order walk a list ordered by name, which touches the
// entries in sequence; any other lookup falls back to a table by id. The
// entries hold copies of the texts the status takes, in one block, so a
// walk reads neither the peers nor their strings.
class peerIndex {
 public:
  struct Entry {
    std::string_view name, id, kind, owner, os;
    const controlproto::Node* node;
    std::uint32_t pos;  // in map order
  };

  // Indexes `peers` (any list of nodes in map order), which must outlive
  // the index's use.
  template <class Nodes>
  void Build(const Nodes& peers) {
    std::size_t bytes = 0;
    for (const controlproto::Node& p : peers) {
      bytes += p.name.size() + p.id.size() + p.kind.size() + p.owner.size() + p.os.size();
    }
    clear(peers.size(), bytes);
    for (const controlproto::Node& p : peers) add(p);
    order();
  }

  // One pass of lookups whose names do not decrease.
  class Walk {
   public:
    explicit Walk(const peerIndex& index) : index_(index) {}
    // The entry of the peer holding `id`, or null; `name` is the name the
    // caller knows it by, and only speeds the search up.
    const Entry* Find(std::string_view name, std::string_view id);

   private:
    const peerIndex& index_;
    std::size_t at_ = 0;
  };

 private:
  void clear(std::size_t peers, std::size_t bytes);
  void add(const controlproto::Node& peer);
  void order();
  std::string_view keep(const std::string& text);
  const Entry* byID(std::string_view id) const;

  std::string text_;             // the entries' texts; reserved whole, so it never moves
  std::vector<Entry> byName_;    // stable: map order among equal names
  std::unordered_map<std::string_view, const Entry*> byID_;
  bool uniqueIDs_ = true;  // else only the table answers as map order says
};

}  // namespace kestramar::agent
