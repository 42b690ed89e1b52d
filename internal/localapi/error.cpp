/*
 * Turns an Error into a failure and finds it again, and writes and reads its JSON form. ToFailure
 * attaches the Error as payload, AsError looks that payload up by its type, and ToJSON and
 * FromJSON carry the same two members as text.
 */
#include "internal/localapi/error.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/controlproto/json.h"

namespace kestramar::localapi {

base::Failure ToFailure(Error e) {
  // Copied, not moved, because the payload must still hold its message when `e` is moved on the
  // next line.
  std::string text = e.Message;
  return base::Failure::WithPayload(std::move(text), std::move(e));
}

const Error* AsError(const base::Failure& f) { return f.Find<Error>(); }

std::string ToJSON(const Error& e) {
  std::string out = "{\"code\":";
  controlproto::AppendJSONString(out, e.Code);
  out += ",\"message\":";
  controlproto::AppendJSONString(out, e.Message);
  out += '}';
  return out;
}

base::Status FromJSON(std::string_view text, Error& out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
  // A top-level null is refused here, whereas a null member below just leaves its field empty.
  if (!v.is_object()) return base::Fail("invalid JSON: want an object");
  Error e;
  for (auto [name, field] : {std::pair{"code", &e.Code}, std::pair{"message", &e.Message}}) {
    const boost::json::value* m = v.get_object().if_contains(name);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return base::Fail(fmt::format("invalid value for \"{}\": want a string", name));
    field->assign(m->get_string().data(), m->get_string().size());
  }
  out = std::move(e);
  return base::Ok();
}

}  // namespace kestramar::localapi
