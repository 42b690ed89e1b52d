// The built-in gateway in `kestramar-server serve`: the agent enrols over
// its in-memory control connection, and the process ends on SIGTERM with
// everything closed.

#include <gtest/gtest.h>
#include <signal.h>

#include "internal/server/test_util.h"
#include "platform/base/encoding.h"
#include "tests/common/process.h"

namespace kestramar::server {
namespace {

TEST(GatewayServeTest, EnrolsAndEndsOnSigterm) {
  testutil::TempDir dir;
  const kestramar::testutil::Env env = {{"KESTRAMAR_PUBLIC_URL", "https://localhost"},
                                        {"KESTRAMAR_MASTER_KEY", base::Base64Encode(std::string(32, 'k'))},
                                        {"KESTRAMAR_DATA_DIR", dir.str() + "/data"},
                                        {"KESTRAMAR_LISTEN_HTTPS", "127.0.0.1:0"},
                                        {"KESTRAMAR_LISTEN_HTTP", "-"},
                                        {"KESTRAMAR_GATEWAY", "builtin"}};
  kestramar::testutil::Process p(KM_SERVER_BIN, {"serve"}, env);
  ASSERT_TRUE(p.WaitForStderr("msg=\"built-in gateway enrolled\"", std::chrono::seconds(60))) << p.err();
  EXPECT_NE(p.err().find("Built-in"), std::string::npos) << p.err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0) << p.err();
  EXPECT_EQ(p.err().find("level=ERROR"), std::string::npos) << p.err();
}

}  // namespace
}  // namespace kestramar::server
