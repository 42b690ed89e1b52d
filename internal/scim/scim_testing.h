#pragma once
// The fixture of the SCIM tests: an organisation "acme" whose SCIM endpoint
// provisions for identity provider "idp-1", the endpoint's routes mounted
// as the route table mounts them, and requests served without sockets.

#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "internal/core/testing.h"
#include "internal/scim/handler.h"
#include "platform/http/router.h"

namespace kestramar::scim::testing {

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  boost::json::value json;  // null when the body is not JSON
  // The text of member `path` ("meta.location", "Resources.0.id"); empty
  // when absent or not a text.
  std::string Text(std::string_view path) const;
  const boost::json::value* At(std::string_view path) const;
  std::int64_t Int(std::string_view path) const;
};

class ScimTest : public core::testing::DomainTest {
 protected:
  void SetUp() override;

  // Serves one request under "/scim/v2/<slug>" with the bearer token.
  Answer Do(std::string_view method, std::string_view path, std::string_view body = "");
  Answer DoAs(std::string_view authorization, std::string_view slug, std::string_view method,
              std::string_view path, std::string_view body = "");

  // POST /Users; the new resource's id (fails the test unless 201).
  std::string CreateUser(std::string_view body);
  // POST /Groups; the new group's id (fails the test unless 201).
  std::string CreateGroup(std::string_view body);

  // A team with an "idp" role of idp-1 whose value is `value`; the role id.
  std::string IdpTeamRole(const std::string& value);
  // Whether `user` holds a membership in team role `role`.
  bool HoldsRole(const std::string& user, const std::string& role);
  // The endpoint row's last_sync_at (-1 when NULL).
  std::int64_t LastSync();

  std::string org_, idp_ = "idp-1", token_;
  std::shared_ptr<http::Router> router_;
};

}  // namespace kestramar::scim::testing
