#pragma once
// The JSON and error conventions every control handler answers through:
// one JSON object and a newline on success, {code, message} on failure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/controlproto/errors.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "platform/base/logger.h"
#include "platform/base/offload.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace kestramar::control {

// The largest request body a control handler reads.
inline constexpr std::size_t kMaxBody = std::size_t{1} << 20;

// Content-Type "application/json", the status, the JSON text and a newline.
void writeJSONText(http::ResponseWriter& w, int status, std::string_view json);
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  writeJSONText(w, status, controlproto::ToJSON(value));
}

// The text of the first JSON value of the body, read through kMaxBody;
// what follows it is left unread. A body that is too long or does not hold
// one JSON value fails as "invalid_request" with the decoder's text.
http::Task<base::Result<std::string>> readJSONValue(http::Request& r);
template <class T>
http::Task<base::Status> readJSON(http::Request& r, T& out) {
  auto text = co_await readJSONValue(r);
  if (!text) co_return base::Fail(text.error());
  if (auto st = controlproto::FromJSON(*text, out); !st)
    co_return base::Fail(controlproto::ToFailure({std::string(controlproto::kInvalidRequest), st.error().message()}));
  co_return base::Ok();
}

// How a failure is answered: a control error with the catalogue's status;
// a domain error with its own status and without its field; anything else
// 500 "internal" (and `logged` set: the caller logs the cause).
struct errReply {
  int status = 500;
  controlproto::Error body;
  bool logged = false;
};
errReply replyFor(const base::Failure& f);

// Answers `f` as replyFor says; an unexpected failure is logged at error
// level as "control request failed" with `err`.
void writeErr(http::ResponseWriter& w, const base::Logger& log, const base::Failure& f);

// Starts a streamed reply: status 200 with `content_type`, and the writer of
// its messages. When the writer cannot be made, the failure is answered as
// writeErr does and nothing is returned: that request fails, no other.
std::optional<controlproto::StreamWriter> openStreamReply(http::ResponseWriter& w, const base::Logger& log,
                                                          std::string_view content_type);

// The shape of a handler that decodes one request, answers it with the
// awaited step and writes the step's reply or failure.
template <class Req, class Fn>
http::Task<void> answerJSON(http::ResponseWriter& w, http::Request& r, const base::Logger& log, Fn step) {
  Req req;
  if (auto read = co_await readJSON(r, req); !read) {
    writeErr(w, log, read.error());
    co_return;
  }
  auto reply = co_await step(r.Context(), req);
  if (!reply) {
    writeErr(w, log, reply.error());
    co_return;
  }
  writeJSON(w, 200, *reply);
}

}  // namespace kestramar::control
