#pragma once
// Tests only: a WireGuard client over a loopback UDP socket of its own,
// driven step by step by the test (what its protocol core sends leaves
// when the test flushes it; what comes back is fed in when it says so).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/clock.h"
#include "platform/netip/sockaddr.h"
#include "platform/wireguard/core.h"
#include "platform/wireguard/keys.h"

namespace kestramar::dataplane::testing {

// One side of a client: a protocol core whose datagrams leave through a
// loopback socket of its own; what comes back is fed to the core when the
// test says so.
class WGClient final : public wireguard::Output {
 public:
  WGClient(const base::Clock& clock, const wireguard::Key& server_pub, netip::AddrPort server,
           wireguard::Key key = wireguard::Key::GeneratePrivate())
      : priv(key), pub(*priv.Public()), server_pub_(server_pub), server_(server) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    addr = netip::FromSockaddr(ss);
    core = std::move(*wireguard::Core::Make(wireguard::CoreOptions{priv, &clock, this, nullptr, {}}));
    EXPECT_TRUE(core->AddPeer({server_pub, wireguard::Key(), server, std::chrono::seconds(0)}));
  }
  ~WGClient() override { ::close(fd_); }

  void Send(const netip::AddrPort&, wireguard::Bytes d) override {
    std::lock_guard lock(mu_);
    out_.emplace_back(d.begin(), d.end());
  }
  void Deliver(const wireguard::Key&, wireguard::Bytes p) override {
    std::lock_guard lock(mu_);
    delivered.emplace_back(p.begin(), p.end());
  }
  void OnEvent(const wireguard::Event&) override {}

  // What the core sent since the last call.
  std::vector<std::vector<std::uint8_t>> TakeOut() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::uint8_t>> r(out_.begin(), out_.end());
    out_.clear();
    return r;
  }
  // Sends what the core wants sent, from this client's socket.
  std::size_t Flush() {
    auto out = TakeOut();
    for (auto& d : out) SendRaw(d);
    return out.size();
  }
  void SendRaw(std::span<const std::uint8_t> d) {
    sockaddr_storage ss{};
    const socklen_t len = netip::ToSockaddr(server_, ss);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // The next datagram that reaches this client's socket, within 10 s.
  std::optional<std::vector<std::uint8_t>> Recv(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  // Receives one datagram and hands it to the core.
  bool RecvInto() {
    auto d = Recv();
    if (!d) return false;
    core->Receive(server_, *d);
    return true;
  }
  // Sends a packet through the tunnel, shaking hands first when needed.
  void SendPacket(std::span<const std::uint8_t> p) { core->Send(server_pub_, p); }

  wireguard::Key priv, pub;
  netip::AddrPort addr;
  std::unique_ptr<wireguard::Core> core;
  std::vector<std::vector<std::uint8_t>> delivered;

 private:
  wireguard::Key server_pub_;
  netip::AddrPort server_;
  int fd_ = -1;
  std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> out_;
};

}  // namespace kestramar::dataplane::testing
