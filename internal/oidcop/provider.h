#pragma once
// The organisation's own OpenID Connect provider as the HTTPS front mounts
// it under "/o/{slug}/": one Provider for the process, never changed after
// construction, that finds the organisation of each request, binds the
// browser, decides at its login endpoint which way the user is signed in
// (silently from a device of the organisation, by a console session, at
// the console's sign-in page or at an upstream identity provider), and
// hands the protocol endpoints to the provider layer of platform/oidc over
// the storage of storage.h.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/policy/policy.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace kestramar::sqlcgen {
struct OidcSession;
}

namespace kestramar::core {
class Service;
struct OIDCClientRuntime;
}  // namespace kestramar::core

namespace kestramar::oidc {
class Provider;
}

namespace kestramar::oidcop {

// An organisation's compiled policy state, loaded when needed.
using Snapshot = std::function<base::Result<policy::Snapshot>(const base::Context&, const std::string& org_id)>;

// The mesh device a connection arrived through.
struct Device {
  std::string OrgID;
  std::string DeviceID;
};
base::Context WithDevice(const base::Context& ctx, Device device);
// The device WithDevice put into `ctx`, or null.
const Device* DeviceOf(const base::Context& ctx);

class authRequest;
struct keptReads;

class Provider : public std::enable_shared_from_this<Provider> {
 public:
  // Serves "/o/{slug}/.well-known/openid-configuration" and
  // "/o/{slug}/oauth/*" (the router's path value "slug"); the handler
  // keeps the provider alive.
  http::Handler Handler() const;

  // The absolute address of the authorization callback for the request.
  std::string callbackURL(std::string_view slug, std::string_view request_id) const;
  // The login endpoint; blocks on the database (run on the worker pool).
  void login(http::ResponseWriter& w, http::Request& r, const std::string& org_id, const std::string& slug) const;
  // The silent sign-in of the device's owner: the refusal reason, empty
  // when the request is now completed.
  base::Result<std::string> silent(const base::Context& ctx, const std::string& org_id, std::string_view slug,
                                   const authRequest& request, const core::OIDCClientRuntime& client,
                                   const Device& device) const;

  // Whether the organisation's current policy still allows the session
  // of a refresh; a reason revokes the invalid sessions of the
  // organisation and comes back as the failure's text.
  base::Status checkSession(const base::Context& ctx, const std::string& org_id,
                            const sqlcgen::OidcSession& session) const;

  core::Service& svc;
  const Snapshot snapshot;
  const base::Logger log;
  std::shared_ptr<const oidc::Provider> op;
  // What the provider keeps of its reads until the next write (storage.h).
  const std::shared_ptr<keptReads> kept;

 private:
  friend base::Result<std::shared_ptr<const Provider>> New(const base::Context& ctx, core::Service& svc,
                                                           Snapshot snapshot, const base::Logger& log);
  Provider(core::Service& s, Snapshot snap, base::Logger l);
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) const;
};

// Reads the instance's crypto key and builds the provider layer; a failure
// of either is returned and nothing is built.
base::Result<std::shared_ptr<const Provider>> New(const base::Context& ctx, core::Service& svc, Snapshot snapshot,
                                                  const base::Logger& log);

// The client id of a token request: for a POST to ".../oauth/token", the
// query-unescaped user name of HTTP Basic credentials, else the first
// "client_id" of the form body `form`; empty otherwise.
std::string requestClient(const http::Request& r, std::string_view form);

// The issuer of the organisation in `ctx` (storage.h): the public URL,
// "/o/" and its slug.
std::string issuerOf(core::Service& svc, const base::Context& ctx);

}  // namespace kestramar::oidcop
