#pragma once
// Tests only: bulk transfers both ways over one connection between two
// stacks, each side hashing what it sends and what it receives, and a whole
// transfer over an impaired in-memory pipe run in virtual time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/netip/netip.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/tcp_congestion.h"
#include "platform/ustack/tcp_conn.h"

namespace kestramar::ustack::testutil {

// What one side of an exchange sent and received, as SHA-256 in hex, and
// the bytes both moved so far, shared by every side of a run.
struct Sides {
  std::string sent, received;
  std::atomic<std::size_t>* progress = nullptr;
};

// Writes `total` pseudo-random bytes of `seed` (and hashes them) while
// reading everything the peer sends until its FIN (and hashing that).
base::Task<base::Status> Exchange(TcpConn* conn, std::size_t total, std::uint64_t seed, Sides* out);

// Dials `to` and exchanges with seed 1.
base::Task<base::Status> Client(Stack* stack, netip::AddrPort to, std::size_t total, Sides* out);

// Accepts one connection and exchanges with seed 2.
base::Task<base::Status> Server(TcpListener* l, std::size_t total, Sides* out);

struct TransferCase {
  const char* name;
  double drop, reorder, duplicate;
  CongestionControl cc;
  std::size_t bytes;
};

// `bytes` each way over one connection between two stacks joined by a pipe
// with the case's impairments both ways, the clock moved on whenever
// nothing moves; fails the running test unless each side received exactly
// the stream the other sent.
void RunTransfer(const TransferCase& c);

}  // namespace kestramar::ustack::testutil
