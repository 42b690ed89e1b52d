// Filter-list downloads of kestramar-server, tried on the real executable:
// a list whose URL points at a loopback address is refused by the outbound
// guard, the refusal is stored on the list, and the list server is never
// contacted.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/db/db.h"
#include "internal/db/test_util.h"
#include "platform/base/encoding.h"
#include "tests/common/process.h"

namespace {

namespace fs = std::filesystem;
using kestramar::testutil::Env;
using kestramar::testutil::Process;
namespace db = kestramar::db;

// A listening TCP socket on 127.0.0.1 that the test never accepts on.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // Whether a connection is waiting.
  bool Contacted() const {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
};

TEST(FilterFetchServe, LoopbackListIsRefusedAndTheRefusalStored) {
  const fs::path dir = fs::temp_directory_path() / ("km-cli-filter-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string data = (dir / "data").string();
  Env env = {{"KESTRAMAR_PUBLIC_URL", "https://localhost:8443"},
             {"KESTRAMAR_MASTER_KEY", kestramar::base::Base64Encode(std::string(32, 'k'))},
             {"KESTRAMAR_DATA_DIR", data},
             {"KESTRAMAR_LISTEN_HTTPS", "127.0.0.1:0"},
             {"KESTRAMAR_LISTEN_HTTP", "-"}};
  Listener lists;
  ASSERT_NE(lists.port, 0);

  // The first start creates the database; the list is stored while the
  // server is down and fetched by the maintenance run of the next start.
  {
    Process server(KM_SERVER_BIN, {"serve"}, env);
    ASSERT_TRUE(server.WaitForStderr("msg=listening https=")) << server.err();
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(std::chrono::seconds(20)), 0) << server.err();
  }
  const auto ctx = kestramar::base::Context::Background();
  auto database = db::Open(ctx, data);
  ASSERT_TRUE(database) << database.error().message();
  db::testing::MustExec((*database)->Writer(),
                        "INSERT INTO orgs (id, name, slug, status, created_at, updated_at) "
                        "VALUES ('org-f', 'F', 'filters', 'active', 1, 1)");
  db::testing::MustExec((*database)->Writer(),
                        "INSERT INTO filter_lists (id, org_id, name, url, format, created_at, updated_at) "
                        "VALUES ('fl-1', 'org-f', 'local', ?1, 'hosts', 1, 1)",
                        {"http://127.0.0.1:" + std::to_string(lists.port) + "/hosts.txt"});

  Process server(KM_SERVER_BIN, {"serve"}, env);
  ASSERT_TRUE(server.WaitForStderr("msg=listening https=")) << server.err();
  // The refusal is logged once it is stored.
  ASSERT_TRUE(server.WaitForStderr("filter list download failed", std::chrono::seconds(30))) << server.err();
  const std::string stored = db::testing::Scalar(
      (*database)->Reader(),
      "SELECT last_error || '|' || coalesce(last_fetched_at, 0) FROM filter_lists WHERE id = 'fl-1'");
  EXPECT_NE(stored.find("the address is not public"), std::string::npos) << stored;
  EXPECT_FALSE(stored.ends_with("|0")) << "last_fetched_at is set: " << stored;
  EXPECT_FALSE(lists.Contacted());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(20)), 0) << server.err();
  ASSERT_TRUE((*database)->Close());
  fs::remove_all(dir);
}

}  // namespace
