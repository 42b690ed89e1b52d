#include "internal/controlproto/errors.h"

#include <gtest/gtest.h>

#include "internal/controlproto/json.h"

namespace kestramar::controlproto {
namespace {

TEST(ErrorsTest, StatusesOfTheCatalogue) {
  struct Case {
    std::string_view code, message;
    int status;
  };
  const Case cases[] = {
      {kInvalidRequest, kMsgNodeKeyMissing, 400},
      {kUnsupportedVersion, kMsgUnsupportedVersion, 400},
      {kNotRegistered, kMsgGatewayDisabled, 401},
      {kNodeKeyInUse, kMsgNodeKeyInUse, 409},
      {kMachineInUse, kMsgMachineOtherDevice, 400},
      {kMachineInUse, kMsgMachineOtherGateway, 409},
      {kInvalidAuthKey, kMsgInvalidAuthKey, 403},
      {kInvalidNodeToken, kMsgInvalidNodeToken, 400},
      {kNodeAlreadyEnrolled, kMsgNodeAlreadyEnrolled, 400},
      {kRegistrationDenied, kMsgMayNotDoThat, 403},
      {kRegistrationExpired, kMsgRegistrationCodeExpired, 410},
      {kNotServing, kMsgUnknownVPNExit, 400},
      {kNotGateway, kMsgNotExitGateway, 400},
      {kNotARelay, kMsgNotARelay, 403},
      {kSessionInvalid, kMsgLogInAgain, 400},
      {kForbidden, kMsgUnknownPeer, 403},
      {kNotExist, kMsgNoSuchKey, 400},
      {kNotFound, kMsgNoTunnel, 404},
      {kInternal, kMsgInternal, 500},
      {"some_new_code", "x", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ((Error{std::string(c.code), std::string(c.message)}.HTTPStatus()), c.status);
  }
}

TEST(ErrorsTest, TextAndFailurePayload) {
  const Error e{"not_registered", "this gateway is disabled"};
  EXPECT_EQ(e.Text(), "not_registered: this gateway is disabled");
  EXPECT_EQ(ToJSON(e), R"({"code":"not_registered","message":"this gateway is disabled"})");
  const base::Failure f = ToFailure(e).Wrap("map");
  EXPECT_EQ(f.message(), "map: not_registered: this gateway is disabled");
  ASSERT_NE(AsError(f), nullptr);
  EXPECT_EQ(*AsError(f), e);
  EXPECT_EQ(AsError(base::Failure("plain")), nullptr);
}

}  // namespace
}  // namespace kestramar::controlproto
