#pragma once
// The route handlers of the SCIM endpoint and the middleware in front of
// them (registered by Routes, routes.cpp).

#include "internal/scim/handler.h"
#include "platform/http/handler.h"

namespace kestramar::scim {

// Authenticates the organisation's SCIM token and places the scope in the
// request's context; every refusal is 401 "invalid token".
http::Middleware auth(const Handler& h);
// Reads the body (at most kMaxBody bytes) into the request's context before
// `next`, so that the blocking handlers can decode it.
http::Handler bodyThen(http::Handler next);

// Discovery (discovery.cpp).
void spConfig(http::ResponseWriter& w, http::Request& r);
void resourceTypes(http::ResponseWriter& w, http::Request& r);
void schemas(http::ResponseWriter& w, http::Request& r);

// Users (users.cpp).
void listUsers(const Handler& h, http::ResponseWriter& w, http::Request& r);
void createUser(const Handler& h, http::ResponseWriter& w, http::Request& r);
void getUser(const Handler& h, http::ResponseWriter& w, http::Request& r);
void replaceUser(const Handler& h, http::ResponseWriter& w, http::Request& r);
void patchUser(const Handler& h, http::ResponseWriter& w, http::Request& r);
void deleteUser(const Handler& h, http::ResponseWriter& w, http::Request& r);

// Groups (groups.cpp).
void listGroups(const Handler& h, http::ResponseWriter& w, http::Request& r);
void createGroup(const Handler& h, http::ResponseWriter& w, http::Request& r);
void getGroup(const Handler& h, http::ResponseWriter& w, http::Request& r);
void replaceGroup(const Handler& h, http::ResponseWriter& w, http::Request& r);
void patchGroup(const Handler& h, http::ResponseWriter& w, http::Request& r);
void deleteGroup(const Handler& h, http::ResponseWriter& w, http::Request& r);

}  // namespace kestramar::scim
