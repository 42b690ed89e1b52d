// The sidecar's sites, certificates and assertion cache.

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/certcache.h"
#include "internal/agent/sidecar.h"
#include "platform/base/asio_context.h"
#include "platform/base/encoding.h"
#include "platform/base/single_flight.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"

namespace kestramar::agent {

// Keeps the map's sites and, for each domain name, the wanted fingerprint and the installed
// certificate, together with a cache of assertions. An update replaces the sites and starts a
// fetch task for every changed fingerprint; the task tries the local copy first, then asks the
// server with back-off until it succeeds, is no longer wanted, or the sidecar closes. Assertions
// are answered from the cache while they last, and fetched through this group so that callers with
// the same key share one request. The maps are guarded by one mutex, which is not held while
// waiting for the server.
struct sidecar::flightGroup {
  base::SingleFlight<std::string, std::string> group;
};

sidecar::sidecar(sidecarDeps d)
    : deps(std::move(d)), done(base::Context::Background().WithCancel()), flights(std::make_unique<flightGroup>()) {}
sidecar::~sidecar() = default;

namespace {

// The casts matter: isspace is undefined for negative values, which a plain char can hold.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool admits(const std::vector<controlproto::Prefix>& srcs, const netip::Addr& addr) {
  const netip::Addr a = addr.Unmap();
  for (const auto& p : srcs)
    if (p.Contains(a)) return true;
  return false;
}

// An unreadable payload and one without groups give different results on purpose: identify keeps
// the node's teams for the first, but replaces them with an empty list for the second.
std::optional<std::vector<std::string>> jwtGroups(std::string_view jwt) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = jwt.find('.', start);
    parts.push_back(jwt.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "a.b.c" splits into three parts and goes on; "a.b" gives two and is refused. Empty parts
  // count, so "a..c" passes here and fails at the payload instead.
  if (parts.size() != 3) return std::nullopt;
  auto payload = base::Base64Decode(parts[1], base::Base64::kUrlRaw);
  if (!payload) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  std::vector<std::string> groups;
  if (const auto* g = v.as_object().if_contains("groups"); g && g->is_array())
    for (const auto& e : g->as_array())
      if (e.is_string()) groups.emplace_back(e.as_string());
  return groups;
}

// The first certificate in the chain must be the leaf, as it is the one checked against the key.
// Both inputs may be the same text holding chain and key, as localCert passes it, because the PEM
// readers skip blocks of other kinds.
base::Result<std::shared_ptr<const sidecarCert>> parseCertPair(std::string_view chainPem, std::string_view keyPem) {
  BIO* cb = BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size()));
  X509* leaf = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cb);
  if (!leaf) return base::Fail("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  if (!key) {
    X509_free(leaf);
    return base::Fail("tls: failed to find any PEM data in key input");
  }
  const bool match = X509_check_private_key(leaf, key) == 1;
  // Both objects can go as soon as they are compared, on a mismatch too, since the rest works from
  // the PEM text.
  X509_free(leaf);
  EVP_PKEY_free(key);
  if (!match) return base::Fail("tls: private key does not match public key");
  auto presented = http::Certificate::FromPem(chainPem, keyPem);
  if (!presented) return base::Fail(presented.error());
  http::TlsServerOptions to;
  to.alpn = {"h2", "http/1.1"};
  to.min_version = "TLSv1.2";
  to.default_certificate = *presented;
  auto tls = http::TlsContext::NewServer(std::move(to));
  if (!tls) return base::Fail(tls.error());
  auto c = std::make_shared<sidecarCert>();
  c->chainPem = std::string(chainPem);
  c->keyPem = std::string(keyPem);
  c->fingerprint = leafFingerprint(chainPem);
  c->tls = std::move(*tls);
  return std::shared_ptr<const sidecarCert>(std::move(c));
}


