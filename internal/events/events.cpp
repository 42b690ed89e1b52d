/*
 * Keeps one handler list per kind and one for all kinds. Publish copies the matching lists under
 * the shared lock and calls the copies after releasing it, so a handler may itself subscribe or
 * publish.
 */
#include "internal/events/events.h"

#include <mutex>

namespace kestramar::events {

void Bus::Subscribe(Handler handler, std::initializer_list<Kind> kinds) {
  Subscribe(std::move(handler), std::vector<Kind>(kinds));
}

void Bus::Subscribe(Handler handler, const std::vector<Kind>& kinds) {
  std::unique_lock lock(mu_);
  if (kinds.empty()) {
    all_.push_back(std::move(handler));
    return;
  }
  for (const auto& kind : kinds) subs_[kind].push_back(handler);
}

void Bus::Publish(const Event& event) const {
  std::vector<Handler> run;
  {
    std::shared_lock lock(mu_);
    if (auto it = subs_.find(event.Kind); it != subs_.end()) run = it->second;
    run.insert(run.end(), all_.begin(), all_.end());
  }
  for (const auto& handler : run) handler(event);
}

}  // namespace kestramar::events
