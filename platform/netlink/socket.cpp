/*
 * Carries requests over one route netlink socket and matches the kernel's answers to them. Open
 * binds the socket and notes the port the kernel gave it. Request and Dump each take a new
 * sequence number, send one message and read until the answer with that number and port is
 * complete, skipping everything else. Reading goes through Receive, which waits for those two and
 * only polls for ReadEvents. A refusal by the kernel becomes a failure that carries its errno.
 */
#include "platform/netlink/socket.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "fmt/format.h"

namespace kestramar::netlink {

namespace {

constexpr std::size_t kReceiveBuffer = 64 * 1024;

// Takes errno as an argument, so that it is read at the failing call, before formatting or closing
// the socket can change it.
base::Failure SystemFailure(const char* what, int err) {
  return base::Failure::WithPayload(fmt::format("netlink: {}: {}", what, std::strerror(err)), KernelError{err});
}

}  // namespace

// Gives 0 when the failure carries no errno, as with a malformed message or a timeout.
int KernelErrorOf(const base::Failure& f) {
  const KernelError* e = f.Find<KernelError>();
  return e == nullptr ? 0 : e->code;
}

base::Result<Socket> Socket::Open(const std::vector<unsigned>& groups) {
  // With groups the socket is non-blocking and suits ReadEvents; a waiting Receive on it would
  // fail at once when nothing is queued.
  int type = SOCK_RAW | SOCK_CLOEXEC | (groups.empty() ? 0 : SOCK_NONBLOCK);
  int fd = socket(AF_NETLINK, type, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(SystemFailure("socket", errno));
  // The Socket owns fd from here on, so the early returns below close it.
  Socket s(fd);
  int one = 1;
  // Acknowledgements without a copy of the request. A kernel without the
  // option copies it, which only costs bytes: its refusal is no failure.
  static_cast<void>(setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one));
  // Five seconds for each receive, not for a whole request. Without it a missing answer would
  // block Request or Dump for good.
  timeval timeout{5, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return base::Fail(SystemFailure("receive timeout", errno));
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // nl_pid is left at zero, which lets the kernel choose a free port number; getsockname then
  // reads it back for matching replies.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return base::Fail(SystemFailure("bind", errno));
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return base::Fail(SystemFailure("getsockname", errno));
  }
  s.port_ = local.nl_pid;
  for (unsigned g : groups) {
    if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, sizeof g) != 0) {
      return base::Fail(SystemFailure("join group", errno));
    }
  }
  // Start the sequence numbers somewhere else than every other process.
  s.seq_ = static_cast<std::uint32_t>(std::time(nullptr));
  return s;
}

// The source is left with -1, so only one of the two objects closes the descriptor.
Socket::Socket(Socket&& o) noexcept : fd_(o.fd_), seq_(o.seq_), port_(o.port_) { o.fd_ = -1; }

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this check, assigning a socket to itself would close the descriptor it goes on using.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    seq_ = o.seq_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

base::Status Socket::Send(const std::vector<std::uint8_t>& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n = sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (n < 0) return base::Fail(SystemFailure("send", errno));
  if (static_cast<std::size_t>(n) != message.size()) return base::Fail("netlink: short send");
  return base::Ok();
}

base::Result<std::size_t> Socket::Receive(std::vector<std::uint8_t>& buffer, bool wait) {
  // Restores the full size on every call, since the previous receive shrank the buffer to its
  // message.
  buffer.resize(kReceiveBuffer);
  for (;;) {
    sockaddr_nl from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC: the length of the whole message, even when it did not fit.
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      // A signal arrived before any data; the receive simply starts over.
      if (errno == EINTR) continue;
      // When polling, an empty queue is a result of 0 bytes and an empty buffer, not a failure.
      if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        buffer.clear();
        return std::size_t{0};
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail("netlink: no answer from the kernel");
      return base::Fail(SystemFailure("receive", errno));
    }
    // Only the kernel speaks to us; anything else is dropped.
    if (from.nl_pid != 0) continue;
    // With MSG_TRUNC n can exceed the buffer: for a message of 70000 bytes only 65536 were stored,
    // so it is refused instead of being parsed cut short.
    if (static_cast<std::size_t>(n) > buffer.size()) {
      return base::Fail(fmt::format("netlink: a message of {} bytes did not fit in {}", n, buffer.size()));
    }
    buffer.resize(static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

base::Status Socket::Request(std::uint16_t type, std::uint16_t flags, Bytes payload) {
  std::uint32_t seq = ++seq_;
  // NLM_F_ACK makes the kernel answer success too, with an NLMSG_ERROR of code 0. Without it the
  // loop below would wait in vain after a request that worked.
  KM_TRY(Send(BuildMessage(type, static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK), seq, payload)));
  std::vector<std::uint8_t> buffer;
  for (;;) {
    KM_TRY(Receive(buffer, true));
    KM_ASSIGN_OR_RETURN(auto messages, SplitMessages(buffer));
    for (const Message& m : messages) {
      // Answers to an earlier request that was given up may still be queued; their sequence number
      // tells them apart.
      if (m.seq != seq || m.pid != port_ || m.type != NLMSG_ERROR) continue;
      KM_ASSIGN_OR_RETURN(int code, ParseErrorCode(m));
      if (code == 0) return base::Ok();
      return base::Fail(base::Failure::WithPayload(
          fmt::format("netlink: {}: {}", TypeName(type), std::strerror(code)), KernelError{code}));
    }
  }
}

base::Result<std::vector<std::vector<std::uint8_t>>> Socket::Dump(std::uint16_t type, Bytes request,
                                                                 std::uint16_t reply_type) {
  for (int attempt = 0;; ++attempt) {
    // A fresh number for each attempt, so that leftovers of the previous one are not mixed into
    // this list, which starts empty again.
    std::uint32_t seq = ++seq_;
    KM_TRY(Send(BuildMessage(type, NLM_F_REQUEST | NLM_F_DUMP, seq, request)));
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buffer;
    bool done = false, interrupted = false;
    while (!done) {
      KM_TRY(Receive(buffer, true));
      KM_ASSIGN_OR_RETURN(auto messages, SplitMessages(buffer));
      for (const Message& m : messages) {
        if (m.seq != seq || m.pid != port_) continue;
        // The kernel sets this flag when its tables changed during the dump, so entries may be
        // missing or doubled. The dump is still read to its end before it is repeated.
        if ((m.flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
        if (m.type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (m.type == NLMSG_ERROR) {
          KM_ASSIGN_OR_RETURN(int code, ParseErrorCode(m));
          if (code == 0) continue;
          return base::Fail(base::Failure::WithPayload(
              fmt::format("netlink: {}: {}", TypeName(type), std::strerror(code)), KernelError{code}));
        }
        if (m.type != reply_type) continue;
        // Kept whole, header included, so that the caller can parse it again.
        const std::uint8_t* start = m.payload.data() - sizeof(nlmsghdr);
        // Copied because the next Receive overwrites the buffer. Stepping back by one header stays
        // inside it, as SplitMessages found the payload right behind that header.
        out.emplace_back(start, start + sizeof(nlmsghdr) + m.payload.size());
      }
    }
    // Attempts count from 0, so there are three at most, and the third is returned as it stands.
    if (!interrupted || attempt == 2) return out;
  }
}

base::Result<std::size_t> Socket::ReadEvents(std::vector<std::uint8_t>& buffer) {
  return Receive(buffer, false);
}

}  // namespace kestramar::netlink
