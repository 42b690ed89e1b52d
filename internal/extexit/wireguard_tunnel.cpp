#include "internal/extexit/wireguard_tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "internal/extexit/nettun.h"
#include "platform/base/encoding.h"
#include "platform/base/wakeup.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/udp_bind.h"

namespace kestramar::extexit {
namespace {

std::string Hex(const Key& k) { return base::HexEncode({reinterpret_cast<const char*>(k.data()), k.size()}); }

// What WireGuard adds to a packet on the wire: the transport header and
// the authentication tag.
constexpr std::size_t kTransportOverhead = 32;

// The host's UDP bind with its receive batches cut to the tunnel's MTU: the
// device hands each receive a buffer of a fixed size, which the UDP bind
// shares evenly among the slots it is given, so with a large MTU fewer
// slots each hold a whole datagram instead of many slots too short for one.
class mtuBind final : public wireguard::Bind {
 public:
  mtuBind(boost::asio::any_io_executor ex, int mtu)
      : inner_(std::move(ex)), datagram_(static_cast<std::size_t>(std::max(mtu, 0)) + kTransportOverhead) {}

  base::Result<wireguard::BindOpened> Open(std::uint16_t port) override {
    auto opened = inner_.Open(port);
    if (!opened) return opened;
    for (auto& fn : opened->receivers) {
      fn = [fn, d = datagram_](std::span<std::uint8_t> buffer, std::span<wireguard::DatagramSlot> slots,
                               wireguard::ReceiveHandler done) {
        const std::size_t fit = std::max<std::size_t>(1, buffer.size() / d);
        fn(buffer, slots.first(std::min(slots.size(), fit)), std::move(done));
      };
    }
    return opened;
  }
  base::Status Close() override { return inner_.Close(); }
  base::Status SetMark(std::uint32_t mark) override { return inner_.SetMark(mark); }
  base::Status Send(std::span<const std::span<const std::uint8_t>> buffers, wireguard::Endpoint& to,
                    std::size_t offset) override {
    return inner_.Send(buffers, to, offset);
  }
  base::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return inner_.ParseEndpoint(text);
  }
  int BatchSize() const override { return inner_.BatchSize(); }

 private:
  wireguard::UdpBind inner_;
  const std::size_t datagram_;
};

class wgTunnel final : public Tunnel {
 public:
  wgTunnel(std::unique_ptr<mtuBind> bind, std::unique_ptr<netTun> net, bool has4, bool has6)
      : bind_(std::move(bind)), net_(std::move(net)), has4_(has4), has6_(has6) {}
  ~wgTunnel() override { Close(); }

  // The device is made after the tunnel holds the bind and the stack, so
  // both outlive it.
  void SetDevice(std::unique_ptr<wireguard::Device> dev) { dev_ = std::move(dev); }
  wireguard::Device& device() { return *dev_; }

  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network,
                                              netip::AddrPort destination) override {
    const netip::Addr a = destination.addr();
    if ((a.Is4() && !has4_) || (a.Is6() && !has6_) || !a.IsValid()) co_return base::Fail(std::string(kNoAddressOfFamily));
    if (network == "tcp") {
      auto c = co_await net_->DialContextTCPAddrPort(std::move(ctx), destination);
      if (!c) co_return base::Fail(c.error());
      co_return packet::Conn::Stream(http::ByteStreamPtr(c->release()));
    }
    if (network == "udp") {
      auto c = net_->DialUDPAddrPort(netip::AddrPort{}, destination);
      if (!c) co_return base::Fail(c.error());
      co_return packet::Conn::Datagram(std::move(*c));
    }
    co_return base::Fail(fmt::format("unsupported network {}", base::Quote(network)));
  }

  // Closing the device closes its bind and its packet device (the stack's
  // interface with it).
  void Close() override {
    if (closed_.exchange(true)) return;
    if (dev_) dev_->Close();
  }

 private:
  std::unique_ptr<mtuBind> bind_;
  std::unique_ptr<netTun> net_;
  std::unique_ptr<wireguard::Device> dev_;
  const bool has4_, has6_;
  std::atomic<bool> closed_{false};
};

