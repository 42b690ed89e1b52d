#include "platform/acme/client.h"

#include <boost/json.hpp>
#include <charconv>
#include <fmt/format.h>

#include "platform/base/encoding.h"

namespace kestramar::acme {

namespace json = boost::json;

namespace {

constexpr int kNonceRetries = 5;
constexpr std::string_view kJose = "application/jose+json";

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

std::vector<std::string> Strings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().get_array()) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

Problem ParseProblemObject(const json::object& o) {
  Problem p;
  p.type = Str(o, "type");
  p.detail = Str(o, "detail");
  if (auto it = o.find("status"); it != o.end() && it->value().is_int64()) {
    p.status = static_cast<int>(it->value().get_int64());
  }
  if (auto it = o.find("identifier"); it != o.end() && it->value().is_object()) {
    p.identifier = Str(it->value().get_object(), "value");
  }
  if (auto it = o.find("subproblems"); it != o.end() && it->value().is_array()) {
    for (const auto& v : it->value().get_array()) {
      if (v.is_object()) p.subproblems.push_back(ParseProblemObject(v.get_object()));
    }
  }
  return p;
}

std::optional<Problem> OptionalProblem(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return std::nullopt;
  return ParseProblemObject(it->value().get_object());
}

base::Result<json::object> ParseObject(std::string_view body, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return base::Fail(fmt::format("acme: {}: the CA's answer is not a JSON object", what));
  return std::move(v.get_object());
}

Problem ProblemFromResponse(const HttpResponse& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  Problem p;
  if (!ec && v.is_object()) p = ParseProblemObject(v.get_object());
  if (p.status == 0) p.status = r.status;
  if (p.type.empty() && p.detail.empty()) {
    std::string_view body = base::TrimSpace(r.body);
    p.detail = fmt::format("HTTP {}{}{}", r.status, body.empty() ? "" : ": ", body.substr(0, 200));
  }
  return p;
}

base::Failure ProblemFailure(Problem p) {
  std::string msg = p.Text();
  return base::Failure::WithPayload(std::move(msg), std::move(p));
}

std::optional<std::chrono::seconds> ParseRetryAfter(const HttpResponse& r) {
  std::string v(base::TrimSpace(r.Header("Retry-After")));
  long long secs = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || secs < 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

Order ParseOrder(const json::object& o, std::string url, const HttpResponse& r) {
  Order out;
  out.url = std::move(url);
  out.status = Str(o, "status");
  out.finalize = Str(o, "finalize");
  out.certificate = Str(o, "certificate");
  out.authorizations = Strings(o, "authorizations");
  if (auto it = o.find("identifiers"); it != o.end() && it->value().is_array()) {
    for (const auto& v : it->value().get_array()) {
      if (v.is_object()) out.identifiers.push_back({Str(v.get_object(), "type"), Str(v.get_object(), "value")});
    }
  }
  out.error = OptionalProblem(o, "error");
  out.retry_after = ParseRetryAfter(r);
  return out;
}

Challenge ParseChallenge(const json::object& o) {
  Challenge c;
  c.type = Str(o, "type");
  c.url = Str(o, "url");
  c.status = Str(o, "status");
  c.token = Str(o, "token");
  c.error = OptionalProblem(o, "error");
  return c;
}

// Tokens are base64url text (RFC 8555 section 8.1); anything else would
// end up in a file name or a response.
bool ValidToken(std::string_view t) {
  if (t.empty() || t.size() > 256) return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Problem::Is(std::string_view name) const {
  return type.size() == kErrorPrefix.size() + name.size() && type.starts_with(kErrorPrefix) &&
         std::string_view(type).substr(kErrorPrefix.size()) == name;
}

std::string Problem::Text() const {
  std::string out = detail.empty() ? std::string("error") : detail;
  if (!type.empty()) out += " (" + type + ")";
  for (const auto& sp : subproblems) {
    out += "; ";
    if (!sp.identifier.empty()) out += sp.identifier + ": ";
    out += sp.Text();
  }
  return out;
}

const Problem* ProblemOf(const base::Failure& f) {
  for (const base::Failure* c = &f; c; c = c->cause()) {
    if (const auto* p = c->As<Problem>()) return p;
  }
  return nullptr;
}

Client::Client(std::shared_ptr<Transport> transport, std::string directory_url)
    : transport_(std::move(transport)), directory_url_(std::move(directory_url)) {}

base::Result<Directory> Client::GetDirectory(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (directory_) return *directory_;
  }
  HttpRequest req;
  req.url = directory_url_;
  KM_ASSIGN_OR_RETURN(HttpResponse r, transport_->Do(ctx, req));
  if (r.status != 200) return base::Fail(ProblemFailure(ProblemFromResponse(r)).Wrap("acme: directory"));
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(r.body, "directory"));
  Directory d;
  d.new_nonce = Str(o, "newNonce");
  d.new_account = Str(o, "newAccount");
  d.new_order = Str(o, "newOrder");
  d.revoke_cert = Str(o, "revokeCert");
  d.key_change = Str(o, "keyChange");
  if (auto it = o.find("meta"); it != o.end() && it->value().is_object()) {
    const auto& meta = it->value().get_object();
    d.terms_of_service = Str(meta, "termsOfService");
    if (auto e = meta.find("externalAccountRequired"); e != meta.end() && e->value().is_bool()) {
      d.external_account_required = e->value().get_bool();
    }
  }
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    return base::Fail("acme: directory: newNonce, newAccount or newOrder missing");
  }
  std::lock_guard lock(mu_);
  directory_ = d;
  return d;
}

