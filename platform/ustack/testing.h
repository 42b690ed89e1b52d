#pragma once
// Tests only: an event loop on a thread of its own, a way to run a
// coroutine to its end from the test thread, and two stacks joined back to
// back over an in-memory packet pipe.

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/testing/io_loop.h"
#include "platform/packet/pipe.h"
#include "platform/ustack/device_link.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/udp_conn.h"

namespace kestramar::ustack::testutil {

namespace asio = boost::asio;

using Loop = base::testutil::IoLoop;

// Runs `task` on `ex` and waits for its value.
template <class T>
T RunTask(asio::any_io_executor ex, base::Task<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

// Waits until everything posted to the stack's strand so far has run.
inline void Settle(Stack& s) {
  std::promise<void> done;
  asio::post(s.executor(), [&] { done.set_value(); });
  done.get_future().wait();
}

// The listener's next established connection, or its failure once it is
// closed.
inline base::Task<base::Result<std::unique_ptr<TcpConn>>> Accept(TcpListener& l) {
  auto got = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(base::Result<http::Conn>)>(
      [&l](auto handler) {
        l.Accept([h = std::make_shared<decltype(handler)>(std::move(handler))](base::Result<http::Conn> c) mutable {
          std::move (*h)(std::move(c));
        });
      },
      asio::use_awaitable);
  if (!got) co_return base::Fail(got.error());
  co_return std::unique_ptr<TcpConn>(static_cast<TcpConn*>(got->stream.release()));
}

inline netip::Addr A(const char* text) { return *netip::Addr::Parse(text); }
inline netip::Prefix P(const char* text) { return *netip::Prefix::Parse(text); }

// Two stacks over a pipe: a has 100.64.0.1/24 and fd00::1/64, b has .2 and
// ::2, each with default routes through NIC 1.
struct Pair {
  explicit Pair(Loop& loop, packet::PacketPipeOptions pipe = {}, Options options = {})
      : clock(std::chrono::system_clock::now()) {
    auto [da, db] = packet::MakePacketPipe(loop.io.get_executor(), std::move(pipe));
    dev_a = std::move(da);
    dev_b = std::move(db);
    link_a = std::make_shared<DeviceLink>(*dev_a);
    link_b = std::make_shared<DeviceLink>(*dev_b);
    a = std::make_unique<Stack>(loop.io.get_executor(), clock, base::Logger(), options);
    b = std::make_unique<Stack>(loop.io.get_executor(), clock, base::Logger(), options);
    Setup(*a, link_a, "100.64.0.1/24", "fd00::1/64");
    Setup(*b, link_b, "100.64.0.2/24", "fd00::2/64");
  }
  ~Pair() {
    a->Close();
    b->Close();
    link_a->Close();
    link_b->Close();
  }
  static void Setup(Stack& s, std::shared_ptr<Link> link, const char* v4, const char* v6) {
    if (!s.CreateNic(1, std::move(link))) std::abort();
    if (!s.AddAddress(1, P(v4)) || !s.AddAddress(1, P(v6))) std::abort();
    if (!s.SetRoutes({{P("0.0.0.0/0"), 1}, {P("::/0"), 1}})) std::abort();
  }

  base::ManualClock clock;
  std::unique_ptr<packet::PipeDevice> dev_a, dev_b;
  std::shared_ptr<DeviceLink> link_a, link_b;
  std::unique_ptr<Stack> a, b;
};

}  // namespace kestramar::ustack::testutil
