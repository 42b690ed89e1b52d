#pragma once
// UdpForwarder: the DNS answerer's UDP queries sent on to their resolvers
// over one connected UDP socket per resolver, with one reader per socket
// handing each answer to its query by ID, so that a query costs a send and
// a share of a receive instead of a socket and a wait of its own.
//
// Each query sent gets an ID drawn at random among those not pending on its
// socket. An answer counts only when it comes from the resolver's address
// and port (the socket is connected), carries a pending ID, has QR set and
// the query's question; anything else is dropped and counted in `stray`.
// A socket carries at most kMaxUses queries, then a fresh one (another
// source port) takes over and the old one closes once its last query has
// ended. A resolver that refuses (port unreachable) or whose socket fails
// passes its queries on to the next resolver of their list. A query has
// its time from its arrival, over every resolver; one whose time runs out,
// or whose list runs out, ends unanswered.
//
// Thread-safe; the callbacks run under the forwarder's lock and must not
// call back into it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/clock.h"
#include "platform/dns/message.h"
#include "platform/mesh/log.h"
#include "platform/mesh/metrics.h"
#include "platform/netip/netip.h"

namespace kestramar::mesh {

class UdpForwarder {
 public:
  static constexpr std::size_t kMaxUses = 256;      // queries per socket
  static constexpr std::size_t kMaxResolvers = 32;  // sockets at a time
  // Answers taken per receive call; queries held back for one send call.
  static constexpr std::size_t kBatch = 32;

  struct Query {
    dns::Message message;            // the client's query
    std::vector<std::uint8_t> wire;  // as the client sent it
    netip::AddrPort client;
    netip::AddrPort service;
    // The resolvers to ask in order.
    std::shared_ptr<const std::vector<netip::AddrPort>> resolvers;
    std::size_t next = 0;  // the resolver being asked
    base::TimePoint deadline;
  };
  enum class End { kTimedOut, kFailed, kClosed };

  // `answer`: a matched answer, `wire` being the resolver's message with
  // the client's ID and `reply` its decoding (the client's ID too).
  using AnswerFunc = std::function<void(const Query&, std::span<const std::uint8_t> wire, const dns::Message& reply)>;
  // `refetch`: an answer truncated on the way (TC set, or larger than the
  // receive buffer): the query is the callee's now, with `server` to ask
  // again another way.
  using RefetchFunc = std::function<void(Query&& query, netip::AddrPort server)>;
  // `ended`: a query that got no answer.
  using EndFunc = std::function<void(End)>;
  // `read_done`: the answers of one receive call (at most kBatch) have each
  // gone to `answer`.
  using ReadDoneFunc = std::function<void()>;

  struct Stats {
    Counter stray{0};    // datagrams that answered no pending query
    Counter opened{0};   // sockets opened
    Counter refused{0};  // sends or sockets that failed, the query passed on
  };

  UdpForwarder(boost::asio::any_io_executor ex, const base::Clock& clock, AnswerFunc answer, RefetchFunc refetch,
               EndFunc ended, ReadDoneFunc read_done = {}, LogFunc log = {});
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  // Takes what `query` holds (its resolvers non-empty; `query` is left with
  // storage to reuse) and sends it to the first resolver that takes it;
  // ends it at once when none does. The caller bounds how many are pending.
  // With `hold`, the query waits to go out in one send call with the others
  // held, at SendHeld or once kBatch are held.
  void Forward(Query& query, bool hold = false);
  // Sends the held queries.
  void SendHeld();
  // Ends every pending query (kClosed) and closes the sockets.
  void Close();
  std::size_t Pending() const;
  const Stats& stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::mesh
