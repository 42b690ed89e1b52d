// The SCIM endpoint served over loopback by the HTTP server, driven by one
// client on one keep-alive connection: a filtered user list on an identity
// provider of 10,000 users (every user and its groups are read, then
// filtered in memory), and user creation (one write each).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "bench/domain_fixture.h"
#include "internal/authn/authn.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/scim/handler.h"
#include "internal/store/scopes.h"
#include "platform/http/listener.h"
#include "platform/http/router.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"

namespace kestramar::bench {
namespace {

// Also the modulus of the lookup sequence in the filtered benchmark, so each name asked for there
// is one of the seeded u-0 to u-9999.
constexpr int kUsers = 10'000;

// The endpoint of one organisation with kUsers users of its provider, and
// a curl handle that keeps its connection.
struct ScimEnv {
  // Members are destroyed in reverse order, so the server goes before the runtime it runs on and
  // before this fixture, whose service the handler points to.
  DomainFixture f{"km-scim-bench"};
  http::Runtime rt{2, 2};
  std::unique_ptr<http::Server> server;
  std::string base, auth;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  // Collects the answer to the latest request. curl holds its address, so a ScimEnv must stay
  // where it was built.
  std::string body;
  int next_user = 0;

  ScimEnv() {
    const auto ctx = base::Context::Background();
    f.InsertOrg("org-1", "Acme", "acme");
    f.Exec(
        "INSERT INTO idps (id, org_id, name, preset, issuer, client_id, scopes, roles_claim_path, "
        "roles_claim_format, enabled, created_at, updated_at, passkeys, passkey_max_age_s) VALUES ('idp-1', "
        "'org-1', 'corp', 'generic', 'https://idp.example.test', 'c', '[\"openid\"]', '', 'string_array', 1, "
        "1, "
        "1, 0, 3600)",
        {});
    // One Write covers all the inserts, so setup does not open a transaction per user.
    Check(f.store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org("org-1");
      for (int i = 0; i < kUsers; ++i) {
        const std::string id = "u-" + std::to_string(i);
        KM_TRY(q.CreateUser(ctx, {.ID = id,
                                  .OrgID = "org-1",
                                  .IdpID = "idp-1",
                                  .Issuer = "https://idp.example.test",
                                  .Subject = id,
                                  .Email = id + "@example.test",
                                  .Name = "User " + id,
                                  .Status = "active",
                                  .IdpValues = "[]",
                                  .OrgRole = "user",
                                  .OrgRoleSource = "idp",
                                  .ScimExternalID = "ext-" + id,
                                  .ScimUserName = id + "@example.test",
                                  .CreatedAt = i,
                                  .UpdatedAt = i}));
      }
      return base::Ok();
    }));
    authn::Principal owner;
    owner.Kind = "user";
    owner.OrgID = "org-1";
    owner.Role = authz::Role("owner");
    owner.UserID = "owner";
    const std::string token = Check(f.svc->EnableSCIM(ctx, owner, "idp-1"));

    auto router = std::make_shared<http::Router>();
    // The handler keeps a plain pointer to the service. The slug in the path is filled by the acme
    // that ends base.
    router->Route("/scim/v2/{slug}", scim::Handler{.Svc = f.svc.get()}.Routes());
    http::ServerOptions so;
    so.handler = http::AsHandler(router);
    so.pool = &rt.pool();
    server = std::make_unique<http::Server>(rt.io(), so);
    // Port 0 lets the system pick a free port, so the address has to be read from the listener
    // before Serve takes it over.
    auto ln = Check(http::ListenTcp(rt.io(), "127.0.0.1:0"));
    base = "http://" + ln->Addr() + "/scim/v2/acme";
    server->Serve(std::move(ln), [](base::Status) {});

    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl = curl_easy_init();
    auth = "Authorization: Bearer " + token;
    headers = curl_slist_append(headers, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/scim+json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning anything but n would make curl abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, n);
          return n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  }
  // Cleaning up the handle closes the kept connection before the server is closed.
  ~ScimEnv() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    server->Close();
  }

  // One request on the kept connection; its status.
  long Do(const std::string& method, const std::string& path, const std::string& payload = "") {
    body.clear();
    const std::string url = base + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // An empty payload means a request without a body. The handle remembers its options, so
    // HTTPGET is needed to drop the body settings of an earlier POST, whose payload string is gone
    // by now.
    if (payload.empty()) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      // curl does not copy the payload; it has to live until curl_easy_perform returns, which the
      // caller's argument does.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    // A transport failure gives -1, which no caller takes for success; an HTTP error such as 404
    // is returned as its status.
    if (curl_easy_perform(curl) != CURLE_OK) return -1;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

// Built on the first call and shared by the three benchmarks, so users created by one stay visible
// to those that run later. Each calls it before its loop, which keeps the seeding out of the
// timing.
ScimEnv& Env() {
  static ScimEnv env;
  return env;
}

void BM_FilteredUserListOf10000(benchmark::State& state) {
  ScimEnv& env = Env();
  int i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 10,000, so the names jump about the table without repeating
    // within 10,000 steps: u-0, u-7919, u-5838, u-3757.
    const std::string user = "u-" + std::to_string((i++ * 7919) % kUsers);
    const long status = env.Do("GET", "/Users?filter=userName%20eq%20%22" + user + "%40EXAMPLE.test%22");
    // The comma after the 1 keeps totals such as 10 from passing.
    if (status != 200 || env.body.find("\"totalResults\":1,") == std::string::npos) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
}
// Wall time is reported because the work is done on the server's threads, which the client
// thread's CPU time would leave out.
BENCHMARK(BM_FilteredUserListOf10000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The first page (100) of the unfiltered list.
void BM_UserListFirstPageOf10000(benchmark::State& state) {
  ScimEnv& env = Env();
  for (auto _ : state) {
    if (env.Do("GET", "/Users") != 200 || env.body.find("\"itemsPerPage\":100,") == std::string::npos) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
}
BENCHMARK(BM_UserListFirstPageOf10000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_CreateUser(benchmark::State& state) {
  ScimEnv& env = Env();
  for (auto _ : state) {
    // The counter lives in the environment, so another run of this function goes on with unused
    // names instead of asking for new-0 again.
    const std::string n = std::to_string(env.next_user++);
    const long status = env.Do("POST", "/Users",
                               R"({"userName":"new-)" + n + R"(@example.test","externalId":"new-)" + n +
                                   R"(","name":{"givenName":"New","familyName":")" + n + R"("}})");
    if (status != 201) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// The 1,000 new users join the same provider, so they run after the list.
BENCHMARK(BM_CreateUser)->Unit(benchmark::kMicrosecond)->Iterations(1000)->UseRealTime();

}  // namespace
}  // namespace kestramar::bench

BENCHMARK_MAIN();
