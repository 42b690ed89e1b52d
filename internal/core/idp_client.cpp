#include "internal/core/idp_client.h"

#include <utility>

namespace kestramar::core {

IdPClient::IdPClient(std::function<std::string()> public_url) : public_url_(std::move(public_url)) {}

std::string IdPClient::RedirectURI() const { return public_url_() + std::string(kCallbackPath); }

std::shared_ptr<const IdPClient::Provider> IdPClient::Cached(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

bool IdPClient::Has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return cache_.find(key) != cache_.end();
}

void IdPClient::Remember(std::string key, std::shared_ptr<const Provider> provider) {
  std::lock_guard lock(mu_);
  cache_.insert_or_assign(std::move(key), std::move(provider));
}

void IdPClient::Forget(std::string_view idp_id) {
  const std::string refresh = RefreshKey(idp_id);
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(idp_id); it != cache_.end()) cache_.erase(it);
  if (auto it = cache_.find(refresh); it != cache_.end()) cache_.erase(it);
}

std::string IdPClient::RefreshKey(std::string_view idp_id) { return std::string(idp_id) + "#refresh"; }

}  // namespace kestramar::core