// Closes and frees a tunnel that failed to start. The device's Close waits
// for loops that need the executor, and the stack's for its tasks on it, so
// both run on a thread of their own while this task waits without holding
// the executor.
base::Task<void> DiscardAside(std::unique_ptr<wgTunnel> t) {
  base::Wakeup done(co_await boost::asio::this_coro::executor);
  std::thread aside([&] {
    t.reset();
    done.Notify();
  });
  base::IgnoreFailure(co_await done.Wait(base::Context::Background()), "a background context never ends");
  aside.join();
}

}  // namespace

std::string wireGuardDeviceConfig(const WireGuard& config, netip::AddrPort endpoint) {
  std::string text = fmt::format("private_key={}\n", Hex(config.PrivateKey));
  if (config.ListenPort > 0) text += fmt::format("listen_port={}\n", config.ListenPort);
  text += fmt::format("public_key={}\n", Hex(config.Peer.PublicKey));
  if (config.Peer.PresharedKey) text += fmt::format("preshared_key={}\n", Hex(*config.Peer.PresharedKey));
  const std::string host = endpoint.addr().ToString();
  text += host.find(':') != std::string::npos ? fmt::format("endpoint=[{}]:{}\n", host, endpoint.port())
                                              : fmt::format("endpoint={}:{}\n", host, endpoint.port());
  if (config.Peer.Keepalive > 0) text += fmt::format("persistent_keepalive_interval={}\n", config.Peer.Keepalive);
  for (const auto& p : config.Peer.AllowedIPs) text += fmt::format("allowed_ip={}\n", p.ToString());
  return text;
}

LookupFunc SystemLookup(dns::LookupOptions options) {
  return [options = std::move(options)](base::Context ctx,
                                        std::string host) -> base::Task<base::Result<std::vector<netip::Addr>>> {
    return dns::LookupIP(std::move(ctx), std::move(host), options);
  };
}

base::Task<base::Result<std::unique_ptr<Tunnel>>> StartWireGuard(base::Context ctx, const WireGuard& config,
                                                                 LogFunc logf, WireGuardEnv env) {
  auto hp = splitHostPort(config.Peer.Endpoint);
  if (!hp) co_return base::Fail(hp.error());
  const auto& [host, port] = *hp;

  netip::Addr addr;
  if (auto ip = netip::Addr::Parse(host)) {
    addr = ip->Unmap();
  } else {
    LookupFunc lookup = env.lookup ? env.lookup : SystemLookup(dns::LookupOptions{.clock = env.clock});
    auto found = co_await lookup(ctx, host);
    if (!found) co_return base::Fail(found.error().Wrap(fmt::format("resolve {}", host)));
    if (found->empty()) co_return base::Fail(fmt::format("resolve {}: no such host", host));
    addr = found->front().Unmap();
  }

  std::vector<netip::Addr> local;
  bool has4 = false, has6 = false;
  for (const auto& p : config.Addresses) {
    local.push_back(p.addr());
    (p.Is4() ? has4 : has6) = true;
  }
  if (env.clock == nullptr) co_return base::Fail("external exit: no clock");
  auto net = NewNetTUN(env.executor, *env.clock, env.logger, local, config.DNS, static_cast<int>(config.MTU));
  if (!net) co_return base::Fail(net.error());

  netTun* packets = net->get();
  auto bind = std::make_unique<mtuBind>(env.executor, static_cast<int>(config.MTU));
  mtuBind* bind_raw = bind.get();
  auto tunnel = std::make_unique<wgTunnel>(std::move(bind), std::move(*net), has4, has6);
  wireguard::DeviceLogger dlog;
  if (logf) {
    dlog.error = [logf](std::string_view line) { logf(fmt::format("external exit: {}", line)); };
  }
  tunnel->SetDevice(std::make_unique<wireguard::Device>(env.executor, *packets, *bind_raw, std::move(dlog)));

  // A failure from here on closes the device (and with it the stack's
  // interface) before it is returned.
  base::Status st = tunnel->device().IpcSet(wireGuardDeviceConfig(config, netip::AddrPort(addr, port)));
  if (st) st = tunnel->device().Up();
  if (!st) {
    co_await DiscardAside(std::move(tunnel));
    co_return base::Fail(st.error());
  }
  co_return std::unique_ptr<Tunnel>(std::move(tunnel));
}

}  // namespace kestramar::extexit
