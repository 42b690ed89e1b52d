#include "platform/s3/sigv4.h"

#include <gtest/gtest.h>

namespace kestramar::s3 {
namespace {

const Credentials kExampleCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The published examples of the signing documentation.
TEST(SigV4, PublishedExamples) {
  struct Case {
    const char* name;
    SignInput in;
    const char* signature;
  };
  const Case cases[] = {
      {"get object with range",
       {"GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}},
        kEmpty},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put object with encoded key",
       {"PUT", "/test%24file.text", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
         {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"list with unsorted query",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", kEmpty},
         {"x-amz-date", "20130524T000000Z"}},
        kEmpty},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    const std::string auth = Authorization(c.in, kExampleCreds, "us-east-1", "s3", "20130524T000000Z");
    EXPECT_NE(auth.find(std::string("Signature=") + c.signature), std::string::npos) << c.name << "\n" << auth;
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"))
        << c.name;
  }
}

TEST(SigV4, CanonicalParts) {
  EXPECT_EQ(UriEncode("a b/ü+*~", true), "a%20b/%C3%BC%2B%2A~");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  // Sorted by encoded name, then value; empty values keep their "=".
  EXPECT_EQ(CanonicalQuery({{"uploads", ""}, {"b", "2"}, {"a", "x/y z"}, {"b", "1"}}),
            "a=x%2Fy%20z&b=1&b=2&uploads=");
  auto [block, names] = CanonicalHeaders({{"X-Amz-Meta-A", "  one   two "}, {"Host", "h"}, {"x-amz-meta-a", "three"}});
  EXPECT_EQ(block, "host:h\nx-amz-meta-a:one two,three\n");
  EXPECT_EQ(names, "host;x-amz-meta-a");
  EXPECT_EQ(AmzDate(base::FromUnixMillis(1369353600000)), "20130524T000000Z");
}

}  // namespace
}  // namespace kestramar::s3
