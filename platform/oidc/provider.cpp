/*
 * Routes each request by its path below the issuer and runs the authorization steps, from the
 * first browser request to the redirect that carries the code. Requests are decoded into ordered
 * name and value pairs, checked, and handed to storage inside OnWorker calls whose lambdas fill
 * locals of the suspended coroutine, which are then turned into a JSON answer, an error page or a
 * redirect. Helpers that return false, null or nothing tell the caller to stop without writing. A
 * provider is const once built, and its discovery text is cut into pieces in the constructor so
 * that a request fills in just the issuer and the algorithms.
 */
#include "platform/oidc/provider.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/base/encoding.h"
#include "platform/http/request.h"
#include "platform/oidc/endpoint_util.h"

namespace kestramar::oidc {
namespace json = boost::json;
using namespace detail;
namespace {

constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// An empty description or state is left out of the query altogether, while "iss" is sent with each
// error. The redirect URI is taken as given, so callers must have matched it against the client's
// registered ones first.
void ErrorRedirect(http::ResponseWriter& w, std::string_view redirect_uri, std::string_view state,
                   std::string_view issuer, const ProtocolError& e, int status) {
  Fields q = {{"error", e.Code}};
  if (!e.Description.empty()) q.emplace_back("error_description", e.Description);
  if (!state.empty()) q.emplace_back("state", std::string(state));
  q.emplace_back("iss", std::string(issuer));
  Redirect(w, AppendQuery(redirect_uri, q), status);
}

}  // namespace

namespace detail {

// Runs of spaces yield no empty entries: "  openid  email " gives "openid" and "email", and the
// single space left at the end stops the loop. Only the space character separates, so a tab stays
// part of its word.
std::vector<std::string> SplitSpaces(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const std::size_t start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    const std::size_t end = s.find(' ');
    out.emplace_back(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  return out;
}

void WriteOAuthError(http::ResponseWriter& w, int status, std::string_view code, std::string_view description) {
  json::object o;
  o.emplace("error", code);
  if (!description.empty()) o.emplace("error_description", description);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(json::serialize(o));
}

void WriteProtocolError(http::ResponseWriter& w, int status, const ProtocolError& e) {
  WriteOAuthError(w, status, e.Code, e.Description);
}

void WriteJSON(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

// The cache headers are set first because WriteJSON goes on to the status and the body.
void WriteNoStoreJSON(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  WriteJSON(w, body);
}

void Redirect(http::ResponseWriter& w, std::string_view to, int status) {
  w.Header().Set("Location", to);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
}

void WriteBadRequestPage(http::ResponseWriter& w, const ProtocolError& e) {
  http::WriteError(w, 400, e.Description.empty() ? e.Code : e.Code + ": " + e.Description);
}

namespace {

bool methodIn(const http::Request& r, std::span<const std::string_view> methods) {
  return std::find(methods.begin(), methods.end(), r.Method()) != methods.end();
}

// The 405 answer naming `methods`.
void refuseMethod(http::ResponseWriter& w, std::span<const std::string_view> methods) {
  std::string allow;
  for (std::string_view m : methods) allow += (allow.empty() ? "" : ", ") + std::string(m);
  w.Header().Set("Allow", allow);
  http::WriteError(w, 405, "method not allowed");
}

}  // namespace

bool AllowMethods(http::ResponseWriter& w, const http::Request& r, std::initializer_list<std::string_view> methods) {
  // The span points into the array behind the initializer list, which lives until the caller's
  // full expression ends. It may be passed down from here but not stored.
  const std::span<const std::string_view> allowed(methods.begin(), methods.size());
  if (methodIn(r, allowed)) return true;
  refuseMethod(w, allowed);
  return false;
}

http::Task<std::optional<Fields>> RequestForm(http::ResponseWriter& w, http::Request& r,
                                              std::optional<std::string> body) {
  // A POST is read from its body alone and its query is ignored; other methods use the query. A
  // body the caller has already read is taken over instead of being read again.
  std::string text = r.RawQuery();
  if (r.Method() == "POST") {
    if (!body) body = co_await http::ReadBodyOrAnswer(w, r);
    if (!body) co_return std::nullopt;
    text = std::move(*body);
  }
  auto fields = ParseForm(text);
  if (!fields) {
    WriteOAuthError(w, 400, "invalid_request", "the request is not well formed");
    co_return std::nullopt;
  }
  co_return std::move(*fields);
}

// An Authorization header, whatever its scheme, decides the outcome by itself; the form's id and
// secret are used just when there is none.
ClientCredentials CredentialsOf(const http::Request& r, const Fields& form) {
  ClientCredentials c;
  const std::string_view auth = r.Header().Get("Authorization");
  const std::optional<std::string> form_secret = FieldValue(form, "client_secret");
  if (!auth.empty()) {
    c.Basic = true;
    // Set in advance and cleared after the last check, so that every early return below reports a
    // malformed header with ID and Secret unfilled. A new check belongs before the line that
    // clears it.
    c.Malformed = true;
    // "Basic " has six characters, so at least one more must follow. The scheme is compared in
    // lower case and "BASIC " passes too.
    if (auth.size() <= 6 || base::ToLower(auth.substr(0, 6)) != "basic ") return c;
    auto decoded = base::Base64Decode(base::TrimSpace(auth.substr(6)));
    if (!decoded) return c;
    // The split is at the first colon and comes before the percent decoding. "a:b:c" gives the id
    // "a" and the secret "b:c", and an id that itself holds a colon can be sent with "%3A".
    const std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return c;
    auto id = http::DecodeQueryComponent(std::string_view(*decoded).substr(0, colon));
    auto secret = http::DecodeQueryComponent(std::string_view(*decoded).substr(colon + 1));
    if (!id || !secret || id->empty()) return c;
    // One method per request (RFC 6749 §2.3).
    if (form_secret) return c;
    const std::optional<std::string> form_id = FieldValue(form, "client_id");
    // The form may repeat the client id beside the header, but it must be the same one.
    if (form_id && *form_id != *id) return c;
    c.ID = std::move(*id);
    c.Secret = std::move(*secret);
    c.Malformed = false;
    return c;
  }
  c.ID = FieldValue(form, "client_id").value_or("");
  c.Secret = form_secret.value_or("");
  return c;
}

// Runs on the worker, since both storage calls may block, and leaves its findings in `client` and
// `authorized` for Passed and Refuse to read. A client with the method "none" has no secret to
// check, so the second call is skipped.
void ClientCheck::Authenticate(Storage& storage, const base::Context& ctx) {
  client = storage.GetClientByClientID(ctx, creds.ID);
  if (!client || (*client)->AuthMethod() == "none") return;
  authorized = storage.AuthorizeClientIDSecret(ctx, creds.ID, creds.Secret);
}

bool ClientCheck::Passed() const {
  if (Hopeless() || !client) return false;
  // A client without a secret presents its id alone; one with a secret
  // must present it.
  if ((*client)->AuthMethod() == "none") return !creds.Basic && creds.Secret.empty();
  // The empty secret is turned down here whatever storage answered, because Authenticate passes it
  // on without looking at it.
  return !creds.Secret.empty() && authorized;
}

void ClientCheck::Refuse(http::ResponseWriter& w) const {
  // Hopeless comes first because AuthenticatedClient skips the lookup in that case, so `client`
  // holds no storage answer to judge. A lookup that failed without a protocol error is the
  // server's trouble and gives 500; the remaining refusals share one 401 text, which does not tell
  // an unknown client from a wrong secret.
  if (!Hopeless() && !client && !AsProtocolError(client.error())) {
    return WriteOAuthError(w, 500, "server_error", "");
  }
  // The challenge is sent when the client tried the Authorization header, and names the scheme
  // expected there.
  if (creds.Basic) w.Header().Set("WWW-Authenticate", "Basic realm=\"oauth\"");
  WriteOAuthError(w, 401, "invalid_client", "client authentication failed");
}

std::unique_ptr<Client> ClientCheck::Accepted(http::ResponseWriter& w) {
  if (!Passed()) {
    Refuse(w);
    return nullptr;
  }
  // Moves the client out, so a check can be accepted once; Passed must not be asked afterwards.
  return std::move(*client);
}

http::Task<std::unique_ptr<Client>> AuthenticatedClient(http::ResponseWriter& w, http::Request& r, Storage& storage,
                                                        const Fields& form) {
  ClientCheck check{CredentialsOf(r, form)};
  // Credentials that are already hopeless cost no worker call. The lambda refers to `check` and
  // `form` by reference, which works because this coroutine's frame stays alive while it waits.
  if (!check.Hopeless() && !co_await OnWorker(w, r, [&] { check.Authenticate(storage, r.Context()); })) {
    co_return nullptr;
  }
  co_return check.Accepted(w);
}

http::Task<bool> AllowMethods(http::ResponseWriter& w, http::Request& r, Gate& gate,
                              std::span<const std::string_view> methods) {
  // An allowed method returns true with the gate not yet passed, and the caller must pass it or
  // join it to its worker call. A refused method has no later step, so the gate is passed here
  // before the 405 is written.
  for (std::string_view m : methods) {
    if (r.Method() == m) co_return true;
  }
  if (!co_await gate.Pass(w, r)) co_return false;
  refuseMethod(w, methods);
  co_return false;
}

http::Task<std::optional<Fields>> RequestForm(http::ResponseWriter& w, http::Request& r,
                                              std::optional<std::string> body, Gate& gate) {
  // A POST body that is at hand and parses needs no admission yet, and the gate is left for the
  // caller's worker call. In the other cases the gate comes first, because the plain overload may
  // read from the network or write a 400. A malformed body is parsed again there, which is what
  // produces that answer; ParseForm only views the text, so `body` is still whole.
  if (body && r.Method() == "POST") {
    if (auto fields = ParseForm(*body)) co_return std::move(*fields);
  }
  if (!co_await gate.Pass(w, r)) co_return std::nullopt;
  co_return co_await RequestForm(w, r, std::move(body));
}

}  // namespace detail

// Replaces the value in place, so a name occurs once and keeps the position it was first given.
void UserInfo::Set(std::string_view name, ClaimValue value) {
  for (Claim& c : claims_) {
    if (c.Name == name) {
      c.Value = std::move(value);
      return;
    }
  }
  claims_.push_back({std::string(name), std::move(value)});
}

const ClaimValue* UserInfo::Get(std::string_view name) const {
  for (const Claim& c : claims_) {
    // The pointer leads into `claims_`, so a later Set of the same name changes the value behind
    // it.
    if (c.Name == name) return &c.Value;
  }
  return nullptr;
}

base::TimePoint Provider::Now() const { return config_.Now ? config_.Now() : std::chrono::system_clock::now(); }

base::Failure ProtocolFailure(std::string code, std::string description) {
  // The text must be built before the next line moves both strings away. It reads
  // "invalid_request: id is required", or the bare code without a description.
  std::string text = description.empty() ? code : code + ": " + description;
  return base::Failure::WithPayload(std::move(text), ProtocolError{std::move(code), std::move(description)});
}

const ProtocolError* AsProtocolError(const base::Failure& f) {
  // Starts at the outermost failure, so when several in the chain carry a protocol error the outer
  // one wins. The result points into `f` and lives no longer than it does.
  for (const base::Failure* at = &f; at != nullptr; at = at->cause()) {
    if (const auto* e = at->As<ProtocolError>()) return e;
  }
  return nullptr;
}

ProtocolError ProtocolErrorOf(const base::Failure& f) {
  if (const ProtocolError* e = AsProtocolError(f)) return *e;
  return ProtocolError{"server_error", ""};
}

// Order and duplicates are kept, which Authorize relies on to count repeated parameters.
// "a=1&&b&c=x=y" gives a with "1", b with an empty value and c with "x=y": empty pairs are
// skipped, and only the first "=" of a pair splits it. One name or value that cannot be decoded
// fails the whole text.
base::Result<Fields> ParseForm(std::string_view text) {
  Fields out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = http::DecodeQueryComponent(pair.substr(0, eq));
    if (!name) return base::Fail(name.error());
    auto value = http::DecodeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return base::Fail(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<std::string> FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

namespace {

// The discovery document of `issuer` under `config`, announcing `algs`.
std::string DiscoveryDocument(const Config& config_, const std::string& issuer, const std::vector<std::string>& algs) {
  const Endpoints& p = config_.Paths;
  // The slash is added here, which is why endpoint paths carry none in front. An issuer that ends
  // in "/" would give a double slash.
  auto at = [&](const std::string& path) { return issuer + "/" + path; };
  std::vector<std::string> grants = {"authorization_code"};
  if (config_.GrantTypeRefreshToken) grants.emplace_back("refresh_token");
  std::vector<std::string> auth_methods = {"client_secret_basic"};
  if (config_.AuthMethodPost) auth_methods.emplace_back("client_secret_post");
  auth_methods.emplace_back("none");
  if (config_.AuthMethodPrivateKeyJWT) auth_methods.emplace_back("private_key_jwt");
  json::object o;
  o.emplace("issuer", issuer);
  o.emplace("authorization_endpoint", at(p.Authorization));
  o.emplace("token_endpoint", at(p.Token));
  o.emplace("introspection_endpoint", at(p.Introspection));
  o.emplace("userinfo_endpoint", at(p.Userinfo));
  o.emplace("revocation_endpoint", at(p.Revocation));
  o.emplace("end_session_endpoint", at(p.EndSession));
  o.emplace("device_authorization_endpoint", at(p.DeviceAuthorization));
  o.emplace("jwks_uri", at(p.Keys));
  o.emplace("scopes_supported", Strings(config_.SupportedScopes));
  o.emplace("response_types_supported", Strings({"code"}));
  o.emplace("response_modes_supported", Strings({"query"}));
  o.emplace("grant_types_supported", Strings(grants));
  o.emplace("subject_types_supported", Strings({"public"}));
  o.emplace("id_token_signing_alg_values_supported", Strings(algs));
  o.emplace("token_endpoint_auth_methods_supported", Strings(auth_methods));
  o.emplace("revocation_endpoint_auth_methods_supported", Strings(auth_methods));
  o.emplace("introspection_endpoint_auth_methods_supported", Strings(auth_methods));
  o.emplace("claims_supported", Strings(config_.SupportedClaims));
  o.emplace("code_challenge_methods_supported", Strings({"S256"}));
  if (!config_.SupportedUILocales.empty()) o.emplace("ui_locales_supported", Strings(config_.SupportedUILocales));
  o.emplace("request_parameter_supported", config_.RequestObjectSupported);
  o.emplace("request_uri_parameter_supported", false);
  // Must stay true as long as ErrorRedirect and Callback add "iss" to their redirects.
  o.emplace("authorization_response_iss_parameter_supported", true);
  o.emplace("backchannel_logout_supported", config_.BackChannelLogoutSupported);
  o.emplace("backchannel_logout_session_supported", config_.BackChannelLogoutSessionSupported);
  return json::serialize(o);
}


// Stand-ins that no issuer or algorithm holds, as the serializer writes
// them.
constexpr std::string_view kIssuerStandIn = "\x01", kIssuerStandInJSON = "\\u0001";
constexpr std::string_view kAlgsStandIn = "\x02", kAlgsStandInJSON = "[\"\\u0002\"]";

}  // namespace

Provider::Provider(Config config, std::shared_ptr<Storage> storage, IssuerFunc issuer)
    : config_(std::move(config)), storage_(std::move(storage)), issuer_(std::move(issuer)) {
  // The cut pieces begin with the text {"issuer":" followed by kIssuer, then
  // ","authorization_endpoint":" followed by kIssuer, then the authorization path and the text up
  // to the next issuer. Quotes around an issuer thus stay in the literals.
  const std::string doc = DiscoveryDocument(config_, std::string(kIssuerStandIn), {std::string(kAlgsStandIn)});
  std::size_t at = 0;
  for (;;) {
    const std::size_t issuer = doc.find(kIssuerStandInJSON, at), algs = doc.find(kAlgsStandInJSON, at);
    if (issuer == std::string::npos && algs == std::string::npos) break;
    const bool is_issuer = issuer < algs;
    const std::size_t next = is_issuer ? issuer : algs;
    discovery_.push_back({doc.substr(at, next - at), is_issuer ? DiscoveryText::kIssuer : DiscoveryText::kAlgorithms});
    at = next + (is_issuer ? kIssuerStandInJSON : kAlgsStandInJSON).size();
  }
  discovery_.push_back({doc.substr(at), DiscoveryText::kEnd});
}

base::Result<std::shared_ptr<const Provider>> Provider::New(Config config, std::shared_ptr<Storage> storage,
                                                            IssuerFunc issuer) {
  if (config.CryptoKey.size() != 32) return base::Fail("oidc provider: the crypto key must be 32 bytes");
  if (!config.CodeMethodS256) return base::Fail("oidc provider: PKCE with S256 must be on");
  if (!storage || !issuer) return base::Fail("oidc provider: a storage and an issuer function are required");
  const Endpoints& p = config.Paths;
  // Seeded with the discovery path without its slash, so an endpoint configured to the same path
  // fails as a duplicate.
  std::set<std::string> seen = {std::string(kDiscoveryPath.substr(1))};
  for (const std::string* path : {&p.Authorization, &p.Token, &p.Userinfo, &p.Revocation, &p.EndSession, &p.Keys,
                                  &p.Introspection, &p.DeviceAuthorization}) {
    if (path->empty() || path->front() == '/' || !seen.insert(*path).second) {
      return base::Fail("oidc provider: endpoint paths must be relative, not empty and distinct");
    }
  }
  // With the authorization path "authorize", no endpoint may be "authorize/callback". Serve tests
  // several endpoints before the callback, and such a path would hide it.
  if (seen.contains(p.Authorization + "/callback")) {
    return base::Fail("oidc provider: an endpoint path takes the authorization callback's place");
  }
  // The constructor is private, so std::make_shared cannot reach it. `p` refers into `config` and
  // must not be used once this move has happened.
  return std::shared_ptr<const Provider>(new Provider(std::move(config), std::move(storage), std::move(issuer)));
}

std::string Provider::NewCode() {
  unsigned char bytes[32];
  // Without random bytes no code is made at all. A full buffer of 32 bytes gives 43 characters,
  // since 256 bits at 6 per character round up from 42.7.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("oidc provider: random source failed");
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), base::Base64::kUrlRaw);
}


// Asks storage for the algorithms, which may block, so Serve calls it on the worker.
std::string Provider::Discovery(const base::Context& ctx) const {
  const std::string issuer = json::serialize(json::string_view(issuer_(ctx)));
  const std::string algs = json::serialize(Strings(storage_->SignatureAlgorithms(ctx)));
  std::string out;
  // A size estimate only: the issuer occurs nine times, once by itself and once in each of the
  // eight endpoint addresses.
  out.reserve(1024 + 10 * issuer.size());
  for (const DiscoveryText& t : discovery_) {
    out += t.literal;
    // The serialized issuer brings its own quotes, and the literals have them already. Dropping
    // the first and last character keeps the JSON escaping between them: a serialized "abc" of
    // five characters adds three.
    if (t.then == DiscoveryText::kIssuer) out.append(issuer, 1, issuer.size() - 2);
    else if (t.then == DiscoveryText::kAlgorithms) out += algs;
  }
  return out;
}

void Provider::AuthRequestError(http::ResponseWriter& w, const http::Request& r, const AuthRequest& request,
                                const base::Failure& err, int status) const {
  ErrorRedirect(w, request.GetRedirectURI(), request.GetState(), issuer_(r.Context()), ProtocolErrorOf(err), status);
}

http::Task<void> Provider::Serve(http::ResponseWriter& w, http::Request& r, std::string path,
                                 std::optional<std::string> body, Admission admit, KeptBodies* kept) const {
  const Endpoints& p = config_.Paths;
  auto is = [&](const std::string& endpoint) {
    // Compares exactly without building a string: "/token" has six characters, one more than
    // "token", while "/token/" has seven and does not match. The size test also makes sure that
    // front() has a character to read.
    return path.size() == endpoint.size() + 1 && path.front() == '/' && path.ends_with(endpoint);
  };
  Gate gate(std::move(admit));
  // The endpoints whose work is one worker call join the admission to it;
  // every other path is admitted before anything else happens.
  if (path == kDiscoveryPath || is(p.Keys)) {
    if (!co_await AllowMethods(w, r, gate, kGetHead)) co_return;
    if (kept) {
      // The key is the path with its leading slash, the same form that Keep is given below.
      // `found` shares ownership of the body while it is written.
      if (auto found = kept->Find(path)) co_return WriteJSON(w, *found);
    }
    if (path != kDiscoveryPath) co_return co_await Keys(w, r, gate, path, kept);
    std::string body;
    if (!co_await OnWorker(w, r, gate, [&] { body = Discovery(r.Context()); })) co_return;
    WriteJSON(w, body);
    // Comes after WriteJSON because it moves the body away. No end time is given, so how long the
    // document holds is up to the host.
    if (kept) kept->Keep(path, std::move(body), std::nullopt);
    co_return;
  }
  if (is(p.Token)) co_return co_await Token(w, r, std::move(body), gate);
  if (is(p.Userinfo)) co_return co_await Userinfo(w, r, std::move(body), gate, kept);
  if (!co_await gate.Pass(w, r)) co_return;
  if (is(p.Authorization)) {
    co_await Authorize(w, r, std::move(body));
  } else if (is(p.Authorization + "/callback")) {
    // The gate has been passed above, so this is the plain overload that takes a braced list and
    // answers 405 directly.
    if (!AllowMethods(w, r, {"GET"})) co_return;
    co_await Callback(w, r);
  } else if (is(p.DeviceAuthorization)) {
    // No device grant is ever issued: every request is refused.
    WriteOAuthError(w, 400, "unauthorized_client", "device authorization is not offered");
  } else if (is(p.Introspection)) {
    co_await Introspect(w, r, std::move(body));
  } else if (is(p.Revocation)) {
    co_await Revoke(w, r, std::move(body));
  } else if (is(p.EndSession)) {
    co_await EndSession(w, r, std::move(body));
  } else {
    http::WriteNotFound(w);
  }
}

http::Task<void> Provider::Keys(http::ResponseWriter& w, http::Request& r, Gate& gate, std::string_view path,
                                KeptBodies* kept) const {
  base::Result<std::vector<std::string>> keys = base::Fail("not run");
  if (!co_await OnWorker(w, r, gate, [&] { keys = storage_->KeySet(r.Context()); })) co_return;
  if (!keys) {
    WriteOAuthError(w, 500, "server_error", "");
    co_return;
  }
  // Ten plus one per key is the exact length for one key or more: the wrapper takes eleven
  // characters and there is one comma fewer than keys. Keys of 5 and 7 characters give 10 + 6 + 8
  // = 24.
  std::size_t size = 10;
  for (const std::string& k : *keys) size += k.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"keys\":[";
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (i) body += ',';
    // Storage's text goes in unescaped, so each entry must already be a complete JSON object.
    body += (*keys)[i];
  }
  body += "]}";
  WriteJSON(w, body);
  if (kept) kept->Keep(path, std::move(body), std::nullopt);
}

http::Task<void> Provider::Authorize(http::ResponseWriter& w, http::Request& r,
                                     std::optional<std::string> body) const {
  if (!AllowMethods(w, r, {"GET", "POST"})) co_return;
  // Reads the form itself instead of calling RequestForm, because a malformed request is to be
  // answered with a page here and not with OAuth JSON.
  std::string text = r.RawQuery();
  if (r.Method() == "POST") {
    if (!body) body = co_await http::ReadBodyOrAnswer(w, r);
    if (!body) co_return;
    text = std::move(*body);
  }
  auto fields = ParseForm(text);
  if (!fields) {
    WriteBadRequestPage(w, {"invalid_request", "the request is not well formed"});
    co_return;
  }
  // The transparent comparison lets `once` look up a string_view without making a string.
  // FieldValue returns the first of several values, so repetition shows only in these counts.
  std::map<std::string, int, std::less<>> counts;
  for (const auto& [k, v] : *fields) ++counts[k];
  auto once = [&](std::string_view name) {
    auto it = counts.find(name);
    return it != counts.end() && it->second == 1;
  };
  auto value = [&](std::string_view name) { return FieldValue(*fields, name).value_or(""); };
  // The client and the redirect URI first: until both are trusted, no error
  // may travel to the redirect URI.
  const std::string client_id = value("client_id"), redirect_uri = value("redirect_uri");
  if (!once("client_id") || client_id.empty()) {
    WriteBadRequestPage(w, {"invalid_request", "client_id is required once"});
    co_return;
  }
  if (!once("redirect_uri") || redirect_uri.empty()) {
    WriteBadRequestPage(w, {"invalid_request", "redirect_uri is required once"});
    co_return;
  }
  base::Result<std::unique_ptr<Client>> client = base::Fail("not run");
  if (!co_await OnWorker(w, r, [&] { client = storage_->GetClientByClientID(r.Context(), client_id); })) co_return;
  if (!client) {
    WriteBadRequestPage(w, ProtocolErrorOf(client.error()));
    co_return;
  }
  const std::vector<std::string> registered = (*client)->RedirectURIs();
  // An exact string comparison: a different case or one more slash at the end makes another URI.
  if (std::find(registered.begin(), registered.end(), redirect_uri) == registered.end()) {
    WriteBadRequestPage(w, {"invalid_request", "the redirect_uri is not registered for this client"});
    co_return;
  }

  // From here on errors may go to the redirect URI through `fail`. A state given twice is not
  // echoed, since neither value can be preferred, and the empty string makes ErrorRedirect leave
  // it out.
  const std::string state = once("state") ? value("state") : "";
  const std::string issuer = issuer_(r.Context());
  auto fail = [&](std::string code, std::string description) {
    ErrorRedirect(w, redirect_uri, state, issuer, {std::move(code), std::move(description)}, 302);
  };
  // Unknown parameters count as well. The map is sorted by name, so with "scope" and "nonce" both
  // repeated the error names "nonce".
  for (const auto& [name, n] : counts) {
    if (n > 1) co_return fail("invalid_request", "the parameter " + name + " is given more than once");
  }
  // Presence alone is enough for a refusal, even with an empty value.
  if (counts.contains("request")) co_return fail("request_not_supported", "");
  if (counts.contains("request_uri")) co_return fail("request_uri_not_supported", "");
  AuthorizeParams params;
  params.ClientID = client_id;
  params.RedirectURI = redirect_uri;
  params.State = state;
  params.Nonce = value("nonce");
  params.ResponseType = value("response_type");
  if (params.ResponseType != "code") {
    co_return fail("unsupported_response_type", "the response_type must be code");
  }
  params.ResponseMode = value("response_mode");
  if (!params.ResponseMode.empty() && params.ResponseMode != "query") {
    co_return fail("invalid_request", "the response_mode must be query");
  }
  params.Scopes = SplitSpaces(value("scope"));
  params.CodeChallenge = value("code_challenge");
  params.CodeChallengeMethod = value("code_challenge_method");
  if (!params.CodeChallenge.empty() && params.CodeChallengeMethod.empty()) params.CodeChallengeMethod = "plain";
  params.Prompt = SplitSpaces(value("prompt"));
  // "none login" is refused, and so is "none none", since the test is for more than one entry.
  if (params.Prompt.size() > 1 && std::find(params.Prompt.begin(), params.Prompt.end(), "none") != params.Prompt.end()) {
    co_return fail("invalid_request", "the prompt none stands alone");
  }
  if (counts.contains("max_age")) {
    const std::string max_age = value("max_age");
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(max_age.data(), max_age.data() + max_age.size(), n);
    // The whole text must be digits that fit 64 bits. "60" gives 60; "60s" stops before the "s",
    // "-1" does not parse as unsigned, and a number too large sets `ec`. An absent parameter
    // leaves MaxAge unset, which differs from 0.
    if (max_age.empty() || ec != std::errc() || end != max_age.data() + max_age.size()) {
      co_return fail("invalid_request", "the max_age must be a number of seconds");
    }
    params.MaxAge = n;
  }
  params.ACRValues = SplitSpaces(value("acr_values"));
  params.LoginHint = value("login_hint");

  base::Result<std::unique_ptr<AuthRequest>> stored = base::Fail("not run");
  // The user id is empty because nobody has signed in yet at this point.
  if (!co_await OnWorker(w, r, [&] { stored = storage_->CreateAuthRequest(r.Context(), params, ""); })) co_return;
  if (!stored) {
    const ProtocolError e = ProtocolErrorOf(stored.error());
    co_return fail(e.Code, e.Description);
  }
  Redirect(w, (*client)->LoginURL((*stored)->GetID()), 302);
}

http::Task<void> Provider::Callback(http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.QueryValue("id").value_or("");
  if (id.empty()) {
    WriteBadRequestPage(w, {"invalid_request", "id is required"});
    co_return;
  }
  base::Result<std::unique_ptr<AuthRequest>> request = base::Fail("not run");
  std::string code;
  base::Status saved = base::Ok();
  // Loading the request, making the code and saving it share one worker call. An early return
  // leaves `code` empty and `saved` at Ok, so the checks after the call must keep their order: the
  // request first, then Done, then `saved`. The code is stored before the browser receives it, so
  // that it can be found when it is redeemed.
  const bool ran = co_await OnWorker(w, r, [&] {
    request = storage_->AuthRequestByID(r.Context(), id);
    if (!request || !(*request)->Done()) return;
    code = NewCode();
    saved = storage_->SaveAuthCode(r.Context(), id, code);
  });
  if (!ran) co_return;
  if (!request) {
    // The stored request, and with it its redirect URI, is out of reach.
    const ProtocolError e = ProtocolErrorOf(request.error());
    // A protocol error is shown with its code on a 400 page, while any other storage failure
    // becomes a bare 500.
    if (AsProtocolError(request.error())) WriteBadRequestPage(w, e);
    else http::WriteError(w, 500, "server_error");
    co_return;
  }
  const AuthRequest& ar = **request;
  if (!ar.Done()) {
    AuthRequestError(w, r, ar, ProtocolFailure("access_denied", "the sign-in was not completed"));
    co_return;
  }
  if (!saved) {
    AuthRequestError(w, r, ar, saved.error());
    co_return;
  }
  Fields q = {{"code", code}};
  // The client's state goes back unchanged, and is left out when it was empty, as in the error
  // redirect.
  if (!ar.GetState().empty()) q.emplace_back("state", ar.GetState());
  q.emplace_back("iss", issuer_(r.Context()));
  Redirect(w, AppendQuery(ar.GetRedirectURI(), q), 302);
}

}  // namespace kestramar::oidc
