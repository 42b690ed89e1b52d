// Prepares a fresh data directory for the end-to-end run: organisation
// "e2e" with its owner (who signs in with the given password) and an API
// token of the owner, the external zone "e2e.test" already verified, the
// server's own certificate for its public host in the certificate
// manager's directory, laid out as the production issuer's would be, and
// the certificate of "app.e2e.test" in the gateways' shared certificate
// store. Both certificates come from files the caller made. Prints
// "name=value" lines: org, owner, owner_email, api_token.
//
//   km-e2e-seed <data dir> <master key, base64> <public URL> <password>
//               <host cert> <host key> <app cert> <app key>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "internal/core/access_tokens.h"
#include "internal/core/acme_storage.h"
#include "internal/core/certificates.h"
#include "internal/core/dns.h"
#include "internal/secrets/password.h"
#include "internal/server/cert_manager.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/store/store.h"
#include "platform/acme/issuer.h"
#include "platform/acme/manager.h"
#include "platform/acme/storage.h"
#include "tests/common/seeded_service.h"

namespace {

using namespace kestramar;

constexpr const char* kOwnerEmail = "e2e@example.test";
constexpr const char* kAppHost = "app.e2e.test";

base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string HostOf(std::string url) {
  if (const auto at = url.find("://"); at != std::string::npos) url = url.substr(at + 3);
  if (const auto at = url.find_first_of(":/"); at != std::string::npos) url = url.substr(0, at);
  return url;
}

// The metadata the certificate manager writes beside a certificate.
std::string Meta(const std::string& name, const std::string& issuer) {
  const auto now = std::chrono::system_clock::now();
  const auto stamp = [](std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&tt));
    return std::string(buf);
  };
  boost::json::object meta{{"names", boost::json::array{boost::json::value(name)}},
                           {"url", ""},
                           {"issuer", issuer},
                           {"not_before", stamp(now - std::chrono::hours(1))},
                           {"not_after", stamp(now + std::chrono::hours(24 * 30))},
                           {"obtained_at", stamp(now)}};
  return boost::json::serialize(meta);
}

struct Seeded {
  std::string org, owner, api_token;
};

struct Files {
  std::string data, password, host_cert, host_key, app_cert, app_key, public_url;
};

base::Result<Seeded> Seed(const base::Context& ctx, core::Service& svc, store::Store& st, const Files& f) {
  Seeded out;
  KM_ASSIGN_OR_RETURN(const testutil::SeededOwner owner, testutil::SeedOwner(ctx, svc, st, "e2e"));
  out.org = owner.org;
  out.owner = owner.user;
  KM_TRY(st.Write(ctx, [&](store::Tx& tx) -> base::Status {
    auto q = tx.Org(owner.org);
    return q.SetUserPassword(ctx, {.PasswordHash = secrets::HashPassword(f.password),
                                   .UpdatedAt = tx.NowMillis(), .OrgID = owner.org, .ID = owner.user});
  }));
  KM_ASSIGN_OR_RETURN(auto token, svc.CreateAccessToken(ctx, owner.principal, "end-to-end run",
                                                        store::SystemNow() + std::chrono::hours(24)));
  out.api_token = token.Token;

  // The zone, as if its TXT record had been checked.
  KM_ASSIGN_OR_RETURN(auto zone, svc.DNS().CreateExternalZone(ctx, owner.principal, "e2e.test"));
  KM_TRY(st.Write(ctx, [&](store::Tx& tx) -> base::Status {
    const std::int64_t now = tx.NowMillis();
    KM_ASSIGN_OR_RETURN(const auto rows, tx.Org(owner.org).SetExternalZoneVerification(ctx, {.VerificationStatus = "verified",
                                                               .VerifiedAt = now,
                                                               .ACMEDelegated = 0,
                                                               .LastCheckAt = now,
                                                               .UpdatedAt = now,
                                                               .OrgID = owner.org,
                                                               .ID = zone.ID}));
    if (rows != 1) return base::Fail("the zone was not marked verified");
    return base::Ok();
  }));

  const std::string issuer = acme::IssuerKey(server::kLetsEncryptProductionDirectory);
  // The server's own certificate, where its certificate manager looks first.
  const std::string host = HostOf(f.public_url);
  KM_ASSIGN_OR_RETURN(const std::string host_cert, ReadAll(f.host_cert));
  KM_ASSIGN_OR_RETURN(const std::string host_key, ReadAll(f.host_key));
  auto files = acme::NewFileStorage(f.data + "/" + std::string(server::kCertManagerDir));
  const std::string host_prefix = acme::CertificatePrefix(issuer, host) + "/" + acme::StorageName(host);
  KM_TRY(files->Store(ctx, host_prefix + ".key", host_key));
  KM_TRY(files->Store(ctx, host_prefix + ".crt", host_cert));
  KM_TRY(files->Store(ctx, host_prefix + ".json", Meta(host, issuer)));

  // The published name's certificate, where the gateways' entry proxies
  // look before asking an issuer.
  KM_ASSIGN_OR_RETURN(const std::string app_cert, ReadAll(f.app_cert));
  KM_ASSIGN_OR_RETURN(const std::string app_key, ReadAll(f.app_key));
  const std::string app_prefix = acme::CertificatePrefix(issuer, kAppHost) + "/" + acme::StorageName(kAppHost);
  const std::string ns(core::kSharedNamespace);
  KM_TRY(svc.Certificates().storageOp(ctx, ns, "store", app_prefix + ".key", app_key, false));
  KM_TRY(svc.Certificates().storageOp(ctx, ns, "store", app_prefix + ".crt", app_cert, false));
  KM_TRY(svc.Certificates().storageOp(ctx, ns, "store", app_prefix + ".json", Meta(kAppHost, issuer), false));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: km-e2e-seed <data dir> <master key> <public URL> <password> <host cert> <host key> "
                 "<app cert> <app key>\n");
    return 2;
  }
  const Files f{.data = argv[1],
                .password = argv[4],
                .host_cert = argv[5],
                .host_key = argv[6],
                .app_cert = argv[7],
                .app_key = argv[8],
                .public_url = argv[3]};
  Seeded out;
  auto st = testutil::WithService(argv[1], argv[2], argv[3],
                                  [&](const base::Context& ctx, core::Service& svc, store::Store& s) -> base::Status {
                                    KM_ASSIGN_OR_RETURN(out, Seed(ctx, svc, s, f));
                                    return base::Ok();
                                  });
  if (!st) {
    std::fprintf(stderr, "km-e2e-seed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("org=%s\nowner=%s\nowner_email=%s\napi_token=%s\n", out.org.c_str(), out.owner.c_str(), kOwnerEmail,
              out.api_token.c_str());
  return 0;
}
