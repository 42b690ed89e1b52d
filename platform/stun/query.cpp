#include "platform/stun/query.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/packet/datagram_conn.h"
#include "platform/stun/message.h"

namespace kestramar::stun {

namespace {
constexpr auto kFirstWait = std::chrono::milliseconds(500);
constexpr auto kLongestWait = std::chrono::seconds(8);
}  // namespace

base::Task<base::Result<netip::AddrPort>> Query(base::Context ctx, boost::asio::any_io_executor ex,
                                                 std::string server, const base::Clock& clock) {
  auto conn = co_await packet::DialUdp(ex, server);
  if (!conn) co_return base::Fail("stun: " + server + ": " + conn.error().message());
  const TxID tx = NewTxID();
  const auto request = BindingRequest(tx);
  std::array<std::uint8_t, 1500> buf;
  std::chrono::nanoseconds wait = kFirstWait;
  base::Result<netip::AddrPort> outcome = base::Fail("stun: " + server + ": no response");
  for (;;) {
    if (auto err = ctx.Err()) {
      outcome = base::Fail("stun: " + server + ": no response: " + err->message());
      break;
    }
    if (auto st = co_await (*conn)->Write(ctx, request); !st) {
      outcome = base::Fail("stun: " + server + ": " + st.error().message());
      break;
    }
    const base::Context round = ctx.WithTimeout(wait, clock);
    bool answered = false;
    while (!answered) {
      auto n = co_await (*conn)->Read(round, buf);
      if (!n) break;  // this round's time is up (or the caller's context ended)
      auto r = ParseBindingResponse(std::span(buf).first(*n));
      if (r && r->tx == tx) {
        outcome = r->mapped;
        answered = true;
      }
    }
    if (answered) break;
    wait = std::min<std::chrono::nanoseconds>(wait * 2, kLongestWait);
  }
  (*conn)->Close();
  co_return outcome;
}

}  // namespace kestramar::stun
