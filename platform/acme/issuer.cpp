/*
 * Turns a list of DNS names into a certificate chain with a new private key by running the ACME
 * flow against one CA. Issue takes a signer from Account, creates the order, lets Authorize settle
 * its authorizations one after another, finalizes the ready order with a CSR, and checks the
 * downloaded chain before returning it. One context with a deadline is passed through all requests
 * and waits. The account is cached under a mutex and kept in storage, its key written before
 * registration and its URL after, so later calls and later issuers can reuse it.
 */
#include "platform/acme/issuer.h"

#include <boost/json.hpp>
#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <optional>

#include "platform/acme/certs.h"
#include "platform/acme/client.h"
#include "platform/acme/jose.h"
#include "platform/acme/wait.h"
#include "platform/base/encoding.h"

namespace kestramar::acme {

namespace json = boost::json;

namespace {

// Caps only our own doubling interval; a wait named by the CA is bounded by kMaxRetryAfter.
constexpr std::chrono::milliseconds kMaxPoll{10'000};
constexpr std::chrono::seconds kMaxRetryAfter{60};

// Upper case is outside the alphabet, so IssuerKey lowers the text first; otherwise capitals would
// turn into "-".
bool KeyAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The wait before the next poll: what the CA asked for, or our own
// doubling interval.
std::chrono::milliseconds NextPoll(std::optional<std::chrono::seconds> retry_after, std::chrono::milliseconds& own) {
  // The CA's figure is held between 100ms and 60s: a Retry-After of 0 waits 100ms instead of
  // spinning, and 3600 waits 60s. `own` stays as it is, so our doubling resumes where it stopped.
  if (retry_after) {
    auto d = std::min<std::chrono::milliseconds>(*retry_after, kMaxRetryAfter);
    return std::max(d, std::chrono::milliseconds(100));
  }
  // Returns the interval as it was before doubling: from 500ms the waits are 500, 1000, 2000,
  // 4000, 8000 and then 10000ms.
  auto d = own;
  own = std::min(own * 2, kMaxPoll);
  return d;
}

class AcmeIssuer final : public Issuer {
 public:
  // `o` is moved from first, so the other initialisers read opts_. That depends on opts_ being
  // declared before client_ and key_.
  explicit AcmeIssuer(AcmeIssuerOptions o)
      : opts_(std::move(o)), client_(opts_.transport, opts_.directory_url), key_(IssuerKey(opts_.directory_url)) {
    if (!opts_.clock) opts_.clock = std::make_shared<base::SystemClock>();
  }

  std::string Key() const override { return key_; }

  base::Result<IssuedCertificate> Issue(const base::Context& parent, const std::vector<std::string>& names,
                                        int attempt) override {
    if (names.empty()) return base::Fail("acme: no names to obtain a certificate for");
    // A CA validates a wildcard only over DNS (RFC 8555 7.1.3): without a
    // DNS-01 solver the order could never be authorised.
    bool wildcard = std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("*.", 0) == 0; });
    bool dns01 = std::any_of(opts_.solvers.begin(), opts_.solvers.end(), [](const auto& s) { return s.first == kDns01; });
    if (wildcard && !dns01) return base::Fail("acme: a wildcard needs the dns-01 challenge");
    // The polling loops below have no limit on their rounds and rely on this deadline to end.
    base::Context ctx = parent.WithDeadline(std::chrono::steady_clock::now() + opts_.limit);
    KM_ASSIGN_OR_RETURN(Signer signer, Account(ctx, false));
    auto order = client_.NewOrder(ctx, signer, names);
    if (!order) {
      // The CA forgot the account (a reset test CA, a deactivated account):
      // register the key again and retry once.
      const Problem* p = ProblemOf(order.error());
      // An error that carries no CA problem, such as a failed exchange, is returned at once, as is
      // any other kind of problem.
      if (!p || !(p->Is("accountDoesNotExist") || p->Is("unauthorized"))) return base::Fail(order.error());
      // Overwrites `signer`, so that the remaining requests are signed for the account that owns
      // the new order.
      KM_ASSIGN_OR_RETURN(signer, Account(ctx, true));
      order = client_.NewOrder(ctx, signer, names);
      if (!order) return base::Fail(order.error());
    }
    // The first authorization that fails ends the call, and the rest are not tried.
    for (const auto& url : order->authorizations) KM_TRY(Authorize(ctx, signer, url, attempt));

    // The order may still read "pending" just after its last authorization became valid. Any other
    // status ends the wait, and only "ready" may go on to finalization.
    KM_ASSIGN_OR_RETURN(Order o, WaitOrder(ctx, signer, *order, {"pending"}));
    if (o.status != "ready") return base::Fail(OrderFailure(o));
    // Each certificate gets its own key, made only once the order is ready. It is not stored here;
    // the caller receives it in the result.
    KM_ASSIGN_OR_RETURN(std::string key_pem, GenerateCertificateKey());
    KM_ASSIGN_OR_RETURN(std::string csr, MakeCsr(key_pem, names));
    KM_ASSIGN_OR_RETURN(o, client_.Finalize(ctx, signer, o, csr));
    // "ready" counts as waiting this time, since the CA may still report it just after accepting
    // the CSR.
    KM_ASSIGN_OR_RETURN(o, WaitOrder(ctx, signer, o, {"ready", "processing"}));
    if (o.status != "valid" || o.certificate.empty()) return base::Fail(OrderFailure(o));
    KM_ASSIGN_OR_RETURN(std::string chain, client_.DownloadCertificate(ctx, signer, o.certificate));

    // The chain is inspected together with the key made above, so a download that fails this check
    // is never returned as a success.
    auto info = InspectChain(chain, key_pem);
    if (!info) return base::Wrap(info, "acme: issued certificate");
    for (const auto& n : names) {
      if (!Covers(info->dns_names, base::ToLower(n))) {
        return base::Fail(fmt::format("acme: issued certificate does not cover {}", base::Quote(n)));
      }
    }
    IssuedCertificate out;
    out.names = names;
    out.chain_pem = std::move(chain);
    out.key_pem = std::move(key_pem);
    out.url = o.certificate;
    return out;
  }

