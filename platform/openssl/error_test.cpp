#include "platform/openssl/error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

#include "platform/openssl/owned.h"

namespace kestramar::openssl {
namespace {

TEST(ErrorText, ReportsTheFirstQueuedErrorAndClearsTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(ErrorText("read key"), "read key");

  // A failed parse queues errors; the first one is reported.
  std::string junk = "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n";
  BioPtr bio(BIO_new_mem_buf(junk.data(), static_cast<int>(junk.size())));
  EvpKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_FALSE(key);
  unsigned long first = ERR_peek_error();
  ASSERT_NE(first, 0u);
  char want[256];
  ERR_error_string_n(first, want, sizeof want);

  EXPECT_EQ(ErrorText("read key"), std::string("read key: ") + want);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(ErrorText("again"), "again");
}

}  // namespace
}  // namespace kestramar::openssl
