#pragma once
// Tests only: a gateway agent whose every operation the test scripts, and
// a stream that stays silent until its read is cancelled.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

#include "internal/server/gateway_agent.h"
#include "platform/base/watched_count.h"
#include "platform/http/byte_stream.h"

namespace kestramar::server::testutil {

class ScriptedAgent final : public gatewayAgent {
 public:
  base::Status Start() override { return start ? start() : base::Ok(); }
  void Close() override {
    closed.TryAdd(1);
    if (onClose) onClose();
  }
  base::Task<base::Status> Login(base::Context, localapi::LoginRequest req) override {
    {
      std::lock_guard lock(mu);
      logins.push_back(req);
    }
    base::Status st = login ? login(req) : base::Ok();
    loginCalls.TryAdd(1 << 20);
    co_return st;
  }
  localapi::Status Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  std::vector<std::string> StackRefs(std::string_view kind) override {
    refCalls.TryAdd(1 << 20);
    std::lock_guard lock(mu);
    return kind == "entry" ? entry : std::vector<std::string>{};
  }
  base::Task<base::Result<http::ByteStreamPtr>> StackDial(base::Context ctx, std::string key,
                                                          netip::AddrPort dst) override {
    dials.TryAdd(1 << 20);
    if (!dial) co_return base::Fail("the stack is not running");
    auto dialled = dial(ctx, key, dst);
    co_return co_await std::move(dialled);
  }
  base::Task<base::Result<localapi::PingResult>> StackPing(base::Context, std::string key,
                                                           netip::Addr addr) override {
    if (!ping) co_return base::Fail("the stack is not running");
    co_return ping(key, addr);
  }
  http::Task<bool> ServeRelay(http::ResponseWriter& w, http::Request& r) override {
    if (!relay) co_return false;
    relay(w, r);
    co_return true;
  }
  bool ServeEntryConn(std::string_view name, http::Conn&& conn) override {
    return entryConn ? entryConn(name, conn) : false;
  }
  base::Task<bool> ServeEntryHTTP(http::ResponseWriter& w, http::Request& r) override {
    co_return entryHTTP ? entryHTTP(w, r) : false;
  }

  std::mutex mu;
  localapi::Status status;
  std::vector<std::string> entry;
  std::vector<localapi::LoginRequest> logins;
  std::function<base::Status()> start;
  std::function<void()> onClose;
  std::function<base::Status(const localapi::LoginRequest&)> login;
  std::function<base::Task<base::Result<http::ByteStreamPtr>>(base::Context, std::string, netip::AddrPort)> dial;
  std::function<base::Result<localapi::PingResult>(const std::string&, netip::Addr)> ping;
  std::function<void(http::ResponseWriter&, http::Request&)> relay;
  // Takes the connection (moving it out) when it serves the name.
  std::function<bool(std::string_view, http::Conn&)> entryConn;
  std::function<bool(http::ResponseWriter&, http::Request&)> entryHTTP;
  base::WatchedCount closed, loginCalls, refCalls, dials;
};

// Accepts every write and never answers: a read waits until it is
// cancelled or the stream is closed. Counts the reads begun.
class SilentStream final : public http::ByteStream {
 public:
  SilentStream(executor_type ex, base::WatchedCount* reads) : ex_(std::move(ex)), reads_(reads) {}
  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(boost::asio::mutable_buffer, IoHandler handler) override {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    pending_.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([this](boost::asio::cancellation_type) { Fail(boost::asio::error::operation_aborted); });
    }
    if (reads_) reads_->TryAdd(1 << 30);
  }
  void AsyncWriteSome(boost::asio::const_buffer b, IoHandler handler) override {
    auto h = std::make_shared<std::optional<IoHandler>>(std::move(handler));
    boost::asio::post(ex_, [h, n = b.size()] { std::move(**h)(boost::system::error_code(), n); });
  }
  void Close() override { Fail(boost::asio::error::operation_aborted); }

 private:
  void Fail(boost::system::error_code ec) {
    if (!pending_) return;
    auto h = std::make_shared<std::optional<IoHandler>>(std::move(*pending_));
    pending_.reset();
    boost::asio::post(ex_, [h, ec] { std::move(**h)(ec, 0); });
  }
  executor_type ex_;
  base::WatchedCount* reads_;
  std::optional<IoHandler> pending_;
};

}  // namespace kestramar::server::testutil
