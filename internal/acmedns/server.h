#pragma once
// The authoritative server of the ACME DNS-01 challenge zone, "acme." and
// the public host name. Organisations point "_acme-challenge." + zone at a
// label of this zone with a CNAME; a label known to the database answers
// TXT with the label itself, then the challenge values that gateways have
// published for it.
//
// One UDP socket and one TCP listener on the same port serve the zone (see
// platform/dns/server.h for the transport). Every reply is built afresh from
// `Zone` and `Answers`; `Answers` reads the database, so it runs on the
// worker pool, never on a network thread. The queries of one UDP batch
// share one trip there (one read transaction with AnswersTogether), and the
// worker sends their replies; over TCP, queries that come together share
// it through label_reads.h. A request that is itself a
// response (QR set) gets no reply at all, so that two servers cannot be set
// to answer each other.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"
#include "internal/acmedns/label_reads.h"
#include "platform/dns/message.h"
#include "platform/dns/server.h"

namespace boost::asio {
class io_context;
}

namespace kestramar::acmedns {

// The TXT texts of a label of the zone (lower case), and whether the label
// is known; called with a context without deadline.
using AnswersFunc = LabelAnswerFunc;

// The fixed values of the zone's records.
inline constexpr std::uint32_t kTTL = 10;
inline constexpr std::uint32_t kSoaSerial = 1;
inline constexpr std::uint32_t kSoaRefresh = 3600;
inline constexpr std::uint32_t kSoaRetry = 600;
inline constexpr std::uint32_t kSoaExpire = 86400;
inline constexpr std::uint32_t kSoaMinimum = 10;

class Server {
 public:
  // `io` runs the sockets, `pool` the calls of Answers; `clock` counts the
  // idle time of TCP connections. All must outlive the server.
  Server(boost::asio::io_context& io, base::WorkerPool& pool, const base::Clock& clock, base::Logger log);
  // Closes the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The zone to serve, read for every request; null or empty refuses
  // everything. Shared, so that a request keeps the zone it began with
  // without copying it.
  std::function<std::shared_ptr<const std::string>()> Zone;
  // The texts of a label of the zone.
  AnswersFunc Answers;
  // When set, the texts of several labels in one call, used in place of
  // Answers for the labels read in one trip to the worker pool (in one
  // read transaction, say); each label is still looked up on its own.
  LabelAnswersFunc AnswersTogether;

  // Where to listen: "host:port" or "[v6]:port"; port 0 takes a free one.
  std::string Address;

  // Opens UDP on Address, then TCP on the same host and the port UDP got,
  // and serves both until Close or the end of `ctx`, whose values reach
  // Answers. When TCP cannot be opened, the UDP socket is closed again and
  // the failure returned. Set Address, Zone and Answers first.
  base::Status Start(base::Context ctx);
  // The UDP socket's local address once started; empty before.
  std::string Addr() const;
  // Stops both listeners and every connection; safe to call more than once.
  void Close();

  // The transport's handler: false (no reply) for a request with QR set,
  // else `reply` holds the answer.
  base::Task<bool> ServeDNS(const base::Context& ctx, dns::Message& request, dns::Message& reply);
  // The reply to `request` (reply is reset first).
  base::Task<void> answer(const base::Context& ctx, const dns::Message& request, dns::Message& reply);

 private:
  boost::asio::io_context& io_;
  base::WorkerPool& pool_;
  const base::Clock& clock_;
  base::Logger log_;
  // The label reads of queries answered at the same time.
  LabelReads reads_;
  // The UDP socket and the TCP listener, one port.
  std::unique_ptr<dns::Server> dns_;

  // ServeDNS when it needs no database read (the transport's immediate
  // handler); kLater leaves the request for ServeDNS.
  dns::Immediate serveAtOnce(const dns::Message& request, dns::Message& reply);
  // The steps of answer that need no database read: true when `reply` is
  // complete; otherwise `zone` and `label` (lower case) are what is left to
  // look up, by answerLabel.
  bool answerAtOnce(const dns::Message& request, dns::Message& reply, std::shared_ptr<const std::string>& zone,
                    std::string& label);
  base::Task<void> answerLabel(const base::Context& ctx, const dns::Message& request,
                               std::shared_ptr<const std::string> zone, const std::string& label,
                               dns::Message& reply);
  // ServeDNS for the queries of one UDP batch (the transport's batch
  // handler): the labels they ask are read in one trip to the worker pool,
  // which sends their replies ahead.
  base::Task<void> serveBatch(const base::Context& ctx, std::span<dns::BatchItem> items,
                              const dns::SendAhead& send_ahead);
};

}  // namespace kestramar::acmedns
