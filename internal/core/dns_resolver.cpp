// The resolver's wire exchange with real servers: one question over UDP,
// asked again over TCP when the reply is truncated (platform/dns).

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>

#include "internal/core/resolver.h"
#include "platform/base/clock.h"
#include "platform/dns/client.h"
#include "platform/dns/message.h"

namespace kestramar::core {
namespace {

// CNAME leaves the switch and takes the final return, as would a value outside the enum. Exchange
// uses the result twice: as the type asked for and as the filter on the answer.
std::uint16_t wireType(DNSType type) {
  switch (type) {
    case DNSType::kA:
      return dns::kTypeA;
    case DNSType::kAAAA:
      return dns::kTypeAAAA;
    case DNSType::kTXT:
      return dns::kTypeTXT;
    case DNSType::kCNAME:
      break;
  }
  return dns::kTypeCNAME;
}

// Every type but A is read as IPv6, so callers must pass address records only. A failed conversion
// gives an empty text, which Exchange drops.
std::string addressText(const dns::Record& rr) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = rr.type == dns::kTypeA ? AF_INET : AF_INET6;
  if (::inet_ntop(family, rr.rdata.ip.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

class udpExchange final : public DNSExchange {
 public:
  base::Result<DNSAnswer> Exchange(const base::Context& ctx, const std::string& server, std::string_view fqdn,
                                   DNSType type, std::chrono::milliseconds timeout) const override {
    dns::Message query;
    query.rd = true;
    query.question.Add() = dns::Question{std::string(fqdn), wireType(type), dns::kClassIN};
    // Each exchange has an event loop of its own: lookups are rare and run
    // on the caller's thread, outside any transaction.
    boost::asio::io_context io;
    // co_spawn only queues the exchange; io.run() drives it on this thread and returns once it has
    // ended. Waiting on the future before run() would block forever. The coroutine can borrow
    // query and server because both outlive run().
    auto reply = boost::asio::co_spawn(io, dns::Exchange(ctx.WithTimeout(timeout, clock_), query, server),
                                       boost::asio::use_future);
    io.run();
    KM_ASSIGN_OR_RETURN(const dns::Message msg, reply.get());
    DNSAnswer out;
    // The answer code is handed on as data: only a failed exchange is an error here, so a caller
    // that cares about NXDOMAIN or SERVFAIL must look at rcode.
    out.rcode = msg.rcode;
    const std::uint16_t want = wireType(type);
    for (const dns::Record& rr : msg.answer) {
      // Aliases are kept apart from the records whatever type was asked, and the first one wins. A
      // question for CNAME itself therefore answers in cname and leaves records empty.
      if (rr.type == dns::kTypeCNAME) {
        if (out.cname.empty()) out.cname = rr.rdata.target;
        continue;
      }
      if (rr.type != want || rr.klass != dns::kClassIN) continue;
      // One TXT record may carry several strings, which form one text without separators: "kestra"
      // "mar-" "token" becomes "kestramar-token". Separate records stay separate entries.
      if (want == dns::kTypeTXT) {
        std::string joined;
        for (const std::string& part : rr.rdata.strings) joined += part;
        out.records.push_back(std::move(joined));
      } else if (std::string text = addressText(rr); !text.empty()) {
        out.records.push_back(std::move(text));
      }
    }
    return out;
  }

 private:
  base::SystemClock clock_;
};

}  // namespace

std::shared_ptr<const DNSExchange> UDPExchange() { return std::make_shared<const udpExchange>(); }

}  // namespace kestramar::core
