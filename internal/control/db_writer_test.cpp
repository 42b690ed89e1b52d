// The database writer against the loader: every organisation of the
// compiler's corpus (and a generated one) written to a real database, loaded
// with loadOrg and compiled gives the compiler's own golden maps.

#include "internal/control/db_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/control/load_org.h"
#include "internal/control/lock_order.h"
#include "internal/control/server_testing.h"
#include "internal/core/device_live.h"
#include "internal/dnssrv/server.h"
#include "internal/policy/fixture.h"
#include "internal/policy/report.h"
#include "platform/base/testing/read_file.h"

namespace kestramar::control {
namespace {

using testing::RowsOf;

// The compiler's corpus; ctest runs in this package's source directory.
std::string CorpusDir() {
  const char* root = std::getenv("KM_SOURCE_DIR");
  return (root && *root ? std::string(root) + "/internal/" : std::string("../")) + "policy/testdata/corpus/";
}

using kestramar::base::testutil::ReadFile;

// The moment the goldens were rendered at.
base::TimePoint GoldenNow() { return base::FromUnixMillis(1'772'366'400'000); }  // 2026-03-01T12:00:00Z

std::string Render(const policy::OrgState& s) {
  return policy::RenderMaps(s, GoldenNow()) + policy::RenderVerdicts(s, GoldenNow());
}

// The first line where the texts differ, named by the device whose map it
// belongs to and the member the line writes.
std::string FirstDifference(const std::string& want, const std::string& got) {
  std::istringstream w(want), g(got);
  std::string wl, gl, device = "(before the first map)";
  for (int line = 1;; ++line) {
    const bool more_w = static_cast<bool>(std::getline(w, wl));
    const bool more_g = static_cast<bool>(std::getline(g, gl));
    if (!more_w && !more_g) return "no difference";
    if (more_w && wl.starts_with("== ")) device = wl.substr(3);
    if (!more_w || !more_g || wl != gl) {
      const std::string& l = more_w ? wl : gl;
      return "line " + std::to_string(line) + ", device " + device + ", member " + l.substr(0, l.find(' ')) +
             "\n  want: " + (more_w ? wl : "(end)") + "\n  got:  " + (more_g ? gl : "(end)");
    }
  }
}

// What the loader takes from elsewhere than the database, copied from the
// rows that were written into the loaded snapshot: the DNS version (a hash
// of the stored DNS view, where fixtures carry a free text), certificate
// fingerprints and names (derived from stored certificates and zones),
// hosted WireGuard devices (from the WireGuard hosting service), the roles
// of gateway stacks (from the instance gateway that runs them) and the
// addresses of relay nodes (stored only as their host name, which fills
// them when it is an address literal), the order of a resource's name
// patterns and an installed root in an organisation without domains.
std::shared_ptr<policy::OrgState> WithDerived(const policy::OrgState& loaded, const policy::OrgRows& written) {
  policy::OrgRows rows = RowsOf(loaded);
  rows.DNSVersion = written.DNSVersion;
  rows.WireGuard = written.WireGuard;
  rows.OrgNodes = written.OrgNodes;
  // The root is installed only after the CA issued a certificate for one of
  // the organisation's domains; rows without domains cannot show that.
  if (written.Domains.empty()) rows.CA = written.CA;
  for (auto& d : rows.Domains) {
    for (const auto& w : written.Domains) {
      if (w.ID != d.ID) continue;
      d.Cert = w.Cert;
      d.CertName = w.CertName;
    }
  }
  // Name patterns are stored as a set: the loader reads them in byte order.
  for (auto& a : rows.Apps) {
    for (const auto& w : written.Apps) {
      if (w.ID == a.ID) a.Patterns = w.Patterns;
    }
  }
  for (auto& d : rows.Devices) {
    for (const auto& w : written.Devices) {
      if (w.ID != d.ID) continue;
      d.WireGuard = w.WireGuard;
      if (d.Kind == policy::DeviceKind::kGatewayStack) {
        d.Flags = w.Flags;
        d.Capabilities = w.Capabilities;
        d.Approved = w.Approved;
        d.Blocked = w.Blocked;
        d.ExitDown = w.ExitDown;
        d.Diagnostic = w.Diagnostic;
      }
    }
  }
  if (rows.Partners && written.Partners) {
    for (auto& p : *rows.Partners) {
      for (const auto& w : *written.Partners) {
        if (w->org().ID == p->org().ID) p = WithDerived(*p, RowsOf(*w));
      }
    }
  }
  return policy::BuildSnapshot(std::move(rows));
}

class DbWriterTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    StartServer(ServerOptions());
  }

