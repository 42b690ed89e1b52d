// Finding a map's peer by id, as the status completes its peers: a walk in
// name order answers as a plain lookup by id would, whatever the names say.

#include "internal/agent/peer_index.h"

#include <gtest/gtest.h>

namespace kestramar::agent {
namespace {

using controlproto::Node;

// Every lookup of a case goes through one Walk, so the place reached by one name carries over to
// the next. Answers are compared by node address, which tells apart two peers holding the same id.
TEST(PeerIndex, AWalkAnswersAsTheFirstHolderOfTheID) {
  struct Lookup {
    std::string_view name, id;
    int want;  // index into the map's peers, -1 for none
  };
  struct Case {
    std::string label;
    std::vector<Node> peers;
    std::vector<Lookup> walk;
  };
  // In the duplicate case the list sorts to y/d (peer 1), y/e (peer 2), z/d (peer 0). The lookup
  // y/d must still give peer 0, so the list is passed over and the table, which kept the lowest
  // position for d, answers. In the case before it, q moves the walk past both entries, and both
  // ids come from the table.
  const Case cases[] = {
      {"names in order, equal names told apart by id",
       {{.id = "a1", .name = "m"}, {.id = "b2", .name = "k"}, {.id = "c3", .name = "m"}},
       {{"k", "b2", 1}, {"m", "c3", 2}, {"m", "a1", 0}, {"x", "zz", -1}}},
      {"a name the map does not use, then a name behind the walk",
       {{.id = "a1", .name = "m"}, {.id = "b2", .name = "k"}},
       {{"q", "a1", 0}, {"r", "b2", 1}}},
      {"an id held twice: the first in map order",
       {{.id = "d", .name = "z"}, {.id = "d", .name = "y"}, {.id = "e", .name = "y"}},
       {{"y", "d", 0}, {"y", "e", 2}, {"z", "d", 0}}},
      {"no peers", {}, {{"a", "a", -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    peerIndex index;
    index.Build(c.peers);
    peerIndex::Walk walk(index);
    for (const auto& l : c.walk) {
      const peerIndex::Entry* found = walk.Find(l.name, l.id);
      const Node* got = found ? found->node : nullptr;
      const Node* want = l.want < 0 ? nullptr : &c.peers[static_cast<std::size_t>(l.want)];
      EXPECT_EQ(got, want) << l.name << " " << l.id;
    }
  }
}

TEST(PeerIndex, ABuildReplacesTheOldPeers) {
  const std::vector<Node> first = {{.id = "a", .name = "a"}, {.id = "b", .name = "b"}};
  const std::vector<Node> second = {{.id = "b", .name = "b"}};
  peerIndex index;
  index.Build(first);
  index.Build(second);
  peerIndex::Walk walk(index);
  EXPECT_EQ(walk.Find("a", "a"), nullptr);
  const peerIndex::Entry* b = walk.Find("b", "b");
  ASSERT_NE(b, nullptr);
  // Both lists hold an equal b, so only the address shows that the entry belongs to the second
  // build.
  EXPECT_EQ(b->node, &second[0]);
}

TEST(PeerIndex, EntriesKeepCopiesOfTheTextsTheStatusTakes) {
  std::vector<Node> peers = {{.id = "a1", .name = "m", .kind = "stationary_network", .owner = "someone@example.com",
                              .os = "linux"},
                             {.id = "b2", .name = "k"}};
  peerIndex index;
  index.Build(peers);
  // The map's strings change or go: the entries keep their own copies.
  peers[0].owner.assign(40, 'x');
  peers[0].kind.clear();
  // The lookups run k before m because the names given to one walk must not decrease.
  peerIndex::Walk walk(index);
  const peerIndex::Entry* k = walk.Find("k", "b2");
  const peerIndex::Entry* m = walk.Find("m", "a1");
  ASSERT_NE(k, nullptr);
  ASSERT_NE(m, nullptr);
  // A text the peer does not set comes back as an empty view.
  EXPECT_EQ(k->kind, "");
  EXPECT_EQ(k->owner, "");
  EXPECT_EQ(m->name, "m");
  EXPECT_EQ(m->id, "a1");
  EXPECT_EQ(m->kind, "stationary_network");
  EXPECT_EQ(m->owner, "someone@example.com");
  EXPECT_EQ(m->os, "linux");
}

}  // namespace
}  // namespace kestramar::agent
