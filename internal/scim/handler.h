#pragma once
// The SCIM 2.0 service provider of each organisation, mounted by the route
// table under "/scim/v2/{slug}": the organisation's identity provider
// provisions users and groups through it with the organisation's SCIM token.
//
//   scim::Handler h{.Svc = svc};
//   router.Route("/scim/v2/{slug}", h.Routes());
//
// Every route, the discovery resources included, sits behind the token
// check; database work runs on the worker pool.

#include <functional>

namespace kestramar::core {
class Service;
}
namespace kestramar::http {
class RouteGroup;
}

namespace kestramar::scim {

struct Handler {
  // The process's domain service; it must outlive the routes.
  core::Service* Svc = nullptr;

  // Registers the authentication middleware and the 15 routes on the group
  // it is given.
  std::function<void(http::RouteGroup&)> Routes() const;
};

}  // namespace kestramar::scim