void Client::Remember(const HttpResponse& r) {
  std::string nonce = r.Header("Replay-Nonce");
  if (nonce.empty()) return;
  std::lock_guard lock(mu_);
  if (nonces_.size() < 32) nonces_.push_back(std::move(nonce));
}

base::Result<std::string> Client::Nonce(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  KM_ASSIGN_OR_RETURN(Directory d, GetDirectory(ctx));
  HttpRequest req;
  req.method = "HEAD";
  req.url = d.new_nonce;
  KM_ASSIGN_OR_RETURN(HttpResponse r, transport_->Do(ctx, req));
  std::string nonce = r.Header("Replay-Nonce");
  if (r.status >= 400 || nonce.empty()) return base::Fail(fmt::format("acme: new nonce: HTTP {} without a nonce", r.status));
  return nonce;
}

base::Result<Client::Posted> Client::Post(const base::Context& ctx, const AccountKey& key, std::string_view kid,
                                          const std::string& url, std::string_view payload, std::string_view accept) {
  for (int attempt = 0;; ++attempt) {
    KM_ASSIGN_OR_RETURN(std::string nonce, Nonce(ctx));
    KM_ASSIGN_OR_RETURN(std::string body, SignJws(key, kid, nonce, url, payload));
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", std::string(kJose)}};
    if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
    req.body = std::move(body);
    KM_ASSIGN_OR_RETURN(HttpResponse r, transport_->Do(ctx, req));
    Remember(r);
    if (r.status < 400) {
      Posted p;
      p.location = r.Header("Location");
      p.response = std::move(r);
      return p;
    }
    Problem problem = ProblemFromResponse(r);
    if (problem.Is("badNonce") && attempt < kNonceRetries) continue;
    return base::Fail(ProblemFailure(std::move(problem)));
  }
}

base::Result<Account> Client::NewAccount(const base::Context& ctx, const AccountKey& key,
                                         const std::vector<std::string>& contact, bool agree_terms) {
  KM_ASSIGN_OR_RETURN(Directory d, GetDirectory(ctx));
  json::object payload;
  if (agree_terms) payload["termsOfServiceAgreed"] = true;
  if (!contact.empty()) {
    json::array c;
    for (const auto& v : contact) c.emplace_back(v);
    payload["contact"] = std::move(c);
  }
  auto posted = Post(ctx, key, {}, d.new_account, json::serialize(payload));
  if (!posted) return base::Wrap(posted, "acme: new account");
  if (posted->location.empty()) return base::Fail("acme: new account: the CA gave no account URL");
  Account a;
  a.url = posted->location;
  if (auto o = ParseObject(posted->response.body, "new account")) {
    a.status = Str(*o, "status");
    a.contact = Strings(*o, "contact");
  }
  if (!a.status.empty() && a.status != "valid") {
    return base::Fail(fmt::format("acme: new account: the account is {}", a.status));
  }
  return a;
}

