/*
 * Writes login requests and responses as compact JSON and reads them back. The writers share
 * Member, which drops empty texts and places the commas. The readers parse the text into an
 * object, fill a local record field by field and hand it to the caller only when every member was
 * acceptable. Times and the device record are left to the controlproto functions in both
 * directions.
 */
#include "internal/localapi/login.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "platform/base/encoding.h"

namespace kestramar::localapi {

namespace {

// `first` is shared by all calls for one object and tells whether a comma is due. It changes only
// when something is written: with just an auth key set, the skipped server leaves it true and the
// result is {"authKey":"k"}, without a leading comma.
void Member(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += first ? "" : ",";
  first = false;
  controlproto::AppendJSONString(out, key);
  out += ':';
  controlproto::AppendJSONString(out, value);
}

base::Status TypeError(std::string_view name, std::string_view want) {
  return base::Fail(fmt::format("invalid value for {}: want {}", base::Quote(name), want));
}

// Null as the whole document counts as an empty object, so it reads as a record of defaults; other
// non-objects fail.
base::Result<boost::json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) return base::Fail("invalid JSON: want an object");
  return std::move(v.get_object());
}

base::Status ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* m = o.if_contains(key);
  if (m == nullptr || m->is_null()) return base::Ok();
  if (!m->is_string()) return TypeError(key, "a string");
  out.assign(m->get_string().data(), m->get_string().size());
  return base::Ok();
}

}  // namespace

std::string ToJSON(const LoginRequest& r) {
  std::string out = "{";
  bool first = true;
  Member(out, first, "server", r.Server);
  Member(out, first, "serverCa", r.ServerCA);
  Member(out, first, "authKey", r.AuthKey);
  Member(out, first, "orgSlug", r.OrgSlug);
  // Member takes only texts, so the comma is handled by hand here. Clearing `first` matters:
  // without it, a node token after "stationary" would follow with no comma.
  if (r.Stationary) {
    out += first ? "" : ",";
    first = false;
    out += "\"stationary\":true";
  }
  Member(out, first, "nodeToken", r.NodeToken);
  Member(out, first, "hostname", r.Hostname);
  out += '}';
  return out;
}

std::string ToJSON(const LoginResponse& r) {
  std::string out = "{\"state\":";
  controlproto::AppendJSONString(out, r.State);
  // Starts as false because "state" is already written, even if empty, so whatever follows needs a
  // comma.
  bool first = false;
  Member(out, first, "authUrl", r.AuthURL);
  Member(out, first, "verifyUrl", r.VerifyURL);
  Member(out, first, "userCode", r.UserCode);
  if (!controlproto::IsZeroTime(r.ExpiresAt)) Member(out, first, "expiresAt", controlproto::FormatTime(r.ExpiresAt));
  if (r.Device) {
    out += ",\"device\":";
    controlproto::AppendJSON(out, *r.Device);
  }
  out += '}';
  return out;
}

base::Status FromJSON(std::string_view text, LoginRequest& out) {
  KM_ASSIGN_OR_RETURN(boost::json::object o, ParseObject(text));
  LoginRequest r;
  for (auto [key, field] : {std::pair{"server", &r.Server}, std::pair{"serverCa", &r.ServerCA},
                            std::pair{"authKey", &r.AuthKey}, std::pair{"orgSlug", &r.OrgSlug},
                            std::pair{"nodeToken", &r.NodeToken}, std::pair{"hostname", &r.Hostname}}) {
    KM_TRY(ReadString(o, key, *field));
  }
  if (const auto* m = o.if_contains("stationary"); m != nullptr && !m->is_null()) {
    if (!m->is_bool()) return TypeError("stationary", "a boolean");
    r.Stationary = m->get_bool();
  }
  out = std::move(r);
  return base::Ok();
}

base::Status FromJSON(std::string_view text, LoginResponse& out) {
  KM_ASSIGN_OR_RETURN(boost::json::object o, ParseObject(text));
  LoginResponse r;
  for (auto [key, field] : {std::pair{"state", &r.State}, std::pair{"authUrl", &r.AuthURL},
                            std::pair{"verifyUrl", &r.VerifyURL}, std::pair{"userCode", &r.UserCode}}) {
    KM_TRY(ReadString(o, key, *field));
  }
  // Read as text first, then parsed. An absent, null or empty value leaves ExpiresAt at its
  // default, and any other text must parse as a time or the whole read fails.
  std::string expires;
  KM_TRY(ReadString(o, "expiresAt", expires));
  if (!expires.empty()) {
    auto t = controlproto::ParseTime(expires);
    if (!t) return base::Wrap(t, "invalid value for \"expiresAt\"");
    r.ExpiresAt = *t;
  }
  if (const auto* m = o.if_contains("device"); m != nullptr && !m->is_null()) {
    controlproto::DeviceInfo d;
    // The device reader is given text, so the parsed member is serialized again for it. A device
    // that is not an object is not caught here; judging it is left to that reader, whose failure
    // ends this read before `out` is touched.
    KM_TRY(controlproto::FromJSON(boost::json::serialize(*m), d));
    r.Device = std::move(d);
  }
  out = std::move(r);
  return base::Ok();
}

}  // namespace kestramar::localapi