void sidecar::update(const std::optional<controlproto::SidecarService>& svc) {
  // Declared ahead of the lock guard because locals are destroyed in reverse order: the mutex is
  // released first, then the proxies.
  std::vector<std::shared_ptr<http::ReverseProxy>> dropped;  // freed after the lock
  std::lock_guard lock(mu);
  sites.clear();
  std::map<std::string, std::string> wanted;
  std::set<std::string> routes;  // the proxy keys the new sites yield
  if (svc) {
    for (const auto& site : svc->sites) {
      sites[site.addr] = site;
      for (const auto& d : site.domains) {
        wanted[d.fqdn] = d.cert;
        // The key has to be built just as ServeHTTP builds it. It looks sites up by exact address,
        // so site.addr here equals the destination address there; a difference would drop proxies
        // that are still in use at every update.
        routes.insert(proxyKey(backend(site, site.addr, d.port), site.named, d.tls, d.fqdn));
      }
    }
  }
  // A proxy no site leads to any more goes, and with its transport its
  // idle backend connections (requests under way keep it until they end).
  for (auto it = proxies.begin(); it != proxies.end();) {
    if (routes.contains(it->first)) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    it = proxies.erase(it);
  }
  // Without a service nothing is wanted, so this loop forgets every fingerprint, certificate and
  // local copy.
  for (auto it = fps.begin(); it != fps.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    certs.erase(it->first);
    if (std::string path = deps.certPath(it->first); !path.empty()) {
      std::error_code ec;
      std::filesystem::remove(path, ec);  // a copy that cannot be removed is left
    }
    it = fps.erase(it);
  }
  // A changed fingerprint is recorded before its task starts, as install accepts only the recorded
  // one. The old certificate stays in certs and goes on being served until the new one replaces
  // it. A name with an empty fingerprint and no earlier one starts no fetch.
  for (const auto& [name, fp] : wanted) {
    if (fp.empty()) continue;  // keeps what it has
    auto it = fps.find(name);
    if (it != fps.end() && it->second == fp) continue;
    fps[name] = fp;
    // The lambda captures nothing and takes its values as parameters, which the coroutine keeps in
    // its own frame. Captures would live in the temporary lambda, gone once this statement ends,
    // while the task may still run.
    deps.spawn("sidecar certificate " + name,
               [](std::shared_ptr<sidecar> self, std::string n, std::string f) -> base::Task<void> {
                 co_await self->fetchCert(std::move(n), std::move(f));
               }(shared_from_this(), name, fp));
  }
}

std::vector<netip::AddrPort> sidecar::ports() {
  std::lock_guard lock(mu);
  std::vector<netip::AddrPort> out;
  for (const auto& [addr, site] : sites) out.emplace_back(addr, 443);
  return out;
}

std::vector<std::string> sidecar::domains() {
  std::lock_guard lock(mu);
  std::set<std::string> names;
  for (const auto& [addr, site] : sites)
    for (const auto& d : site.domains) names.insert(d.fqdn);
  return {names.begin(), names.end()};
}

std::shared_ptr<const sidecarCert> sidecar::certFor(const std::string& name) {
  std::lock_guard lock(mu);
  auto it = certs.find(name);
  return it == certs.end() ? nullptr : it->second;
}

std::optional<std::pair<controlproto::SidecarSite, controlproto::SidecarDomain>> sidecar::lookup(
    const netip::Addr& addr, std::string_view name) {
  std::lock_guard lock(mu);
  auto it = sites.find(addr);
  if (it == sites.end()) return std::nullopt;
  for (const auto& d : it->second.domains)
    if (d.fqdn == name) return std::make_pair(it->second, d);
  return std::nullopt;
}

bool sidecar::wants(const std::string& name, const std::string& fp) {
  std::lock_guard lock(mu);
  auto it = fps.find(name);
  return it != fps.end() && it->second == fp;
}

void sidecar::install(const std::string& name, const std::string& fp, std::shared_ptr<const sidecarCert> cert,
                      const std::string& fileBytes) {
  // The check, the map entry and the file are handled under one lock, the same that update holds
  // while it removes files. A late fetch therefore cannot write back the copy of a domain that was
  // just dropped.
  std::lock_guard lock(mu);
  auto it = fps.find(name);
  if (it == fps.end() || it->second != fp) return;  // fetched for a fingerprint no longer wanted
  certs[name] = std::move(cert);
  // Empty bytes mean that the certificate came from the local copy, which need not be written
  // again.
  if (fileBytes.empty()) return;
  if (std::string path = deps.certPath(name); !path.empty()) {
    if (auto st = writePrivate(path, fileBytes); !st)
      deps.logf(fmt::format("sidecar: local certificate copy: {}", st.error().message()));
  }
}

bool sidecar::localCert(const std::string& name, const std::string& fp) {
  const std::string path = deps.certPath(name);
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy left from an earlier fingerprint fails here, and fetchCert turns to the server.
  if (leafFingerprint(bytes) != fp) return false;
  auto pair = parseCertPair(bytes, bytes);
  if (!pair) return false;
  install(name, fp, *pair, "");
  return true;
}

