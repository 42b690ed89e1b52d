#include "internal/scim/scim_testing.h"

#include <boost/json/parse.hpp>

#include "internal/core/teams.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::scim::testing {

namespace json = boost::json;
using db::testing::Must;

const json::value* Answer::At(std::string_view path) const {
  const json::value* v = &json;
  while (v != nullptr && !path.empty()) {
    const auto dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (v->is_object()) {
      v = v->get_object().if_contains(part);
    } else if (v->is_array()) {
      const std::size_t i = std::stoul(std::string(part));
      v = i < v->get_array().size() ? &v->get_array()[i] : nullptr;
    } else {
      v = nullptr;
    }
  }
  return v;
}

std::string Answer::Text(std::string_view path) const {
  const json::value* v = At(path);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

std::int64_t Answer::Int(std::string_view path) const {
  const json::value* v = At(path);
  return v != nullptr && v->is_int64() ? v->get_int64() : -1;
}

void ScimTest::SetUp() {
  DomainTest::SetUp();
  if (HasFatalFailure()) return;
  org_ = MakeOrg("acme").ID;
  InsertIdp(org_, idp_);
  token_ = Must(svc_->EnableSCIM(ctx_, Owner(org_), idp_));
  router_ = std::make_shared<http::Router>();
  router_->Route("/scim/v2/{slug}", Handler{.Svc = svc_.get()}.Routes());
}

Answer ScimTest::Do(std::string_view method, std::string_view path, std::string_view body) {
  return DoAs("Bearer " + token_, "acme", method, path, body);
}

Answer ScimTest::DoAs(std::string_view authorization, std::string_view slug, std::string_view method,
                      std::string_view path, std::string_view body) {
  http::Headers headers;
  if (!authorization.empty()) headers.Set("Authorization", authorization);
  if (!body.empty()) headers.Set("Content-Type", "application/scim+json");
  http::Request req(std::string(method), "/scim/v2/" + std::string(slug) + std::string(path),
                    std::move(headers), std::string(body));
  req.SetRemoteAddr("192.0.2.7:51000");
  http::Recorder rec;
  http::ServeRecorded(http::AsHandler(router_), req, rec);
  Answer a;
  a.status = rec.status();
  a.content_type = std::string(rec.headers().Get("Content-Type"));
  a.body = rec.body();
  boost::system::error_code ec;
  a.json = json::parse(a.body, ec);
  if (ec) a.json = nullptr;
  return a;
}

std::string ScimTest::CreateUser(std::string_view body) {
  const Answer a = Do("POST", "/Users", body);
  EXPECT_EQ(a.status, 201) << a.body;
  return a.Text("id");
}

std::string ScimTest::CreateGroup(std::string_view body) {
  const Answer a = Do("POST", "/Groups", body);
  EXPECT_EQ(a.status, 201) << a.body;
  return a.Text("id");
}

std::string ScimTest::IdpTeamRole(const std::string& value) {
  auto team = Must(svc_->CreateTeam(ctx_, Owner(org_), "Team " + value, ""));
  auto role = Must(svc_->CreateTeamRole(
      ctx_, Owner(org_), team.ID,
      core::TeamRoleInput{.Name = "from " + value, .Source = "idp", .IdpID = idp_, .IdpValue = value}));
  return role.ID;
}

bool ScimTest::HoldsRole(const std::string& user, const std::string& role) {
  return Count(
             "SELECT count(*) FROM team_memberships WHERE org_id = ?1 AND user_id = ?2 AND team_role_id = ?3",
             {org_, user, role}) > 0;
}

std::int64_t ScimTest::LastSync() {
  return Count("SELECT coalesce(last_sync_at, -1) FROM scim_endpoints WHERE org_id = ?1", {org_});
}

}  // namespace kestramar::scim::testing
