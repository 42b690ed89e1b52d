// The control routes of kestramar-server, tried as a new user would: a
// fresh data directory with an organisation, a reusable pre-auth key, its
// resource host and a rule for the node that reaches it (km-ctrlmap-seed),
// the server started on it, and the Python peer (tests/ctrlpeer/new_user.py)
// registering, streaming its map and reporting an endpoint that the
// host's stream then shows.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "tests/common/served.h"
#include "tests/ctrlmap/seeded_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestramar::base::testutil::Sh;

std::string SourceDir() {
  const char* src = std::getenv("KM_SOURCE_DIR");
  return src ? src : "../..";
}

// The peer in `peers` named `name`, or null.
const json::object* PeerNamed(const json::value* peers, std::string_view name) {
  if (!peers || !peers->is_array()) return nullptr;
  for (const auto& p : peers->as_array())
    if (const json::value* n = p.is_object() ? p.as_object().if_contains("name") : nullptr;
        n && n->is_string() && n->as_string() == name)
      return &p.as_object();
  return nullptr;
}

TEST(ControlMaps, NewNodeRegistersStreamsAndReports) {
  if (Sh("/usr/bin/python3 -c 'import h2, websockets, cryptography, zstandard'").status != 0) {
    GTEST_SKIP() << "needs python3-h2, python3-websockets, python3-cryptography and python3-zstandard";
  }
  kestramar::testutil::SeededDir seeded("km-ctrlmap");
  ASSERT_EQ(seeded.seed.status, 0) << seeded.seed.out;
  auto& v = seeded.values;
  ASSERT_FALSE(v["auth_key"].empty()) << seeded.seed.out;

  auto served = kestramar::testutil::Served::Start(KM_SERVER_BIN, seeded.url, seeded.key, seeded.data);
  ASSERT_TRUE(served.error.empty()) << served.error;
  const std::string ca = seeded.CaFile();
  auto run = Sh("timeout 90 /usr/bin/python3 " + SourceDir() + "/tests/ctrlpeer/new_user.py https://" + served.addr +
                " " + ca + " '" + v["auth_key"] + "' " + v["newcomer_machine"] + " " + v["host_machine"] + " " + v["host_node"]);
  boost::system::error_code ec;
  // The peer's answer is its last line; anything before it is diagnostics.
  std::string answer = run.out;
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  answer = answer.substr(answer.rfind('\n') + 1);
  json::value out = json::parse(answer, ec);
  ASSERT_FALSE(ec || !out.is_object()) << run.out << served.process->err();
  json::object& o = out.as_object();

  EXPECT_EQ(o["register"].at("status"), 200) << json::serialize(o["register"]);
  EXPECT_NE(std::string(o["register"].at("body").as_string()).find(R"("state":"registered")"), std::string::npos);

  // The first message: seq 1, the whole map, with the node itself, active.
  const json::object& first = o["first"].as_object();
  EXPECT_EQ(first.at("seq"), 1) << json::serialize(first);
  ASSERT_TRUE(first.contains("full")) << json::serialize(first);
  const json::object& full = first.at("full").as_object();
  EXPECT_EQ(full.at("self").at("name"), "newcomer");
  EXPECT_EQ(full.at("status").at("state"), "active");
  EXPECT_TRUE(PeerNamed(full.if_contains("peers"), "host-a")) << json::serialize(full);

  // The host sees the newcomer; after its report, the next message of the
  // host's stream carries the reported endpoint.
  const json::object& host_first = o["host_first"].as_object();
  EXPECT_EQ(host_first.at("seq"), 1);
  const json::object* before = PeerNamed(host_first.at("full").as_object().if_contains("peers"), "newcomer");
  ASSERT_TRUE(before) << json::serialize(host_first);
  EXPECT_FALSE(before->contains("endpoints"));
  EXPECT_EQ(o["report"].at("status"), 204);
  // The host's own online state may come first; then the newcomer's change.
  const json::object* after = nullptr;
  std::uint64_t seq = 1;
  for (const json::value& m : o["host_after"].as_array()) {
    EXPECT_EQ(m.at("seq").to_number<std::uint64_t>(), ++seq) << json::serialize(m);
    after = PeerNamed(m.as_object().if_contains("peersUpsert"), "newcomer");
  }
  ASSERT_TRUE(after) << json::serialize(o["host_after"]);
  EXPECT_EQ(json::serialize(after->at("endpoints")), R"(["198.51.100.7:41641"])");

  EXPECT_EQ(served.Stop(), 0) << served.process->err();
}

}  // namespace
