#include "internal/controlproto/errors.h"

#include <array>
#include <utility>

namespace kestramar::controlproto {

int Error::HTTPStatus() const {
  static constexpr std::array<std::pair<std::string_view, int>, 18> kStatuses{{
      {kInvalidRequest, 400},     {kUnsupportedVersion, 400}, {kNotRegistered, 401},
      {kNodeKeyInUse, 409},       {kMachineInUse, 400},       {kInvalidAuthKey, 403},
      {kInvalidNodeToken, 400},   {kNodeAlreadyEnrolled, 400}, {kRegistrationDenied, 403},
      {kRegistrationExpired, 410}, {kNotServing, 400},        {kNotGateway, 400},
      {kNotARelay, 403},          {kSessionInvalid, 400},     {kForbidden, 403},
      {kNotExist, 400},           {kNotFound, 404},           {kInternal, 500},
  }};
  // One code, two statuses: the gateway enrolment road answers 409.
  if (code == kMachineInUse && message == kMsgMachineOtherGateway) return 409;
  for (const auto& [c, status] : kStatuses)
    if (c == code) return status;
  return 400;
}

base::Failure ToFailure(Error e) {
  std::string text = e.Text();
  return base::Failure::WithPayload(std::move(text), std::move(e));
}

const Error* AsError(const base::Failure& f) { return f.Find<Error>(); }

}  // namespace kestramar::controlproto
