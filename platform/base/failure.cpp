#include "platform/base/failure.h"

namespace kestramar::base {

Failure Failure::Of(const FailureKind& kind) {
  Failure f{std::string(kind.text)};
  f.kind_ = &kind;
  return f;
}

Failure Failure::Wrap(std::string_view context) const {
  Failure f{std::string(context) + ": " + message_};
  f.kind_ = kind_;
  f.payload_ = payload_;
  f.cause_ = std::make_shared<const Failure>(*this);
  return f;
}

}  // namespace kestramar::base