  // Writes the rows, gives the server the state the loader reads from it
  // (open streams, shared relay regions, the tunnel host) and loads the
  // organisation back.
  std::shared_ptr<policy::OrgState> RoundTrip(const policy::OrgRows& rows) {
    auto written = testing::WriteRows(ctx_, store(), rows);
    EXPECT_TRUE(written) << written.error().message();
    if (!written) return nullptr;
    {
      std::lock_guard<orderedMutex> lk(srv_->mu);
      for (const auto& id : written->online) srv_->online[id] = 1;
      auto table = std::make_shared<gatewayTable>();
      int n = 0;
      for (const auto& region : rows.SharedRelays) {
        sharedGateway g;
        g.active = g.relay = true;
        g.orgs = {rows.Org.ID};
        g.region = region;
        table->emplace("relay-" + std::to_string(++n), std::move(g));
      }
      srv_->gateways = table;
    }
    const std::string host = rows.TunnelHost;
    srv_->DNS().TunnelHost = [host] { return host; };
    auto loaded = loadOrg(ctx_, *srv_, rows.Org.ID);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? WithDerived(**loaded, rows) : nullptr;
  }
};

std::vector<std::string> CorpusNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(CorpusDir())) {
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each fixture in a database of its own: ids repeat across fixtures.
class CorpusRoundTrip : public DbWriterTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CorpusRoundTrip, LoadedMapsEqualTheGoldens) {
  const std::string name = GetParam();
  auto rows = policy::ReadFixture(ReadFile(CorpusDir() + name + ".json"));
  ASSERT_TRUE(rows) << name << ": " << rows.error().message();
  auto loaded = RoundTrip(*rows);
  ASSERT_NE(loaded, nullptr) << name;
  const std::string want = ReadFile(CorpusDir() + name + ".golden");
  ASSERT_FALSE(want.empty()) << name;
  const std::string got = Render(*loaded);
  EXPECT_TRUE(got == want) << "fixture " << name << ": " << FirstDifference(want, got);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRoundTrip, ::testing::ValuesIn(CorpusNames()),
                         [](const auto& info) { return info.param; });

// A generated organisation with partners and shares both ways: the loaded
// snapshot compiles what the generated rows compile.
TEST_F(DbWriterTest, SynthOrganisationRoundTrips) {
  policy::SynthOptions o;
  o.devices = 80;
  o.rules = 70;
  o.partners = 2;
  o.partner_devices = 6;
  o.domains = 6;
  o.now = GoldenNow();
  o.uuid_ids = true;
  policy::SynthOrg org = policy::Synthesize(o);
  auto loaded = RoundTrip(org.rows);
  ASSERT_NE(loaded, nullptr);
  const std::string want = Render(*policy::BuildSnapshot(org.rows));
  const std::string got = Render(*loaded);
  EXPECT_TRUE(got == want) << FirstDifference(want, got);
}

// What the writer stores of a device's live state is what the server
// stores for an agent that reports it: an agent repeating its own state
// finds its row unchanged (and connecting writes nothing).
TEST_F(DbWriterTest, LiveColumnsMatchWhatAReportStores) {
  policy::SynthOptions o;
  o.devices = 60;
  o.now = GoldenNow();
  policy::SynthOrg org = policy::Synthesize(o);
  auto written = testing::WriteRows(ctx_, store(), org.rows);
  ASSERT_TRUE(written) << written.error().message();
  int postures = 0;
  for (const policy::Device& d : org.rows.Devices) {
    if (d.Kind == policy::DeviceKind::kGatewayStack) continue;
    core::DeviceLive live;
    live.Hostinfo.emplace();
    live.Hostinfo->os = d.OS;
    live.Hostinfo->osVersion = d.OSVersion;
    live.Hostinfo->agentVersion = d.AgentVersion;
    live.Hostinfo->capabilities = d.Capabilities;
    live.Hostinfo->relayCert = d.RelayCert;
    live.Hostinfo->collisions = d.Collisions;
    if (d.Posture != controlproto::Posture{}) {
      live.Hostinfo->posture = d.Posture;
      ++postures;
    }
    // A device without a disco key has none stored either.
    live.DiscoKey = d.DiscoKey.IsZero() ? std::string() : d.DiscoKey.String();
    live.Endpoints = d.Endpoints;
    live.HomeRelay = d.HomeRelay;
    auto stored = svc_->DeviceLiveStored(ctx_, org.rows.Org.ID, d.ID, live);
    ASSERT_TRUE(stored) << d.ID << ": " << stored.error().message();
    EXPECT_TRUE(*stored) << d.ID;
  }
  EXPECT_GT(postures, 0) << "the generated organisation has no posture to compare";
}

// A check's OS list is stored in the form the domain service stores, so
// that the loader's tests read what a running server reads.
TEST_F(DbWriterTest, DeviceCheckOSListsAreStoredAsTheServiceStoresThem) {
  policy::OrgRows rows;
  rows.Org.ID = "o-os";
  rows.Org.Slug = "os";
  policy::DeviceCheck check;
  check.Name = "Versions";
  check.OS = {{"linux", ""}, {"darwin", "14.1"}};
  rows.DeviceChecks.emplace_back("dc-1", check);
  auto written = testing::WriteRows(ctx_, store(), rows);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_THAT(db::testing::Rows(db_->Writer(), "SELECT os_requirements FROM device_checks WHERE id = 'dc-1'", {}),
              ::testing::ElementsAre(R"([{"os":"linux","minVersion":""},{"os":"darwin","minVersion":"14.1"}])"));
}

}  // namespace
}  // namespace kestramar::control
