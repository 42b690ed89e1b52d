#include "internal/core/device_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

TEST(DeviceName, Sanitize) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"My Laptop.local", "my-laptop"},
      {" host.example.com ", "host"},
      {".hidden", "hidden"},
      {".hidden.local", "hidden"},  // a leading dot is not where the name ends
      {"!!!", "device"},
      {"", "device"},
      {"   ", "device"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},                 // Ünïcode: non-ASCII letters are dashes
      {"\xE2\x84\xAA" "elvin", "kelvin"},                      // KELVIN SIGN lower-cases to k
      {"\xC4\xB0stanbul", "istanbul"},                         // İ lower-cases to i
      {"\xE6\x97\xA5\xE6\x9C\xAC-server", "server"},           // 日本-server
      {"\xC2\xA0.hidden", "hidden"},                           // NO-BREAK SPACE is trimmed first
      {"x\xFFy", "x-y"},                                       // an invalid byte is one character
      {"ab--cd__ef", "ab-cd-ef"},
      {"-Web_01-", "web-01"},
      {std::string(60, 'a'), std::string(55, 'a')},
      {std::string(54, 'a') + "-bc", std::string(54, 'a')},  // the cut leaves a dash, which goes
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.out) << ::testing::PrintToString(c.in);
}

class DeviceNameUnique : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    org_ = Org("acme");
  }
  std::string Named(const std::string& name) {
    const std::string id = Device(org_);
    Exec("UPDATE devices SET name = ?1 WHERE id = ?2", {name, id});
    return id;
  }
  std::string Unique(const std::string& wanted, const std::string& ignore = "") {
    auto got = uniqueDeviceName(ctx_, store().Org(org_), wanted, ignore);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or("");
  }
  std::string org_;
};

TEST_F(DeviceNameUnique, AppendsTheFirstFreeSuffix) {
  Named("web");
  Named("web-2");
  EXPECT_EQ(Unique("WEB"), "web-3");
  EXPECT_EQ(Unique("web.local"), "web-3");
  EXPECT_EQ(Unique("db"), "db");
}

TEST_F(DeviceNameUnique, ComparesWithoutRegardToCase) {
  Named("Laptop");  // an older row with capitals
  EXPECT_EQ(Unique("laptop"), "laptop-2");
}

TEST_F(DeviceNameUnique, TheIgnoredDeviceFindsItsOwnNameFree) {
  const std::string web = Named("web");
  EXPECT_EQ(Unique("web", web), "web");
  EXPECT_EQ(Unique("web", "some-other-device"), "web-2");
}

TEST_F(DeviceNameUnique, SuffixedNamesStayWithinTheLimit) {
  Named(std::string(55, 'a'));
  EXPECT_EQ(Unique(std::string(60, 'a')), std::string(53, 'a') + "-2");
  // A cut that ends on a dash drops it.
  const std::string dashed = std::string(52, 'b') + "-cd";
  Named(dashed);
  EXPECT_EQ(Unique(dashed), std::string(52, 'b') + "-2");
}

}  // namespace
}  // namespace kestramar::core
