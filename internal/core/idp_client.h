#pragma once
// The client side towards upstream identity providers, as far as the
// domain service needs it: the callback URL that every provider redirects
// to, the time limit of its HTTP requests, and the cache of discovered
// providers, which a change of a provider's settings drops.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestramar::core {

class IdPClient {
 public:
  // What discovery found about one provider; defined by the sign-in code
  // that fills the cache.
  struct Provider;

  static constexpr std::chrono::seconds kHTTPTimeout{15};
  static constexpr std::string_view kCallbackPath = "/auth/callback";

  // `public_url` is asked at every use of the redirect URI.
  explicit IdPClient(std::function<std::string()> public_url);

  // The public URL + "/auth/callback", as the public URL is now.
  std::string RedirectURI() const;
  // The limit of each request to a provider (a plain client: providers may
  // be on private networks).
  std::chrono::milliseconds HTTPTimeout() const { return kHTTPTimeout; }

  // The cache: a provider by id, and its variant for refreshing tokens
  // under RefreshKey(id).
  std::shared_ptr<const Provider> Cached(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Remember(std::string key, std::shared_ptr<const Provider> provider);
  // Drops the cached provider `idp_id` and its refresh variant.
  void Forget(std::string_view idp_id);
  static std::string RefreshKey(std::string_view idp_id);

 private:
  std::function<std::string()> public_url_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Provider>, std::less<>> cache_;  // guarded by mu_
};

}  // namespace kestramar::core
