/*
 * Checks that path and query texts bind to the expected values, or fail with the exact message and
 * kind of failure. The path, query and integer tests feed small inputs straight to the binder
 * functions, with no request object. Two further tests bind queries into typed fields and look at
 * the payload and cause that a handler would read from a failure. Query and integer cases are
 * table rows, so a new one needs no new code.
 */
#include "internal/api/gen/param_binder.h"

#include <gtest/gtest.h>

#include "internal/api/gen/param_errors.h"

namespace kestramar::apigen {
namespace {

TEST(ParamBinder, PathValues) {
  // The upper-case "B" is accepted and comes back in lower case.
  auto id = BindPathUuid("id", "0B0e8400-e29b-41d4-a716-446655440000");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->ToString(), "0b0e8400-e29b-41d4-a716-446655440000");
  // No dashes, a last digit "g" that is not hexadecimal, and a text far too short.
  for (std::string_view bad : {"0b0e8400e29b41d4a716446655440000", "0b0e8400-e29b-41d4-a716-44665544000g", "x"}) {
    EXPECT_FALSE(BindPathUuid("id", bad)) << bad;
  }

  auto text = BindPathString("file", "a,b c");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a,b c");

  auto empty_uuid = BindPathUuid("id", "");
  auto empty_text = BindPathString("id", "");
  ASSERT_FALSE(empty_uuid);
  ASSERT_FALSE(empty_text);
  EXPECT_EQ(empty_uuid.error().message(), "parameter 'id' is empty, can't bind its value");
  EXPECT_EQ(empty_text.error().message(), "parameter 'id' is empty, can't bind its value");
}

TEST(ParamBinder, QueryValues) {
  struct Case {
    std::string_view query;
    bool required;
    std::optional<std::string> want;  // with `error` empty
    std::string error;
  } cases[] = {
      {"limit=5", false, "5", ""},
      {"a=1&&limit=5&b", false, "5", ""},
      {"q=1&limit=a+b%21", false, "a b!", ""},
      {"li%6Dit=3", false, "3", ""},
      {"limit", false, "", ""},
      {"limit=", true, "", ""},
      {"limits=1&Limit=2", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
      // A pair that does not decode, or holds ";", is not there at all.
      {"limit=%zz&limit=4", false, "4", ""},
      {"limit=1;x=2", false, std::nullopt, ""},
      {"limit=1&limit=2", false, std::nullopt, "multiple values for single value parameter 'limit'"},
      {"limit=1&limit=1", true, std::nullopt, "multiple values for single value parameter 'limit'"},
      {"other=1", true, std::nullopt, "query parameter 'limit': required, but not given"},
  };
  for (const auto& c : cases) {
    // The QueryValues is a temporary that dies at the end of this statement. That is fine here, as
    // Single returns a string of its own and the raw text lives in the table.
    auto got = QueryValues(c.query).Single("limit", c.required);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().message(), c.error) << c.query;
      // The expected kind is derived from the expected text: rows whose error begins with "query
      // parameter" must be the missing-parameter kind, while the "multiple values" rows must not
      // be. A reworded message needs a change here as well.
      EXPECT_EQ(got.error().Is(kMissingRequiredParam), c.error.starts_with("query parameter")) << c.query;
      continue;
    }
    ASSERT_TRUE(got) << c.query << ": " << got.error().message();
    // Compares optionals, so an absent parameter (nullopt) and one given as empty ("") stay
    // distinct.
    EXPECT_EQ(*got, c.want) << c.query;
  }
}

TEST(ParamBinder, Integers) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"5", 5},
      {"-5", -5},
      {"+5", 5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"ten", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
      {"+-5", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseInt64(c.text);
    // A failure becomes nullopt, so one comparison covers both outcomes; the two messages are
    // checked after the loop.
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.text;
  }
  EXPECT_EQ(ParseInt64("ten").error().message(), "invalid integer \"ten\"");
  EXPECT_EQ(ParseInt64("9223372036854775808").error().message(),
            "integer \"9223372036854775808\" is out of the 64-bit range");
}

TEST(ParamBinder, QueryFieldsBindByType) {
  // Starts with a value, to show that an absent parameter clears the field instead of leaving the
  // old 9 in it.
  std::optional<std::int64_t> limit = 9;
  ASSERT_TRUE(BindOptionalQuery(QueryValues("cursor=x"), "limit", limit));
  EXPECT_EQ(limit, std::nullopt);
  ASSERT_TRUE(BindOptionalQuery(QueryValues("limit=-3"), "limit", limit));
  EXPECT_EQ(limit, -3);
  // The field holds -3 at this point. The binder puts a fresh value in it before converting and
  // resets it when the conversion fails, so neither -3 nor a 0 may remain.
  EXPECT_FALSE(BindOptionalQuery(QueryValues("limit=ten"), "limit", limit));
  EXPECT_EQ(limit, std::nullopt);

  std::string user;
  // A name with an empty value counts as given, even for a required parameter.
  ASSERT_TRUE(BindRequiredQuery(QueryValues("userId="), "userId", user));
  EXPECT_EQ(user, "");
  auto missing = BindRequiredQuery(QueryValues(""), "userId", user);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kMissingRequiredParam));
}

TEST(ParamErrors, TextsPayloadsAndCause) {
  auto missing = QueryParamFailure("userId", base::Failure::Of(kMissingRequiredParam));
  EXPECT_EQ(missing.message(), "Query argument userId is required, but not found");
  ASSERT_NE(missing.As<RequiredParamError>(), nullptr);
  EXPECT_EQ(missing.As<RequiredParamError>()->ParamName, "userId");
  // Asking for the other record type yields null, which is how a handler tells the two failures
  // apart.
  EXPECT_EQ(missing.As<InvalidParamFormatError>(), nullptr);

  const base::FailureKind cause_kind{"bad digits"};
  auto invalid = QueryParamFailure("limit", base::Failure::Of(cause_kind));
  EXPECT_EQ(invalid.message(), "Invalid format for parameter limit: bad digits");
  const auto* record = invalid.As<InvalidParamFormatError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ParamName, "limit");
  // The cause keeps its kind inside the record, so callers can still test for it after the
  // wrapping.
  EXPECT_TRUE(record->Unwrap().Is(cause_kind));
  EXPECT_EQ(record->Error(), invalid.message());
}

}  // namespace
}  // namespace kestramar::apigen
