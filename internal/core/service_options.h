#pragma once
// What New of the domain service may be given beyond the store, the logger
// and the public URL. Each member has a default that serves tests and
// tools; the server passes its own loop and worker pool.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "internal/core/resolver.h"
#include "internal/secrets/password.h"
#include "platform/base/clock.h"
#include "platform/base/worker_pool.h"

namespace kestramar::oidc {
class HTTPClient;
}

namespace kestramar::core {

struct ServiceOptions {
  // Runs the service's tasks (on a strand of their own). Null: a loop of
  // the service's own with one thread, started with the first task.
  boost::asio::any_io_executor executor;
  // Runs the blocking part of each task; must outlive the service. Null: a
  // pool of the service's own with two threads, started with the first task.
  base::WorkerPool* pool = nullptr;
  // The wire exchange of the resolver. Null: UDP (and TCP after a
  // truncated reply) to the configured resolvers.
  std::shared_ptr<const DNSExchange> dns_exchange;
  // The clock of the rate limits (registration attempts and the like).
  // Null: the system clock.
  std::shared_ptr<const base::Clock> clock;
  // The default client of the identity-provider client (IdP). Null: a
  // guarded client with its 15-second limit; tests give one that reaches
  // their own servers.
  std::shared_ptr<const oidc::HTTPClient> idp_http;
  // What a new password hash costs. The server keeps the default; tests
  // lower it, since every sign-in they make checks at the stored cost.
  secrets::PasswordCost password_cost = secrets::kPasswordCost;
};

}  // namespace kestramar::core
