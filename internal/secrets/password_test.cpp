#include "internal/secrets/password.h"

#include <argon2.h>

#include <stdexcept>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/encoding.h"

namespace kestramar::secrets {
namespace {

// An encoded hash made by libargon2 itself with cheap parameters.
std::string ReferenceHash(std::string_view password, uint32_t t, uint32_t m, uint32_t p, size_t key_len = 32) {
  const std::string salt = "0123456789abcdef";
  std::vector<char> out(argon2_encodedlen(t, m, p, salt.size(), key_len, Argon2_id));
  EXPECT_EQ(argon2id_hash_encoded(t, m, p, password.data(), password.size(), salt.data(), salt.size(), key_len,
                                  out.data(), out.size()),
            ARGON2_OK);
  return out.data();
}

TEST(Password, HashAndCheckRoundTrip) {
  const std::string a = HashPassword("correct horse"), b = HashPassword("correct horse");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 97u);
  EXPECT_EQ(a.substr(0, 31), "$argon2id$v=19$m=65536,t=3,p=2$");
  // libargon2's own verifier agrees with the text we wrote.
  EXPECT_EQ(argon2id_verify(a.c_str(), "correct horse", 13), ARGON2_OK);
  EXPECT_EQ(CheckPassword("correct horse", a).value(), true);
  EXPECT_EQ(CheckPassword("correct horse", b).value(), true);
  EXPECT_EQ(CheckPassword("correct horsf", a).value(), false);
  EXPECT_EQ(CheckPassword("", a).value(), false);
}

TEST(Password, CheckUsesTheParametersOfTheStoredHash) {
  const std::string h = ReferenceHash("pw", 1, 64, 1, 16);
  EXPECT_EQ(CheckPassword("pw", h).value(), true);
  EXPECT_EQ(CheckPassword("px", h).value(), false);
  EXPECT_EQ(CheckPassword("pw", ReferenceHash("pw", 2, 256, 4)).value(), true);
}

TEST(Password, AHashMadeAtAnotherCostCarriesItAndChecksAtIt) {
  const PasswordCost cheap{.memory_kib = 64, .time = 1, .lanes = 1};
  const std::string h = HashPassword("pw", cheap);
  EXPECT_EQ(h.substr(0, 28), "$argon2id$v=19$m=64,t=1,p=1$");
  EXPECT_EQ(argon2id_verify(h.c_str(), "pw", 2), ARGON2_OK);
  EXPECT_EQ(CheckPassword("pw", h).value(), true);
  EXPECT_EQ(CheckPassword("px", h).value(), false);
  EXPECT_EQ(DummyHash(cheap).substr(0, 28), "$argon2id$v=19$m=64,t=1,p=1$");
  // A cost that a stored hash could not have is a broken caller.
  for (const PasswordCost& bad : {PasswordCost{.memory_kib = 4, .time = 1, .lanes = 1},
                                  PasswordCost{.memory_kib = 64, .time = 0, .lanes = 1},
                                  PasswordCost{.memory_kib = 64, .time = 1, .lanes = 0}}) {
    EXPECT_THROW(HashPassword("pw", bad), std::logic_error);
  }
}

TEST(Password, DummyHashIsARealHash) {
  const std::string dummy = DummyHash();
  EXPECT_EQ(dummy.size(), 97u);
  EXPECT_EQ(CheckPassword("anything", dummy).value(), false);
}

TEST(Password, RefusesUnsupportedAndOutOfBoundsHashes) {
  const std::string salt = base::Base64Encode("0123456789abcdef", base::Base64::kStdRaw);
  const std::string key = base::Base64Encode(std::string(32, 'k'), base::Base64::kStdRaw);
  auto with = [&](std::string_view version, std::string_view params, std::string_view s, std::string_view k) {
    return fmt::format("$argon2id${}${}${}${}", version, params, s, k);
  };
  const struct {
    std::string hash, want;
  } cases[] = {
      {"$argon2i$v=19$m=64,t=1,p=1$" + salt + "$" + key, "unsupported password hash"},
      {"$argon2id$v=19$m=64,t=1,p=1$" + salt, "unsupported password hash"},
      {"$argon2id$v=19$m=64,t=1,p=1$" + salt + "$" + key + "$", "unsupported password hash"},
      {"plain text", "unsupported password hash"},
      {with("v=16", "m=64,t=1,p=1", salt, key), "unsupported argon2 version"},
      {with("v=", "m=64,t=1,p=1", salt, key), "unsupported argon2 version"},
      {with("v=19", "m=64,t=1,p=256", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=64,t=1", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=64,t=1,p=1,x=2", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=4294967296,t=1,p=1", salt, key), "malformed argon2 parameters"},
      // Zero costs and costs beyond the bounds are refused, not computed.
      {with("v=19", "m=0,t=1,p=1", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=64,t=0,p=1", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=64,t=1,p=0", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=1048577,t=1,p=1", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=4294967295,t=4294967295,p=255", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=64,t=17,p=1", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=256,t=1,p=17", salt, key), "malformed argon2 parameters"},
      {with("v=19", "m=8,t=1,p=2", salt, key), "malformed argon2 parameters"},  // under 8 KiB per lane
      {with("v=19", "m=64,t=1,p=1", "not*base64", key), "illegal base64 data at input byte 3"},
      {with("v=19", "m=64,t=1,p=1", salt, key + "="), "illegal base64 data at input byte 43"},
      {with("v=19", "m=64,t=1,p=1", "AAAA", key), "argon2 salt or key length out of bounds"},
      {with("v=19", "m=64,t=1,p=1", salt, "AAAA"), "argon2 salt or key length out of bounds"},
  };
  for (const auto& c : cases) {
    auto r = CheckPassword("pw", c.hash);
    ASSERT_FALSE(r) << c.hash;
    EXPECT_EQ(r.error().message(), c.want) << c.hash;
  }
}

}  // namespace
}  // namespace kestramar::secrets
