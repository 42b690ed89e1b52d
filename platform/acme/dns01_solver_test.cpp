/*
 * Drives the DNS-01 solver with a fake publisher that records its calls and returns a settable
 * answer. The first half checks which name, value and flag reach the publisher; the second makes
 * it refuse and checks where the refusal surfaces. Both halves use the same solver, so the order
 * of the steps matters.
 */
#include "platform/acme/dns01_solver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestramar::acme {
namespace {

struct Published {
  std::string name, value;
  bool present;
  friend bool operator==(const Published&, const Published&) = default;
};

TEST(Dns01Solver, PublishesTheDigestOfTheKeyAuthorizationUnderTheIdentifier) {
  std::vector<Published> calls;
  // Captured by reference below, so assigning it later changes what the existing solver gets back.
  base::Status answer = base::Ok();
  std::vector<std::string> warnings;
  auto solver = NewDns01Solver(
      [&](const base::Context&, std::string_view name, std::string_view value, bool present) -> base::Status {
        // The views are copied into strings, since they need not outlive the call.
        calls.push_back({std::string(name), std::string(value), present});
        return answer;
      },
      [&](LogLevel level, std::string_view msg, const std::vector<LogField>& fields) {
        // Relies on "error" being the last field the solver logs.
        if (level == LogLevel::kWarn) warnings.push_back(std::string(msg) + " " + fields.back().value);
      });
  // base64url(SHA-256("tok-1.thumbprint-x")) without padding.
  const std::string digest = "MP1m6lVcWU2nEg9kGjcWceI6kp4Lxy4UA-XXt0hhqZ8";
  const ChallengeInfo plain{"dns-01", "zone.test", "tok-1", "tok-1.thumbprint-x"};
  const ChallengeInfo wildcard{"dns-01", "*.zone.test", "tok-1", "tok-1.thumbprint-x"};
  ASSERT_TRUE(solver->Present(base::Context::Background(), plain));
  solver->CleanUp(plain);
  ASSERT_TRUE(solver->Present(base::Context::Background(), wildcard));
  // The third entry comes from "*.zone.test": the prefix is dropped, so it equals the first.
  EXPECT_EQ(calls, (std::vector<Published>{
                       {"zone.test", digest, true}, {"zone.test", digest, false}, {"zone.test", digest, true}}));
  EXPECT_TRUE(warnings.empty());

  // A refusal of Present is the solver's failure; one of CleanUp is logged.
  answer = base::Fail(base::Failure("registration_denied: this node does not serve the name"));
  auto st = solver->Present(base::Context::Background(), plain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "registration_denied: this node does not serve the name");
  solver->CleanUp(plain);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "cleaning up DNS-01 challenge failed registration_denied: this node does not serve the name"}));
}

}  // namespace
}  // namespace kestramar::acme