base::Result<Order> Client::NewOrder(const base::Context& ctx, const Signer& s, const std::vector<std::string>& names) {
  KM_ASSIGN_OR_RETURN(Directory d, GetDirectory(ctx));
  json::array ids;
  for (const auto& n : names) ids.push_back(json::object{{"type", "dns"}, {"value", n}});
  json::object payload{{"identifiers", std::move(ids)}};
  auto posted = Post(ctx, s.key, s.kid, d.new_order, json::serialize(payload));
  if (!posted) return base::Wrap(posted, "acme: new order");
  if (posted->location.empty()) return base::Fail("acme: new order: the CA gave no order URL");
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(posted->response.body, "new order"));
  return ParseOrder(o, posted->location, posted->response);
}

base::Result<Order> Client::GetOrder(const base::Context& ctx, const Signer& s, const std::string& url) {
  auto posted = Post(ctx, s.key, s.kid, url, {});
  if (!posted) return base::Wrap(posted, "acme: order");
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(posted->response.body, "order"));
  return ParseOrder(o, url, posted->response);
}

base::Result<Authorization> Client::GetAuthorization(const base::Context& ctx, const Signer& s,
                                                     const std::string& url) {
  auto posted = Post(ctx, s.key, s.kid, url, {});
  if (!posted) return base::Wrap(posted, "acme: authorization");
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(posted->response.body, "authorization"));
  Authorization a;
  a.url = url;
  a.status = Str(o, "status");
  if (auto it = o.find("identifier"); it != o.end() && it->value().is_object()) {
    a.identifier = {Str(it->value().get_object(), "type"), Str(it->value().get_object(), "value")};
  }
  if (auto it = o.find("wildcard"); it != o.end() && it->value().is_bool()) a.wildcard = it->value().get_bool();
  if (auto it = o.find("challenges"); it != o.end() && it->value().is_array()) {
    for (const auto& v : it->value().get_array()) {
      if (!v.is_object()) continue;
      Challenge c = ParseChallenge(v.get_object());
      if (!c.token.empty() && !ValidToken(c.token)) continue;  // unusable
      a.challenges.push_back(std::move(c));
    }
  }
  a.retry_after = ParseRetryAfter(posted->response);
  return a;
}

base::Result<Challenge> Client::AcceptChallenge(const base::Context& ctx, const Signer& s, const std::string& url) {
  auto posted = Post(ctx, s.key, s.kid, url, "{}");
  if (!posted) return base::Wrap(posted, "acme: challenge");
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(posted->response.body, "challenge"));
  return ParseChallenge(o);
}

base::Result<Order> Client::Finalize(const base::Context& ctx, const Signer& s, const Order& order,
                                     std::string_view csr_der) {
  if (order.finalize.empty()) return base::Fail("acme: finalize: the order has no finalize URL");
  json::object payload{{"csr", base::Base64Encode(csr_der, base::Base64::kUrlRaw)}};
  auto posted = Post(ctx, s.key, s.kid, order.finalize, json::serialize(payload));
  if (!posted) return base::Wrap(posted, "acme: finalize");
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(posted->response.body, "finalize"));
  return ParseOrder(o, order.url, posted->response);
}

base::Result<std::string> Client::DownloadCertificate(const base::Context& ctx, const Signer& s,
                                                      const std::string& url) {
  auto posted = Post(ctx, s.key, s.kid, url, {}, "application/pem-certificate-chain");
  if (!posted) return base::Wrap(posted, "acme: certificate");
  std::string& pem = posted->response.body;
  if (base::TrimSpace(pem).find("-----BEGIN CERTIFICATE-----") != 0) {
    return base::Fail("acme: certificate: the CA's answer is not a PEM chain");
  }
  return std::move(pem);
}

}  // namespace kestramar::acme