 private:
  static std::string OrderFailure(const Order& o) {
    std::string msg = fmt::format("acme: order is {}", o.status.empty() ? "without status" : o.status);
    if (o.error) msg += ": " + o.error->Text();
    return msg;
  }

  // Polls the order while its status is one of `waiting`.
  base::Result<Order> WaitOrder(const base::Context& ctx, const Signer& s, Order o,
                                std::initializer_list<std::string_view> waiting) {
    // Local to the call, so each wait starts again from the configured interval.
    auto own = opts_.poll_interval;
    auto is_waiting = [&](const Order& x) {
      for (auto w : waiting) {
        if (x.status == w) return true;
      }
      return false;
    };
    // An order already past the waiting statuses is returned without a sleep or a request.
    while (is_waiting(o)) {
      KM_TRY(SleepFor(ctx, NextPoll(o.retry_after, own)));
      // The order is replaced whole, so the URL and the Retry-After used in the next round come
      // from the newest answer.
      KM_ASSIGN_OR_RETURN(o, client_.GetOrder(ctx, s, o.url));
    }
    return o;
  }

  // Settles one authorization: picks a challenge that a solver can answer, presents it, tells the
  // CA to check, and polls until the status is no longer "pending".
  base::Status Authorize(const base::Context& ctx, const Signer& s, const std::string& url, int attempt) {
    KM_ASSIGN_OR_RETURN(Authorization a, client_.GetAuthorization(ctx, s, url));
    const std::string& name = a.identifier.value;
    // The CA may reuse an earlier validation, in which case there is no challenge to answer.
    if (a.status == "valid") return base::Ok();
    if (a.status != "pending") {
      return base::Fail(fmt::format("acme: authorization for {} is {}", base::Quote(name), a.status));
    }
    // Solvers in order of preference, rotated by the attempt.
    std::vector<std::pair<std::string, std::shared_ptr<Solver>>> order = opts_.solvers;
    if (!order.empty()) {
      // With three solvers and attempt 4, 4 % 3 = 1, so the second goes first and the first goes
      // last. The emptiness check prevents a division by zero, and `attempt` must not be negative.
      std::rotate(order.begin(), order.begin() + (attempt % static_cast<int>(order.size())), order.end());
    }
    const Challenge* chosen = nullptr;
    std::shared_ptr<Solver> solver;
    // Solvers form the outer loop, so our preference decides and not the order in which the CA
    // lists its challenges.
    for (const auto& [type, sv] : order) {
      if (a.wildcard && type != kDns01) continue;
      for (const auto& c : a.challenges) {
        if (c.type == type && !c.token.empty() && !c.url.empty()) {
          chosen = &c;
          solver = sv;
          break;
        }
      }
      if (chosen) break;
    }
    if (!chosen) {
      std::string offered;
      for (const auto& c : a.challenges) offered += (offered.empty() ? "" : ", ") + c.type;
      return base::Fail(fmt::format("acme: no solver for the challenges offered for {} ({})", base::Quote(name),
                                    offered));
    }
    // Copies the challenge's data, because `chosen` points into a.challenges, which the polling
    // loop replaces. After that only `info` may be used.
    ChallengeInfo info{chosen->type, name, chosen->token, KeyAuthorization(chosen->token, s.key)};
    Emit(opts_.log, LogLevel::kInfo, "trying to solve challenge",
         {{"identifier", name}, {"challenge_type", info.type}, {"ca", opts_.directory_url}});
    if (auto st = solver->Present(ctx, info); !st) {
      return base::Fail(st.error().Wrap(fmt::format("acme: presenting {} for {}", info.type, base::Quote(name))));
    }
    // Built only after Present succeeded, so a failed Present gets no CleanUp call. From here on
    // every return runs it, including a timeout, and it needs no context. It holds references, so
    // it must be declared after `info` and `solver`.
    struct CleanUp {
      Solver& solver;
      const ChallengeInfo& info;
      const LogFunc& log;
      ~CleanUp() {
        solver.CleanUp(info);
        Emit(log, LogLevel::kDebug, "cleaned up challenge",
             {{"identifier", info.identifier}, {"challenge_type", info.type}});
      }
    } cleanup{*solver, info, opts_.log};
    Emit(opts_.log, LogLevel::kDebug, "presented challenge", {{"identifier", name}, {"challenge_type", info.type}});

    auto accepted = client_.AcceptChallenge(ctx, s, chosen->url);
    if (!accepted) return base::Fail(accepted.error());
    auto own = opts_.poll_interval;
    std::optional<std::chrono::seconds> retry_after;
    for (;;) {
      KM_TRY(SleepFor(ctx, NextPoll(retry_after, own)));
      KM_ASSIGN_OR_RETURN(a, client_.GetAuthorization(ctx, s, url));
      retry_after = a.retry_after;
      if (a.status == "pending") continue;
      if (a.status == "valid") {
        Emit(opts_.log, LogLevel::kInfo, "authorization finalized",
             {{"identifier", name}, {"authz_status", a.status}});
        return base::Ok();
      }
      // Builds text such as "invalid: " followed by the CA's explanation, taken only from
      // challenges of the type we answered.
      std::string why = a.status;
      for (const auto& c : a.challenges) {
        if (c.type == info.type && c.error) why += ": " + c.error->Text();
      }
      return base::Fail(fmt::format("acme: authorization for {} failed with {}: {}", base::Quote(name), info.type,
                                    why));
    }
  }

