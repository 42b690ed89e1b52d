#include "platform/http/kept_handlers.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <vector>

namespace kestramar::http {

namespace {

// The objects of one execution context that keep handlers.
class keptHandlers final : public boost::asio::execution_context::service {
 public:
  using key_type = keptHandlers;
  static inline boost::asio::execution_context::id id;
  explicit keptHandlers(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  void Add(std::weak_ptr<KeepsHandlers> holder) {
    std::lock_guard lock(mu_);
    // Entries of objects already gone are swept once the list has doubled
    // since the last sweep, so it stays within twice the live objects.
    if (holders_.size() >= sweep_at_) {
      std::erase_if(holders_, [](const std::weak_ptr<KeepsHandlers>& h) { return h.expired(); });
      sweep_at_ = std::max<std::size_t>(kFirstSweep, 2 * holders_.size());
    }
    holders_.push_back(std::move(holder));
  }

 private:
  static constexpr std::size_t kFirstSweep = 64;

  void shutdown() override {
    std::vector<std::shared_ptr<KeepsHandlers>> live;
    {
      std::lock_guard lock(mu_);
      for (const auto& h : holders_) {
        if (auto s = h.lock()) live.push_back(std::move(s));
      }
      holders_.clear();
    }
    for (const auto& s : live) s->DropHandlers();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<KeepsHandlers>> holders_;
  std::size_t sweep_at_ = kFirstSweep;
};

}  // namespace

void DropHandlersOnShutdown(const boost::asio::any_io_executor& ex, std::weak_ptr<KeepsHandlers> holder) {
  boost::asio::use_service<keptHandlers>(boost::asio::query(ex, boost::asio::execution::context))
      .Add(std::move(holder));
}

}  // namespace kestramar::http
