// stun_flood: STUN Binding requests as fast as a window allows, against any
// STUN server, or our server for it to flood (bench/stun.sh).
//
//   stun_flood serve ADDRESS          our server, without its per-source limit;
//                                     prints "listening ADDRESS", ends on SIGINT or SIGTERM
//   stun_flood flood ADDRESS SECONDS [SOCKETS] [WINDOW]
//                                     SOCKETS sockets (8) each keep WINDOW requests (32)
//                                     in flight; prints "replies N per_second R"
//
// The flood sends and receives with sendmmsg and recvmmsg on connected
// sockets; an answer that never comes is written off after 100 ms, so a
// lossy server slows the flood down rather than stopping it.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/netip/netip.h"
#include "platform/stun/message.h"
#include "platform/stun/server.h"

using namespace kestramar;

namespace {

int Serve(const std::string& address) {
  boost::asio::io_context io(1);
  base::SystemClock clock;
  stun::Server server(io.get_executor(), clock, base::Logger(),
                      {.address = address, .limits = {.per_second = 1e12, .burst = 1e12}});
  if (auto st = server.Start(base::Context::Background()); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", server.LocalAddr().ToString().c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  server.Close();
  return 0;
}

int Flood(const std::string& address, double seconds, int sockets, int window) {
  auto ap = netip::AddrPort::Parse(address);
  if (!ap || !ap->addr().Is4()) {
    std::fprintf(stderr, "flood: an IPv4 address and port\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ap->port());
  const auto a4 = ap->addr().As4();
  std::memcpy(&to.sin_addr, a4.data(), 4);
  std::vector<int> fds;
  for (int i = 0; i < sockets; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::perror("socket");
      return 1;
    }
    fds.push_back(fd);
  }
  const auto request = stun::BindingRequest(stun::NewTxID());
  std::vector<mmsghdr> msgs(static_cast<std::size_t>(window));
  std::vector<iovec> iovs(msgs.size());
  std::vector<std::array<std::uint8_t, 128>> bufs(msgs.size());
  std::vector<int> in_flight(fds.size(), 0);
  std::vector<std::chrono::steady_clock::time_point> last_reply(fds.size(), std::chrono::steady_clock::now());
  std::uint64_t replies = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::vector<pollfd> polls(fds.size());
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t s = 0; s < fds.size(); ++s) {
      if (std::chrono::steady_clock::now() - last_reply[s] > std::chrono::milliseconds(100)) {
        in_flight[s] = 0;  // written off: those were lost
        last_reply[s] = std::chrono::steady_clock::now();
      }
      const int want = window - in_flight[s];
      for (int i = 0; i < want; ++i) {
        iovs[i] = {const_cast<std::uint8_t*>(request.data()), request.size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      if (want > 0) {
        const int sent = ::sendmmsg(fds[s], msgs.data(), static_cast<unsigned>(want), 0);
        if (sent > 0) in_flight[s] += sent;
      }
      polls[s] = {fds[s], POLLIN, 0};
    }
    if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
    for (std::size_t s = 0; s < fds.size(); ++s) {
      if (!(polls[s].revents & POLLIN)) continue;
      for (std::size_t i = 0; i < msgs.size(); ++i) {
        iovs[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fds[s], msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      replies += static_cast<std::uint64_t>(got);
      in_flight[s] = std::max(0, in_flight[s] - got);
      last_reply[s] = std::chrono::steady_clock::now();
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("replies %llu per_second %.0f\n", static_cast<unsigned long long>(replies),
              static_cast<double>(replies) / took);
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "flood" && argc >= 4) {
    return Flood(argv[2], std::atof(argv[3]), argc > 4 ? std::atoi(argv[4]) : 8, argc > 5 ? std::atoi(argv[5]) : 32);
  }
  std::fprintf(stderr, "usage: stun_flood serve ADDRESS | flood ADDRESS SECONDS [SOCKETS] [WINDOW]\n");
  return 2;
}
