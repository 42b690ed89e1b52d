#pragma once
// The relay client: one connection to one relay node over TLS, kept up
// while the client runs. It connects at the first Send or Connect, tries
// the node's IPv4 literal, then its IPv6 literal, then its host name's
// addresses, and after a failure or a loss waits 250 ms doubling to 30 s
// (±20 %), from the start again once a connection lasted 10 s.
//
// The node's certificate is checked by its pin ("sha256-raw:" and the
// hexadecimal SHA-256 of the leaf's DER: exactly that leaf, chain and
// dates unchecked) or, without one, against the roots with its host name.
//
// Send never blocks: at most 64 datagrams wait (while connecting too), the
// oldest going first. Callbacks run on the client's strand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/dial.h"
#include "platform/relay/frame.h"

namespace kestramar::http {
class TlsClientConfig;
}

namespace kestramar::relay {

struct RelayNode {
  std::string host_name;
  std::string ipv4;
  std::string ipv6;
  std::uint16_t port = 0;  // 0: 443
  std::string cert_name;   // "sha256-raw:<64 hex>", or empty for the roots
};

// The addresses of a host name, as IP literals.
using Resolver =
    std::function<base::Task<base::Result<std::vector<std::string>>>(base::Context ctx, std::string host)>;

struct ClientOptions {
  Key private_key{};
  RelayNode node;
  // DialTcp on the client's strand when empty.
  http::DialFunc dial;
  // Names are not resolved when empty.
  Resolver resolver;
  const base::Clock* clock = nullptr;
  base::Logger log;
  std::string app = "kestramar";
  // Roots trusted beside the system's when there is no pin.
  std::string extra_roots_pem;
  // The TLS settings to share with other clients (loading the system's
  // roots takes tens of milliseconds); when null, the process's shared
  // system configuration, or one made with extra_roots_pem when it is set.
  std::shared_ptr<http::TlsClientConfig> tls_config;
  boost::asio::any_io_executor executor;

  std::function<void(const Key& source, std::string_view datagram)> on_datagram;
  std::function<void(const Key& key, AbsentReason reason)> on_absent;
  // Up (cause empty) and down, with why.
  std::function<void(bool up, const std::string& cause)> on_state;

  std::size_t send_queue = 64;
  std::chrono::milliseconds backoff_first{250};
  std::chrono::milliseconds backoff_max{30'000};
  std::chrono::seconds backoff_reset_after{10};
  std::chrono::seconds ping_after{60};
  std::chrono::seconds silent_down{150};
  // In [0, 1), for the back-off's spread; libsodium's when empty.
  std::function<double()> random_unit;
};

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Start(base::Context ctx);
  // Starts connecting (once; the client then stays connected).
  void Connect();
  // Queues a datagram for the holder of `destination`.
  void Send(const Key& destination, std::string_view datagram);
  // One Ping's round trip; fails when not connected or when `ctx` ends.
  base::Task<base::Result<std::chrono::nanoseconds>> Ping(base::Context ctx);
  bool Up() const;
  // Datagrams dropped from the full queue.
  std::uint64_t Dropped() const;
  // Connection attempts made so far.
  std::uint64_t Attempts() const;
  const Key& PublicKey() const;
  void Close();

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Parses "sha256-raw:<64 hex>" into the 32 bytes of the digest.
base::Result<std::string> ParseCertPin(std::string_view cert_name);

}  // namespace kestramar::relay
