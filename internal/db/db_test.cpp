#include "internal/db/db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/db/migrate.h"

namespace kestramar::db {
namespace {

TEST(Open, Smoke) {
  auto dir = std::filesystem::temp_directory_path() / "kmdb-smoke";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto ctx = base::Context::Background();
  auto db = Open(ctx, dir.string());
  ASSERT_TRUE(db) << db.error().message();
}

}  // namespace
}  // namespace kestramar::db
