// Reconciling the installed organisation CA with the one the map wants.

#include "internal/agent/truststore.h"

#include <boost/asio/this_coro.hpp>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "internal/agent/agent.h"

namespace kestramar::agent {

std::optional<trustedCA> wantedCA(const controlproto::Netmap* nm) {
  if (!nm || nm->status.state != "active" || !nm->ca.install || nm->ca.certPem.empty()) return std::nullopt;
  return trustedCA{.name = std::string(kCANamePrefix) + nm->org.slug, .pem = nm->ca.certPem};
}

bool validCAName(std::string_view name) {
  if (!name.starts_with(kCANamePrefix)) return false;
  const std::string_view rest = name.substr(kCANamePrefix.size());
  if (rest.empty() || rest.size() > 63) return false;
  for (char c : rest) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

base::Result<std::string> certDER(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return base::Fail("no certificate in PEM");
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int read = PEM_read_bio(bio, &type, &header, &data, &len);
  BIO_free(bio);
  std::optional<std::string> der;
  if (read == 1 && std::string_view(type) == "CERTIFICATE") der.emplace(reinterpret_cast<char*>(data), len);
  OPENSSL_free(type);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!der) return base::Fail("no certificate in PEM");
  return std::move(*der);
}

std::string Agent::OrgCA() {
  std::lock_guard lock(mu);
  auto want = wantedCA(nm.get());
  return want ? want->pem : std::string();
}

base::Task<void> Agent::caLoop(base::Context ctx) {
  for (;;) {
    base::Status woken = co_await caCh->Wait(ctx);
    if (!woken) break;
    co_await syncCA(ctx);
    ++caSyncs_;
    noteChange();
  }
  if (auto hook = hooks_->caEnd) {
    // Close may already have cancelled this task, and a cancelled task's
    // next wait throws at once: the hook runs with its cancellation reset.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await hook();
  }
}

base::Task<void> Agent::syncCA(base::Context ctx) {
  std::optional<trustedCA> want, have;
  {
    std::lock_guard lock(mu);
    want = wantedCA(nm.get());
    have = st.TrustedCA;
  }
  if (have && have != want) {
    base::Status removed = co_await trust->Remove(ctx, have->name, have->pem);
    if (!removed) {
      caFailed("remove the org CA from the trust store", removed.error());
      co_return;
    }
    logLine(fmt::format("removed {} from the trust store", have->name));
    setTrustedCA(std::nullopt);
    have.reset();
  }
  if (!want || have) co_return;
  base::Status installed = co_await trust->Install(ctx, want->name, want->pem);
  if (!installed) {
    caFailed("install the org CA into the trust store", installed.error());
    co_return;
  }
  logLine(fmt::format("installed {} into the trust store", want->name));
  setTrustedCA(std::move(want));
}

void Agent::setTrustedCA(std::optional<trustedCA> ca) {
  std::lock_guard lock(mu);
  st.TrustedCA = std::move(ca);
  if (base::Status saved = saveLocked(); !saved) logLine(fmt::format("save state: {}", saved.error().message()));
  noteChange();
}

void Agent::caFailed(std::string_view what, const base::Failure& failure) {
  std::lock_guard lock(mu);
  lastErr = fmt::format("{}: {}", what, failure.message());
  logLine(lastErr);
  noteChange();
}

}  // namespace kestramar::agent