base::Task<base::Status> sidecar::loadCert(std::string name, std::string fp) {
  // Derived from done, so close ends a request under way and does not wait out the timeout.
  base::Context ctx = done.WithTimeout(kSidecarCertTimeout, *deps.clock);
  auto r = co_await deps.getCert(ctx, name);
  if (!r) co_return base::Fail(r.error());
  auto pair = parseCertPair(r->certPem, r->keyPem);
  if (!pair) co_return base::Fail(pair.error());
  // The chain's trailing blanks are cut and one newline added, so the key's BEGIN line starts a
  // line of its own even if the chain came without a final newline.
  std::string bytes(trimmed(r->certPem));
  bytes += "\n";
  bytes += r->keyPem;
  install(name, fp, *pair, bytes);
  co_return base::Ok();
}

// With the default settings the waits are 5, 10, 20, 40, 80 and 160 seconds, then 300 each time,
// as 320 is over the cap. The fingerprint is checked after each wait, so a task whose domain was
// dropped or changed ends without asking again.
base::Task<void> sidecar::fetchCert(std::string name, std::string fp) {
  if (localCert(name, fp)) co_return;
  std::chrono::nanoseconds delay = deps.certRetry > std::chrono::nanoseconds::zero()
                                       ? deps.certRetry
                                       : std::chrono::nanoseconds(kSidecarCertRetry);
  while (true) {
    base::Status st = co_await loadCert(name, fp);
    if (st) co_return;
    deps.logf(fmt::format("sidecar: certificate of {}: {}; retrying in {}", name, st.error().message(),
                          formatWait(delay)));
    if (!co_await base::Sleep(done, *deps.clock, delay)) co_return;  // closed
    if (!wants(name, fp)) co_return;
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kSidecarCertRetryCap);
  }
}

std::size_t sidecar::assertionCount() {
  std::lock_guard lock(mu);
  return assertions.size();
}

base::Task<std::string> sidecar::fetchAssertion(std::string peer, std::string domain) {
  const std::string key = peer + "|" + domain;
  base::Context ctx = done.WithTimeout(kAssertionTimeout, *deps.clock);
  auto r = co_await deps.getAssertion(ctx, peer, domain);
  const base::TimePoint now = deps.clock->Now();
  std::lock_guard lock(mu);
  if (!r) {
    deps.logf(fmt::format("sidecar: assertion: {}", r.error().message()));
    auto it = assertions.find(key);
    if (it != assertions.end()) {
      // During an outage the entry stays usable until its own end, and the time noted holds off
      // the next renewal. With any other failure, or with no unavailable callback, the entry goes,
      // so a refused caller is not served from the cache.
      if (deps.unavailable && deps.unavailable(r.error())) it->second.failed = now;
      else assertions.erase(it);
    }
    co_return std::string();
  }
  // The whole cache is emptied rather than its oldest entries sought; the lost ones are fetched
  // again when next asked for.
  if (assertions.size() > kMaxAssertions) assertions.clear();
  cachedAssertion c;
  c.jwt = r->assertion;
  // An assertion that expires in 600 seconds is due for renewal after 300 and leaves the cache
  // after 570, so one handed out from the cache has more than 30 seconds left.
  c.refresh = now + (r->expires - now) / 2;
  c.until = r->expires - kAssertionSlack;
  assertions[key] = c;
  co_return c.jwt;
}

// A cached value is returned at once even when renewal is due; the renewal runs in the background
// for later callers. Only a caller without a usable entry waits, for at most kAssertionWait, and
// gets an empty string if nothing came.
base::Task<std::string> sidecar::assertion(base::Context ctx, std::string peer, std::string domain) {
  const std::string key = peer + "|" + domain;
  const base::TimePoint now = deps.clock->Now();
  std::optional<std::string> cached;
  bool renew = false;
  {
    std::lock_guard lock(mu);
    if (auto it = assertions.find(key); it != assertions.end() && it->second.until > now) {
      cached = it->second.jwt;
      renew = it->second.refresh <= now &&
              (it->second.failed == base::TimePoint{} || now - it->second.failed >= kAssertionRetryAfter);
    }
  }
  // The fetch uses the sidecar's own context and not the caller's, because others may share it:
  // one caller giving up must not end it for the rest. The captured reference keeps the sidecar
  // alive meanwhile.
  auto body = [self = shared_from_this(), peer, domain]() -> base::Task<base::Result<std::string>> {
    co_return co_await self->fetchAssertion(peer, domain);
  };
  auto ex = co_await boost::asio::this_coro::executor;
  if (cached) {
    if (renew) flights->group.Start(ex, key, body);
    co_return *cached;
  }
  auto f = flights->group.Start(ex, key, body);
  auto r = co_await base::SingleFlight<std::string, std::string>::Wait(f, ctx, *deps.clock, kAssertionWait);
  co_return r ? *r : std::string();
}

}  // namespace kestramar::agent
