#include "internal/api/gen/email.h"

#include <gtest/gtest.h>

namespace kestramar::apigen {
namespace {

TEST(Email, KeepsTheBareAddressOfOneAddress) {
  struct Case {
    std::string_view in;
    std::string_view address;  // empty: refused
  };
  const Case cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"Ann <ann@example.com>", "ann@example.com"},
      {"  Ann Smith  <ann.smith@example.com>  ", "ann.smith@example.com"},
      {"<ann@example.com>", "ann@example.com"},
      {"\"Smith, Ann\" <ann@example.com>", "ann@example.com"},
      {"J\xc3\xb6rg <jorg@example.de>", "jorg@example.de"},
      {"o'brien+tag@sub.example-mail.co.uk", "o'brien+tag@sub.example-mail.co.uk"},
      {"root@localhost", "root@localhost"},
      {"Ann@Example.COM", "Ann@Example.COM"},
      {"not an address", ""},
      {"", ""},
      {"ann", ""},
      {"ann@", ""},
      {"@example.com", ""},
      {"ann@@example.com", ""},
      {"ann@b@example.com", ""},
      {".ann@example.com", ""},
      {"ann.@example.com", ""},
      {"an..n@example.com", ""},
      {"an n@example.com", ""},
      {"ann@-example.com", ""},
      {"ann@example-.com", ""},
      {"ann@example..com", ""},
      {"ann@example.com.", ""},
      {"ann@exa_mple.com", ""},
      {"ann@[192.0.2.1]", ""},
      {"\"ann smith\"@example.com", ""},
      {"Ann <ann@example.com", ""},
      {"ann@example.com>", ""},
      {"Ann ann@example.com", ""},
      {"Smith, Ann <ann@example.com>", ""},
      {"\"Ann <ann@example.com>", ""},
      {"Ann <ann@example.com> (work)", ""},
      {"Ann <not an address>", ""},
      {"ann@example.com, bob@example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto e = Email::Parse(c.in);
    if (c.address.empty()) {
      ASSERT_FALSE(e) << e->address();
      EXPECT_TRUE(e.error().Is(kInvalidEmail));
      EXPECT_EQ(e.error().message(), "email: failed to pass regex validation");
      continue;
    }
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->address(), c.address);
  }
}

TEST(Email, LengthLimits) {
  const std::string label63(63, 'a');
  const std::string local64(64, 'l');
  EXPECT_TRUE(Email::Parse(local64 + "@" + label63 + ".com"));
  EXPECT_FALSE(Email::Parse(local64 + "l@example.com"));
  EXPECT_FALSE(Email::Parse("ann@" + label63 + "a.com"));
  std::string domain = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253 bytes
  EXPECT_TRUE(Email::Parse("ann@" + domain));
  EXPECT_FALSE(Email::Parse("ann@" + domain + "b"));
}

}  // namespace
}  // namespace kestramar::apigen
