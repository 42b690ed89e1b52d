#include "platform/openssl/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace kestramar::openssl {
namespace {

TEST(AsnTime, ReadsUtcAndGeneralizedTimesAsUtc) {
  // A local zone away from UTC, so that reading the time as local time shows.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "EST5", 1);
  tzset();
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(ASN1_TIME_new(), &ASN1_TIME_free);
  // Through 2049 a time is written as UTCTime, from 2050 as GeneralizedTime.
  for (std::time_t s : {std::time_t{0}, std::time_t{951782400} /* 2000-02-29 */, std::time_t{2524607999},
                        std::time_t{2556143999}}) {
    ASSERT_NE(ASN1_TIME_set(t.get(), s), nullptr);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(AsnTime(t.get())), s) << s;
  }
  EXPECT_EQ(AsnTime(nullptr), std::chrono::system_clock::time_point{});
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kestramar::openssl
