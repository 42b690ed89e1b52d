#pragma once
// The device's control socket: the standard text interface on a Unix
// socket. A request is "get=1" or "set=1" and its lines, ended by a blank
// line; every answer ends with an "errno=" line and a blank line. At most
// 16 connections at a time (more are closed at once); a connection silent
// for 30 s is closed.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/wireguard/device.h"

namespace kestramar::wireguard {

inline constexpr std::size_t kUapiMaxConnections = 16;
inline constexpr auto kUapiIdle = std::chrono::seconds(30);
inline constexpr std::size_t kUapiMaxRequest = 128u << 20;

// "/var/run/wireguard/NAME.sock".
std::string UapiSocketPath(std::string_view name, std::string_view dir = "/var/run/wireguard");

class UapiServer {
 public:
  UapiServer(boost::asio::any_io_executor ex, Device& device, std::string path, const base::Clock& clock,
             base::Logger log);
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  // Makes the directory (0700) when missing, replaces a stale socket file
  // and listens.
  base::Status Start(base::Context ctx);
  // Stops listening, ends every connection and removes the socket file.
  void Close();
  // Connections being served now, and a wait (at most `limit`) until
  // they are `n`.
  std::size_t Connections() const;
  bool WaitConnections(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::wireguard
