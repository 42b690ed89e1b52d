#include "platform/acme/challenges.h"

#include "platform/base/encoding.h"

namespace kestramar::acme {

class ChallengeStore::HttpSolver final : public Solver {
 public:
  explicit HttpSolver(std::shared_ptr<ChallengeStore> s) : s_(std::move(s)) {}
  base::Status Present(const base::Context&, const ChallengeInfo& c) override {
    std::lock_guard lock(s_->mu_);
    s_->http_[c.token] = HttpEntry{base::ToLower(c.identifier), c.key_authorization};
    return base::Ok();
  }
  void CleanUp(const ChallengeInfo& c) override {
    std::lock_guard lock(s_->mu_);
    s_->http_.erase(c.token);
  }

 private:
  std::shared_ptr<ChallengeStore> s_;
};

class ChallengeStore::AlpnSolver final : public Solver {
 public:
  explicit AlpnSolver(std::shared_ptr<ChallengeStore> s) : s_(std::move(s)) {}
  base::Status Present(const base::Context&, const ChallengeInfo& c) override {
    KM_ASSIGN_OR_RETURN(ChallengeCertificate cert,
                        MakeTlsAlpnCertificate(c.identifier, c.key_authorization, s_->clock_->Now()));
    std::lock_guard lock(s_->mu_);
    s_->alpn_[base::ToLower(c.identifier)] = std::make_shared<const ChallengeCertificate>(std::move(cert));
    return base::Ok();
  }
  void CleanUp(const ChallengeInfo& c) override {
    std::lock_guard lock(s_->mu_);
    s_->alpn_.erase(base::ToLower(c.identifier));
  }

 private:
  std::shared_ptr<ChallengeStore> s_;
};

ChallengeStore::ChallengeStore(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = std::make_shared<base::SystemClock>();
}

std::optional<std::string> ChallengeStore::HttpAnswer(std::string_view host, std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = http_.find(token);
  if (it == http_.end()) return std::nullopt;
  if (host != it->second.host) return std::nullopt;
  return it->second.key_authorization;
}

std::shared_ptr<const ChallengeCertificate> ChallengeStore::TlsAlpnAnswer(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = alpn_.find(name);
  return it == alpn_.end() ? nullptr : it->second;
}

std::shared_ptr<Solver> ChallengeStore::Http01Solver() { return std::make_shared<HttpSolver>(shared_from_this()); }
std::shared_ptr<Solver> ChallengeStore::TlsAlpn01Solver() { return std::make_shared<AlpnSolver>(shared_from_this()); }

}  // namespace kestramar::acme
