#pragma once
// The protocol of RFC 8555, one call per exchange: the directory, nonces,
// accounts, orders, authorisations, challenges, finalisation and the
// certificate download. The flow that strings them together is the issuer's.
//
// Every POST is a JWS signed by the account key, with a fresh nonce; a
// "badNonce" refusal is retried with the nonce that came with it. Calls
// block: run them off the network threads.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acme/jose.h"
#include "platform/acme/transport.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::acme {

inline constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";

// A problem document (RFC 7807) the CA answered with.
struct Problem {
  std::string type;  // "urn:ietf:params:acme:error:badNonce"
  std::string detail;
  int status = 0;
  std::string identifier;  // of a subproblem
  std::vector<Problem> subproblems;

  // Whether the type is the ACME error `name` ("badNonce").
  bool Is(std::string_view name) const;
  std::string Text() const;  // "detail (type)", with the subproblems
};

// The Problem of a failure the CA reported, or null.
const Problem* ProblemOf(const base::Failure& f);

struct Directory {
  std::string new_nonce, new_account, new_order, revoke_cert, key_change;
  std::string terms_of_service;
  bool external_account_required = false;
};

struct Identifier {
  std::string type = "dns";
  std::string value;
};

struct Account {
  std::string url;  // the key id ("kid")
  std::string status;
  std::vector<std::string> contact;
};

struct Order {
  std::string url;
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<Identifier> identifiers;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::optional<Problem> error;
  // How long the CA asked to wait before the next poll (Retry-After).
  std::optional<std::chrono::seconds> retry_after;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string status;
  std::string token;
  std::optional<Problem> error;
};

struct Authorization {
  std::string url;
  std::string status;  // pending, valid, invalid, deactivated, expired, revoked
  Identifier identifier;
  bool wildcard = false;
  std::vector<Challenge> challenges;
  std::optional<std::chrono::seconds> retry_after;
};

// The signer of requests: the account key and, once registered, its URL.
struct Signer {
  AccountKey key;
  std::string kid;  // empty before the account exists: the JWK is sent
};

class Client {
 public:
  Client(std::shared_ptr<Transport> transport, std::string directory_url);

  const std::string& DirectoryUrl() const { return directory_url_; }
  // Fetched once, then kept.
  base::Result<Directory> GetDirectory(const base::Context& ctx);

  // Creates the account of the key, or finds the existing one (the CA
  // answers both with the account URL).
  base::Result<Account> NewAccount(const base::Context& ctx, const AccountKey& key,
                                   const std::vector<std::string>& contact, bool agree_terms);
  base::Result<Order> NewOrder(const base::Context& ctx, const Signer& s, const std::vector<std::string>& names);
  base::Result<Order> GetOrder(const base::Context& ctx, const Signer& s, const std::string& url);
  base::Result<Authorization> GetAuthorization(const base::Context& ctx, const Signer& s, const std::string& url);
  // Tells the CA that the challenge is ready to be checked.
  base::Result<Challenge> AcceptChallenge(const base::Context& ctx, const Signer& s, const std::string& url);
  base::Result<Order> Finalize(const base::Context& ctx, const Signer& s, const Order& order, std::string_view csr_der);
  // The chain in PEM form, leaf first.
  base::Result<std::string> DownloadCertificate(const base::Context& ctx, const Signer& s, const std::string& url);

 private:
  struct Posted {
    HttpResponse response;
    std::string location;
  };
  // A signed POST; an empty payload is a POST-as-GET.
  base::Result<Posted> Post(const base::Context& ctx, const AccountKey& key, std::string_view kid,
                            const std::string& url, std::string_view payload, std::string_view accept = {});
  base::Result<std::string> Nonce(const base::Context& ctx);
  void Remember(const HttpResponse& r);

  std::shared_ptr<Transport> transport_;
  std::string directory_url_;
  mutable std::mutex mu_;
  std::optional<Directory> directory_;
  std::vector<std::string> nonces_;
};

}  // namespace kestramar::acme
