// The name resolver of the packet filter: looks up the host names that
// rules name as destinations, on a signal from Apply and every 5 minutes,
// and rebuilds the filter when an answer changed.

#include <algorithm>

#include "internal/dataplane/engine_impl.h"

namespace kestramar::dataplane {

namespace {

constexpr auto kResolveEvery = std::chrono::minutes(5);
constexpr auto kPerName = std::chrono::seconds(5);
constexpr std::size_t kAtOnce = 16;

// One round of lookups, shared by its workers.
struct lookupRound {
  explicit lookupRound(boost::asio::any_io_executor ex) : done(ex) {}
  std::vector<std::string> names;
  std::vector<std::optional<std::vector<netip::Addr>>> got;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> left{0};
  base::Wakeup done;
  void finished() {
    if (left.fetch_sub(1) == 1) done.Notify();
  }
};

}  // namespace

base::Task<void> engine::resolveLoop() {
  const base::Context ctx = group->context();
  for (;;) {
    {
      base::Timer tick = clock->After(kResolveEvery, [w = resolve.get()] { w->Notify(); });
      if (!co_await resolve->Wait(ctx)) co_return;
    }
    std::vector<std::string> names;
    {
      std::lock_guard lock(mu);
      if (closed) co_return;
      if (const auto s = current(); s->nm) names = filterHosts(*s->nm);
    }
    const auto old = hosts();
    hostMap next;
    if (!names.empty()) {
      auto round = std::make_shared<lookupRound>(group->executor());
      round->names = names;
      round->got.resize(names.size());
      const std::size_t workers = std::min(kAtOnce, names.size());
      round->left = workers;
      for (std::size_t w = 0; w < workers; ++w) {
        auto work = [](engine* e, std::shared_ptr<lookupRound> r, base::Context c) -> base::Task<void> {
          for (std::size_t i; (i = r->next.fetch_add(1)) < r->names.size();) {
            base::Context one = c.WithTimeout(kPerName, *e->clock);
            auto addrs = co_await e->lookupHost(one, r->names[i]);
            one.Cancel();
            if (!addrs) continue;  // the name keeps what it had
            std::vector<netip::Addr> v;
            for (const auto& a : *addrs) v.push_back(a.Unmap());
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
            r->got[i] = std::move(v);
          }
          r->finished();
        };
        if (!group->Spawn("name lookups", work(this, round, ctx))) round->finished();
      }
      if (!co_await round->done.Wait(ctx)) co_return;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (round->got[i]) {
          next[names[i]] = std::move(*round->got[i]);
        } else if (auto it = old->find(names[i]); it != old->end()) {
          next[names[i]] = it->second;
        } else {
          next[names[i]] = {};
        }
      }
    }
    if (next != *old) {
      auto held = std::make_shared<const hostMap>(std::move(next));
      hosts_.store(held);
      std::lock_guard lock(mu);
      if (closed) co_return;
      if (const auto s = current(); s->nm) {
        eng->InstallFilter(buildFilter(*s->nm, *s, *held));
        if (made.filter) made.filter->hosts = held;
      }
    }
    resolveRounds.Add();
  }
}

}  // namespace kestramar::dataplane
