// The copy that "backup" writes, started as a server of its own: it keeps
// the replication settings but replicates nothing into the live server's
// bucket until replication is enabled again.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "internal/core/core.h"
#include "internal/db/db.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/secrets/box.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/s3/testing/test_server.h"
#include "tests/common/process.h"

namespace {

namespace fs = std::filesystem;
namespace core = kestramar::core;
namespace db = kestramar::db;
using kestramar::testutil::Env;
using kestramar::testutil::Process;

const std::string kMasterKey(32, 'r');
const auto kCtx = kestramar::base::Context::Background();

class BackupCopyTest : public ::testing::Test {
 protected:
  Env EnvFor(const std::string& data_dir) const {
    return {{"KESTRAMAR_PUBLIC_URL", "https://localhost:8443"},
            {"KESTRAMAR_MASTER_KEY", kestramar::base::Base64Encode(kMasterKey)},
            {"KESTRAMAR_DATA_DIR", data_dir},
            {"KESTRAMAR_LISTEN_HTTPS", "127.0.0.1:0"},
            {"KESTRAMAR_LISTEN_HTTP", "-"}};
  }
  core::ReplicationConfig Live() const {
    return {.Enabled = true, .Endpoint = s3_.endpoint(), .Bucket = "bkt", .Path = "live",
            .AccessKeyID = "TESTKEY", .SecretAccessKey = "test-secret", .ForcePathStyle = true};
  }
  kestramar::secrets::Box Box() const { return *kestramar::secrets::NewBox(kMasterKey, "db"); }

  // Writes `replication` into the settings of the database in `data_dir`,
  // making the settings row when it is missing.
  void WriteReplication(const std::string& data_dir, const core::ReplicationConfig& replication) {
    auto opened = db::Open(kCtx, data_dir);
    ASSERT_TRUE(opened) << opened.error().message();
    namespace q = kestramar::sqlcgen::stmt;
    db::DBTX& w = (*opened)->Writer();
    if (!q::GetInstanceSettings(w, kCtx)) {
      ASSERT_TRUE(q::InsertInstanceSettings(w, kCtx, {.PublicUrl = "https://localhost:8443", .OrgDefaults = "{}", .UpdatedAt = 1}));
    }
    auto row = q::GetInstanceSettings(w, kCtx);
    ASSERT_TRUE(row);
    ASSERT_TRUE(q::UpdateInstanceSettings(
        w, kCtx, {.PublicUrl = row->PublicUrl,
               .ReplicationConfigEnc = Box().Seal(core::ReplicationJSON(replication), core::ReplicationSealBinding()),
               .OrgDefaults = row->OrgDefaults, .ACMEEmail = row->ACMEEmail,
               .ExternalResolvers = row->ExternalResolvers, .UpdatedAt = row->UpdatedAt}));
    ASSERT_TRUE((*opened)->Close());
  }
  core::ReplicationConfig ReadReplication(const std::string& data_dir) {
    auto opened = db::Open(kCtx, data_dir);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return {};
    auto row = kestramar::sqlcgen::stmt::GetInstanceSettings((*opened)->Reader(), kCtx);
    EXPECT_TRUE((*opened)->Close());
    EXPECT_TRUE(row && row->ReplicationConfigEnc);
    if (!row || !row->ReplicationConfigEnc) return {};
    auto plain = Box().Open(*row->ReplicationConfigEnc, core::ReplicationSealBinding());
    EXPECT_TRUE(plain);
    return plain ? core::DecodeReplication(*plain) : core::ReplicationConfig{};
  }
  // The objects the bucket holds, from the store's own count.
  std::int64_t Objects() const {
    const auto r = kestramar::base::testutil::Sh("curl -s " + s3_.endpoint() + "/__ctl/stats");
    boost::system::error_code ec;
    const auto v = boost::json::parse(r.out, ec);
    if (ec) {
      ADD_FAILURE() << "no stats: " << r.out;
      return -1;
    }
    return v.at("objects").at("bkt").as_int64();
  }
  // Serves `data_dir` until it listens, then stops it; its log.
  std::string ServeOnce(const std::string& data_dir) {
    Process p(KM_SERVER_BIN, {"serve"}, EnvFor(data_dir));
    EXPECT_TRUE(p.WaitForStderr("msg=listening")) << p.err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(std::chrono::seconds(15)), 0) << p.err();
    return p.err();
  }

  kestramar::s3::testing::TestServer s3_;
  kestramar::base::testutil::TempDir dir_{"km-backup-copy-"};
};

TEST_F(BackupCopyTest, CopyKeepsTheSettingsAndReplicatesOnlyOnceEnabledAgain) {
  const std::string live = dir_.File("live");
  const std::string restored = dir_.File("restored");
  fs::create_directories(live);
  fs::create_directories(restored);
  ASSERT_NO_FATAL_FAILURE(WriteReplication(live, Live()));

  const std::string dest = restored + "/kestramar.db";
  Process backup(KM_SERVER_BIN, {"backup", dest}, EnvFor(live));
  ASSERT_EQ(backup.Wait(), 0) << backup.err();
  EXPECT_EQ(backup.out(), "backup written to " + dest + "\n");
  EXPECT_EQ(backup.err(),
            "replication is switched off in the copy, its settings kept: a server started on it replicates only once "
            "replication is enabled again in the instance settings\n");
  // The live settings stay on; the copy's are the same but for the switch.
  EXPECT_EQ(ReadReplication(live), Live());
  core::ReplicationConfig off = Live();
  off.Enabled = false;
  EXPECT_EQ(ReadReplication(restored), off);

  // A server on the copy uploads nothing, not even while it stops.
  const std::string first = ServeOnce(restored);
  EXPECT_EQ(first.find("replication started"), std::string::npos) << first;
  EXPECT_EQ(Objects(), 0);
  // A copy of a database whose replication is off says nothing more.
  Process quiet(KM_SERVER_BIN, {"backup", dir_.File("again.db")}, EnvFor(restored));
  EXPECT_EQ(quiet.Wait(), 0) << quiet.err();
  EXPECT_EQ(quiet.err(), "");

  // Enabled again, it replicates.
  ASSERT_NO_FATAL_FAILURE(WriteReplication(restored, Live()));
  const std::string second = ServeOnce(restored);
  EXPECT_NE(second.find("replication started"), std::string::npos) << second;
  EXPECT_GT(Objects(), 0);
}

}  // namespace