  // The account of this issuer and e-mail address: loaded from storage, or
  // registered (again, with `fresh`) and stored.
  base::Result<Signer> Account(const base::Context& ctx, bool fresh) {
    // Held across the storage and network calls, so that concurrent first calls wait for one
    // registration instead of each making an account.
    std::lock_guard lock(mu_);
    if (account_ && !fresh) return *account_;
    const std::string prefix = AccountPrefix(key_, opts_.email);
    std::optional<AccountKey> key;
    if (auto pem = opts_.storage->Load(ctx, prefix + "/account.key")) {
      auto k = AccountKey::FromPem(*pem);
      // A stored key that cannot be read is an error and is not replaced, since overwriting it
      // would lose the account. For the same reason only kNotExist leads to a new key below.
      if (!k) return base::Wrap(k, "acme: stored account key");
      key = *k;
    } else if (!pem.error().Is(kNotExist)) {
      return base::Fail(pem.error());
    } else {
      KM_ASSIGN_OR_RETURN(key, AccountKey::Generate());
      // Kept before registering, so that a crash cannot orphan an account.
      KM_TRY(opts_.storage->Store(ctx, prefix + "/account.key", key->ToPem()));
    }
    // With `fresh` the stored URL is ignored but the key is kept. Metadata that is damaged or has
    // no URL falls through to registration as well, where a CA answers a known key with its
    // existing account.
    if (!fresh) {
      if (auto meta = opts_.storage->Load(ctx, prefix + "/account.json")) {
        boost::system::error_code ec;
        json::value v = json::parse(*meta, ec);
        if (!ec && v.is_object()) {
          if (auto* url = v.get_object().if_contains("url"); url && url->is_string() && !url->get_string().empty()) {
            account_ = Signer{*key, std::string(url->get_string())};
            return *account_;
          }
        }
      }
    }
    KM_ASSIGN_OR_RETURN(Directory d, client_.GetDirectory(ctx));
    if (!d.terms_of_service.empty() && !opts_.agree_terms) {
      return base::Fail("acme: the CA's terms of service were not agreed to");
    }
    if (d.external_account_required) {
      return base::Fail("acme: the CA requires external account binding, which is not supported");
    }
    std::vector<std::string> contact;
    if (!opts_.email.empty()) contact.push_back("mailto:" + opts_.email);
    // The type needs its namespace because this method has the same name and hides it.
    KM_ASSIGN_OR_RETURN(acme::Account acct, client_.NewAccount(ctx, *key, contact, opts_.agree_terms));
    json::object meta{{"url", acct.url}, {"directory", opts_.directory_url}};
    json::array c;
    for (const auto& v : contact) c.emplace_back(v);
    meta["contact"] = std::move(c);
    meta["registered_at"] = base::UnixMillis(opts_.clock->Now());
    // If this fails, account_ stays unset and the next call registers the same key again.
    KM_TRY(opts_.storage->Store(ctx, prefix + "/account.json", json::serialize(meta)));
    Emit(opts_.log, LogLevel::kInfo, "registered ACME account", {{"ca", opts_.directory_url}, {"account", acct.url}});
    account_ = Signer{*key, acct.url};
    return *account_;
  }

  AcmeIssuerOptions opts_;
  Client client_;
  std::string key_;
  std::mutex mu_;
  // Empty until Account first succeeds; access it only with mu_ held.
  std::optional<Signer> account_;
};

}  // namespace

std::string IssuerKey(std::string_view directory_url) {
  std::string_view u = directory_url;
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  std::string out = base::ToLower(u);
  for (char& c : out) {
    if (!KeyAlphabet(c)) c = '-';
  }
  // These results would be an empty or a relative path step in a storage key; ".." becomes "ca..".
  if (out.empty() || out == "." || out == "..") out = "ca" + out;
  return out;
}

std::string AccountPrefix(std::string_view issuer_key, std::string_view email) {
  // An address goes through SafeSegment because it is used as a single path segment and may hold
  // characters that a key must not.
  return fmt::format("accounts/{}/{}", issuer_key, email.empty() ? std::string("default") : SafeSegment(email));
}

std::shared_ptr<Issuer> NewAcmeIssuer(AcmeIssuerOptions options) {
  return std::make_shared<AcmeIssuer>(std::move(options));
}

}  // namespace kestramar::acme
