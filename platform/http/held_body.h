#pragma once
// A request body that the protocol may already hold whole: on HTTP/2 a
// short body usually comes in the same read as its request's head, so the
// client has ended the stream before the handler runs. Request::ReadBody
// then takes it in one step, without a wait and without reading into a
// buffer sized for a body of unknown length. Internal to the HTTP layer.

#include <optional>
#include <string_view>

#include "platform/http/body.h"

namespace kestramar::http::internal {

class HeldBody : public BodySource {
 public:
  // The rest of the body when the client has sent all of it and every byte
  // is held here; nothing otherwise.
  virtual std::optional<std::string_view> HeldWhole() const = 0;
  // Marks the rest that HeldWhole gave as read.
  virtual void TakeHeld() = 0;
};

}  // namespace kestramar::http::internal
