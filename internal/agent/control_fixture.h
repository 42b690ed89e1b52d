#pragma once
// Tests of this package against the real control server on a real database:
// an organisation written from fixture JSON, the server's handler reached in
// process, and control clients whose machines are the organisation's
// devices.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/control/db_writer.h"
#include "internal/control/routes_testing.h"
#include "internal/controlclient/client.h"
#include "platform/http/byte_stream.h"
#include "platform/http/server.h"

namespace kestramar::agent {

class InProcessControlTest : public control::testing::RoutesTest {
 protected:
  // Writes `org` and serves the control server's handler in process.
  void StartControl(std::string_view org) {
    using namespace std::chrono_literals;
    namespace asio = boost::asio;
    auto w = control::testing::WriteFixture(ctx_, store(), org, {.now_ms = base::UnixMillis(clock_.Now())});
    ASSERT_TRUE(w) << w.error().message();
    http::ServerOptions so;
    so.handler = srv_->Handler();
    so.read_header_timeout = 10s;
    front_ = std::make_shared<http::Server>(rt_.io(), std::move(so));
    controlclient::HTTPOptions ho;
    ho.in_process = true;
    ho.dial = [front = front_](base::Context, std::string,
                               std::string) -> http::Task<base::Result<http::ByteStreamPtr>> {
      auto [mine, theirs] = http::MakePipe(co_await asio::this_coro::executor);
      front->ServeConn(http::Conn{std::move(theirs), "127.0.0.1:1", "pipe"});
      co_return std::move(mine);
    };
    http_ = std::make_shared<controlclient::HTTPClient>(ho);
    auto key = asio::co_spawn(rt_.io(),
                              controlclient::FetchServerKey(base::Context::Background(), *http_,
                                                            "https://kestramar.test/"),
                              asio::use_future)
                   .get();
    ASSERT_TRUE(key) << key.error().message();
    serverKey_ = *key;
  }
  void TearDown() override {
    for (auto& c : clients_) c->Close();
    clients_.clear();
    if (front_) front_->Close();
    RoutesTest::TearDown();
  }

  // A control client whose machine key is that of `device`.
  std::shared_ptr<controlclient::Client> ClientOf(const std::string& device) {
    auto c = std::make_shared<controlclient::Client>(rt_.io().get_executor(), clientClock_);
    c->Server = "https://kestramar.test";
    c->HTTP = http_;
    c->Machine = controlproto::NewMachinePrivate();
    c->ServerKey = serverKey_;
    c->OS = "linux";
    Exec("UPDATE devices SET machine_key = ?1 WHERE id = ?2", {c->Machine.Public().String(), device});
    clients_.push_back(c);
    return c;
  }

  base::SystemClock clientClock_;
  std::shared_ptr<http::Server> front_;
  std::shared_ptr<controlclient::HTTPClient> http_;
  controlproto::MachineKey serverKey_;
  std::vector<std::shared_ptr<controlclient::Client>> clients_;
};

}  // namespace kestramar::agent
