#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/server/server.h"
#include "internal/server/test_util.h"

namespace kestramar::server {
namespace {

namespace fs = std::filesystem;

int PathMode(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST(DataDirectory, MissingOneIsCreatedPrivateAndAnExistingOneKept) {
  testutil::TempDir dir;
  const fs::path data = fs::path(dir.str()) / "a" / "data";
  const mode_t old_umask = umask(022);
  auto st = PrepareDataDirectory(data.string());
  umask(old_umask);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(PathMode(data), 0700);
  EXPECT_EQ(PathMode(data.parent_path()), 0755);

  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(PrepareDataDirectory(data.string()));
  EXPECT_EQ(PathMode(data), 0750);
}

TEST(DataDirectory, SaysWhatIsWrongWithThePath) {
  testutil::TempDir dir;
  const std::string file = dir.str() + "/file";
  std::ofstream(file) << "x";
  const std::string loop = dir.str() + "/loop";
  fs::create_symlink(loop, loop);
  const struct {
    std::string path, want;
  } cases[] = {
      {file, "data directory " + file + " is not a directory"},
      {file + "/sub", "data directory " + file + "/sub: Not a directory"},
      // A failed look-up is reported, not taken for a missing directory.
      {loop, "data directory " + loop + ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto st = PrepareDataDirectory(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
}  // namespace kestramar::server
