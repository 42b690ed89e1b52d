#pragma once
// Fixture of the handler tests: the real service on a real database, the
// API's own router in front of it (guard included), and requests made as a
// signed-in superadmin, as an organisation's web session or bearer token,
// or without credentials.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/api/cookies.h"
#include "internal/api/gen/json.h"
#include "internal/api/server.h"
#include "internal/core/admin_sessions_testing.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::api::testing {

// A record as the API writes it, parsed back.
template <class T>
boost::json::object Written(const T& record) {
  std::string out;
  using apigen::AppendJson;
  AppendJson(out, record);  // found next to the record's type
  return boost::json::parse(out).as_object();
}
// The member names of an object, in order.
inline std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

class HandlerTest : public core::testing::AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    if (HasFatalFailure()) return;
    api_ = db::testing::Must(API::New(*svc_, base::Logger(log_, base::LogLevel::kDebug)));
    handler_ = api_->Handler();
    root_ = MakeAdmin("root", true);
    root_token_ = SessionOf(root_, "full").token;
  }

  struct Reply {
    int status = 0;
    std::string body;
    http::Headers headers;
    // The body as JSON; null when it is not JSON.
    boost::json::value parsed;
    const boost::json::value& json() const { return parsed; }
    std::string str(std::string_view key) const {
      const auto* o = parsed.if_object();
      const auto* m = o ? o->if_contains(key) : nullptr;
      return m && m->is_string() ? std::string(m->as_string()) : std::string();
    }
    std::string code() const { return str("code"); }
    std::string field() const { return str("field"); }
    std::string message() const { return str("message"); }
  };

  // A request through the router; `auth` is a whole header field
  // ("Cookie: ..." or "Authorization: ..."), empty for none; `device`, the
  // principal of a node's control channel the request came through.
  // State-changing methods carry the CSRF header.
  Reply Call(std::string method, std::string target, std::string body = {},
             std::pair<std::string, std::string> auth = {}, std::optional<authn::Principal> device = std::nullopt) {
    http::Headers h;
    if (!auth.first.empty()) h.Add(auth.first, auth.second);
    if (method != "GET") h.Add("X-Kestramar-CSRF", "1");
    if (!body.empty()) h.Add("Content-Type", "application/json");
    h.Add("User-Agent", "handler-test");
    http::Request r(std::move(method), std::move(target), std::move(h), std::move(body));
    if (device) r.SetContext(authn::WithDevice(r.Context(), *device));
    return Send(r);
  }
  // A request made by the test through the router, from 192.0.2.44.
  Reply Send(http::Request& r) {
    r.SetRemoteAddr("192.0.2.44:5100");
    http::Recorder w;
    http::ServeRecorded(handler_, r, w);
    boost::json::error_code ec;
    auto parsed = boost::json::parse(w.body(), ec);
    return Reply{w.status(), w.body(), w.headers(), ec ? boost::json::value() : std::move(parsed)};
  }
  static std::pair<std::string, std::string> CookieAuth(std::string_view name, std::string_view value) {
    return {"Cookie", fmt::format("{}={}", name, value)};
  }
  static std::pair<std::string, std::string> BearerAuth(std::string_view token) {
    return {"Authorization", fmt::format("Bearer {}", token)};
  }
  // As the signed-in superadmin "root".
  Reply Admin(std::string method, std::string target, std::string body = {}) {
    return Call(std::move(method), std::move(target), std::move(body), CookieAuth(kAdminCookie, root_token_));
  }

  std::shared_ptr<API> api_;
  http::Handler handler_;
  std::string root_, root_token_;
};

// The organisation handlers' fixture: organisation zulu with an admin and
// a member, each calling with a personal access token.
class OrgHandlerTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = zulu_.ID;
    admin_ = MakeUser(org_, "admin");
    member_ = MakeUser(org_, "user");
    admin_auth_ = BearerAuth(SeedAccessToken(org_, admin_).token);
    member_auth_ = BearerAuth(SeedAccessToken(org_, member_).token);
  }
  // A request under "/api/v1" with `auth` (BearerAuth, CookieAuth).
  Reply As(const std::pair<std::string, std::string>& auth, std::string method, std::string target,
           std::string body = {}) {
    return Call(std::move(method), "/api/v1" + target, std::move(body), auth);
  }

  std::string org_, admin_, member_;
  std::pair<std::string, std::string> admin_auth_, member_auth_;
};

}  // namespace kestramar::api::testing
