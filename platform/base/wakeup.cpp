#include "platform/base/wakeup.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/asio_context.h"

namespace kestramar::base {

namespace asio = boost::asio;

// A channel of capacity one: a send that finds it full is the dropped
// second signal.
struct Wakeup::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Wakeup::Wakeup(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}
Wakeup::~Wakeup() = default;

void Wakeup::Notify() { static_cast<void>(impl_->channel.try_send(boost::system::error_code{})); }

bool Wakeup::Pending() const { return impl_->channel.ready(); }

Task<Status> Wakeup::Wait(Context ctx) {
  auto impl = impl_;
  // A pending signal is taken without suspending.
  if (impl->channel.try_receive([](boost::system::error_code) {})) co_return Ok();
  co_return co_await WithContext(std::move(ctx), impl->channel.async_receive(asio::use_awaitable));
}

}  // namespace kestramar::base
