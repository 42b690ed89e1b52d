#include "internal/control/wire_json.h"

#include <boost/json/stream_parser.hpp>

#include "internal/core/errors.h"

namespace kestramar::control {

namespace {
base::Failure invalidRequest(std::string message) {
  return controlproto::ToFailure({std::string(controlproto::kInvalidRequest), std::move(message)});
}
}  // namespace

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line.push_back('\n');
  w.Write(line);
}

http::Task<base::Result<std::string>> readJSONValue(http::Request& r) {
  auto body = co_await r.ReadBody(kMaxBody);
  if (!body) co_return base::Fail(invalidRequest(body.error().message()));
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops at the end of the first value: the rest is ignored.
  std::size_t used = p.write_some(body->data(), body->size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) co_return base::Fail(invalidRequest(ec.message()));
  body->resize(used);
  co_return std::move(*body);
}

errReply replyFor(const base::Failure& f) {
  if (const controlproto::Error* e = controlproto::AsError(f)) return {e->HTTPStatus(), *e, false};
  if (const core::Error* e = core::AsError(f)) return {e->Status, {e->Code, e->Message}, false};
  return {500, {std::string(controlproto::kInternal), std::string(controlproto::kMsgInternal)}, true};
}

void writeErr(http::ResponseWriter& w, const base::Logger& log, const base::Failure& f) {
  errReply r = replyFor(f);
  if (r.logged) {
    // A request whose caller went away (its context was cancelled) is not
    // the server's failure: it is noted, not reported as an error.
    if (f.Is(base::kCanceled)) {
      log.Debug("control request ended by its caller", {{"err", f}});
    } else {
      log.Error("control request failed", {{"err", f}});
    }
  }
  writeJSON(w, r.status, r.body);
}

std::optional<controlproto::StreamWriter> openStreamReply(http::ResponseWriter& w, const base::Logger& log,
                                                          std::string_view content_type) {
  auto out = controlproto::NewStreamWriter([&w](std::string_view bytes) {
    w.Write(bytes);
    return base::Ok();
  });
  if (!out) {
    writeErr(w, log, out.error());
    return std::nullopt;
  }
  w.Header().Set("Content-Type", std::string(content_type));
  w.WriteHeader(200);
  return std::move(*out);
}

}  // namespace kestramar::control
