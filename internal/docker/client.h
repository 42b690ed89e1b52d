#pragma once
// A small client of the Docker Engine API over its Unix socket: the running
// containers with their compose service, networks and ports, and the
// address of a container found by its name or compose service.
//
// Transport: every request goes to the socket at the path given, whatever
// host the URL names ("http://docker"; the name is never resolved). At most
// 2 connections are kept per event loop the client is used on, and a
// connection idle for 30 seconds is not reused: libcurl closes such a
// connection when the next call looks at its cache, not on a timer of its
// own. Each call has 5 seconds on the client's clock in all, within the
// caller's context, and a reply body of at most 8 MiB.
//
// Any number of calls may run at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/netip/netip.h"

namespace kestramar::docker {

// What the Engine answered 404 with; compare by identity.
inline const base::FailureKind kNotFound{"not found"};

inline constexpr std::chrono::seconds kCallTimeout{5};
inline constexpr std::size_t kMaxReplyBytes = 8 << 20;

struct Port {
  std::string Proto;   // "tcp" or "udp"
  std::uint16_t Port;  // the container-side port
  bool operator==(const struct Port&) const = default;
};

struct Container {
  std::string Name;                   // the first name, without its leading "/"
  std::string Service;                // the compose service; empty when none
  std::vector<std::string> Networks;  // sorted
  std::vector<struct Port> Ports;     // by port, then protocol; each once
};

class Client {
 public:
  // `socket_path` is the Engine's socket; `clock` counts each call's time
  // limit and must outlive the client.
  Client(std::string socket_path, const base::Clock& clock);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The running containers, ordered by name.
  base::Task<base::Result<std::vector<Container>>> List(base::Context ctx) const;
  // The address of the running container named `name`, or else of a
  // running container of the compose service `name`, on `network` (any
  // network when empty). A container found by name that is not running
  // fails, whatever service of that name runs.
  base::Task<base::Result<netip::Addr>> Lookup(base::Context ctx, std::string name, std::string network) const;

  struct Transport;

 private:
  // One GET of `path` under the caller's context and the call's limit,
  // its 200 reply decoded into `reply` (a record of records.h); kNotFound
  // for a 404, "docker: ..." for a transport failure or another status.
  template <class Reply>
  base::Task<base::Status> get(base::Context ctx, std::string path, Reply& reply) const;

  std::unique_ptr<Transport> hc_;  // the HTTP client of every call
};

}  // namespace kestramar::docker
