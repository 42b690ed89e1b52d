// The REST API of the running executable, with curl over HTTPS: the audit
// list paged to its end, the JSON 404 of unknown paths and methods, and the
// tenancy sweep (a caller of organisation bravo calls every operation of
// the document with organisation alpha's ids: with a personal access token,
// then with a web session signed in by password).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/api/gen/operations.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/read_file.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/seed_lines.h"
#include "tests/api/sweep_call.h"
#include "tests/common/served.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestramar::base::testutil::Sh;

// Handed to both the seeder and the server as their public URL. The requests themselves go to the
// address the server listens on.
constexpr std::string_view kPublicURL = "https://api.example.test";
// Five pages of 50 exactly. The end of the log therefore falls on a page border, which is the case
// the paging test wants; change this number together with the page count expected there.
constexpr int kAuditRecords = 250;
// Stands between single quotes in a shell command and unescaped inside a JSON string, so it must
// hold no quote of either kind and no backslash. Spaces are fine.
constexpr std::string_view kBravoPassword = "bravo password 1";

using kestramar::base::testutil::ReadFile;

// What one curl run gave. A status of 0 means that no HTTP answer came; the body is null when the
// answer was empty or not JSON.
struct Reply {
  int status = 0;
  json::value body;
  // Gives "" for a body that is no object, a missing key and a value that is no string, so callers
  // can compare without checking the shape first. An absent key and an empty string look the same.
  std::string text(std::string_view key) const {
    const auto* o = body.if_object();
    const auto* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }
};

// Each test gets its own temporary directory, freshly seeded data and a server process of its own,
// so records made by one test do not reach another.
class ApiBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key of 32 bytes in base64. Seeder and server must get the same one, since both work on the
    // same data directory.
    const std::string key = kestramar::base::Base64Encode(std::string(32, 'a'));
    const std::string data = dir_.File("data");
    // Runs to its end before the server starts, so the two never have the data directory open
    // together. The password travels as an environment variable of this one command; the record
    // count is the last argument.
    const auto seeded = Sh(fmt::format("KM_SEED_BRAVO_PASSWORD='{}' {} '{}' '{}' '{}' {}", kBravoPassword, KM_API_SEED,
                                       data, key, kPublicURL, kAuditRecords));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = kestramar::testutil::SeedLines(seeded.out);
    // The tests read four names: alpha_org, alpha_user, alpha_token and bravo_token. Lookups with
    // [] would turn a missing name into an empty string, so a wrong number of lines stops the test
    // here, with the seeder's output.
    ASSERT_EQ(seed_.size(), 4u) << seeded.out;
    server_ = kestramar::testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key, data);
    ASSERT_TRUE(server_.error.empty()) << server_.error;
    addr_ = server_.addr;
  }
  void TearDown() override {
    // gtest calls this even when an assertion in SetUp failed, so there may be no process to take
    // error output from. A server that does not exit with 0 when stopped fails the test.
    EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : "");
  }

  // One request; `body` is written to a file for curl when set. `who` is
  // a bearer token, or "@" and the file of a browser's cookie jar (then a
  // state-changing method carries the CSRF header, as the console sends it).
  Reply Curl(const std::string& method, const std::string& target, const std::string& who,
             const std::string& body = "", const std::string& type = "application/json") {
    // -k accepts a certificate that curl cannot verify. --max-time ends a hanging request after 20
    // seconds, so a stuck server shows up as a failed expectation and not as a test that never
    // returns.
    std::string cmd = fmt::format("curl -sk --http2 --max-time 20 -X {}", method);
    if (who.starts_with("@")) {
      // The same file is read with -b and written back with -c, so cookies set by one answer go
      // out with the next request. The file need not exist before the first call.
      cmd += fmt::format(" -b '{0}' -c '{0}'", who.substr(1));
      if (method != "GET") cmd += " -H 'X-Kestramar-CSRF: 1'";
    } else {
      cmd += fmt::format(" -H 'Authorization: Bearer {}'", who);
    }
    // Passing the body through a file keeps its quotes and binary bytes away from the shell. The
    // file name is the same for every request, so requests must run one after another. Without a
    // body no Content-Type is sent.
    if (!body.empty()) {
      const std::string file = dir_.File("body");
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before curl reads it.
      std::ofstream(file, std::ios::binary) << body;
      cmd += fmt::format(" -H 'Content-Type: {}' --data-binary '@{}'", type, file);
    }
    // The doubled braces are fmt's escape, so curl receives %{http_code} and writes a newline and
    // the status behind the body. The quotes around the URL keep the shell from acting on the & of
    // a query string.
    cmd += fmt::format(" -w '\\n%{{http_code}}' 'https://{}/api/v1{}'", addr_, target);
    const auto r = Sh(cmd);
    Reply reply;
    // Searches from the end because the body may contain newlines of its own. An output of
    // {"code":"not_found"}, newline, 404 splits into that object and the status 404.
    const auto nl = r.out.rfind('\n');
    // Without any newline, curl did not get as far as writing the status, so its output is
    // reported as the failure and the caller sees status 0.
    if (nl == std::string::npos) {
      ADD_FAILURE() << "curl: " << r.out;
      return reply;
    }
    reply.status = std::atoi(r.out.c_str() + nl + 1);
    boost::system::error_code ec;
    // The overload with an error code does not throw. An empty body, as with a 204, or one that is
    // not JSON becomes null, and text() then answers "" for every key.
    reply.body = json::parse(r.out.substr(0, nl), ec);
    if (ec) reply.body = nullptr;
    return reply;
  }

  // Declared before server_, so it is destroyed after it: the data directory outlasts the object
  // that holds the server process.
  kestramar::base::testutil::TempDir dir_{"km-api-"};
  std::map<std::string, std::string> seed_;
  kestramar::testutil::Served server_;
  std::string addr_;
};

// Follows nextCursor through the seeded records until an empty page, then checks the answers for
// routes that do not exist and for a bad token.
TEST_F(ApiBlackBox, AuditPagesAndUnknownRoutes) {
  // A set, so a record delivered twice counts once. Five pages of 50 items give 250 only if no
  // record is repeated or skipped.
  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  // The bound of 10 stops a cursor that never ends. The break below skips the increment, so pages
  // counts the full pages and not the empty last one.
  for (; pages < 10; ++pages) {
    // The first request leaves the cursor out. The action filter keeps other audit records out of
    // the count.
    const Reply r = Curl("GET", "/org/audit-events?limit=50&action=seed.event" + (cursor.empty() ? "" : "&cursor=" + cursor),
                         seed_["alpha_token"]);
    ASSERT_EQ(r.status, 200) << json::serialize(r.body);
    const auto& items = r.body.at("items").as_array();
    for (const auto& item : items) seen.insert(std::string(item.at("targetId").as_string()));
    cursor = r.text("nextCursor");
    // The sixth answer has no items and must not offer a further cursor.
    if (items.empty()) {
      EXPECT_TRUE(cursor.empty());
      break;
    }
    EXPECT_EQ(items.size(), 50u);
    // Even the fifth page has to carry a cursor although nothing follows it: the end is found only
    // by the next request.
    ASSERT_FALSE(cursor.empty()) << pages;
  }
  EXPECT_EQ(pages, 5);  // five full pages, then the empty one
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kAuditRecords));

  // Three ways to miss a route: an unknown path, a known path with a method it does not offer, and
  // a known path with a trailing slash. The second must answer 404 too, not 405.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/no/such/path"}, {"DELETE", "/org/audit-events"}, {"GET", "/org/audit-events/"}}) {
    const Reply r = Curl(method, target, seed_["alpha_token"]);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.text("code"), "not_found") << target;
    EXPECT_EQ(r.text("message"), "endpoint not found") << target;
  }
  // The path exists, so a token the server does not know must give 401 and not the 404 of the
  // cases above.
  EXPECT_EQ(Curl("GET", "/org/audit-events", "kmr_pat_bad_bad").status, 401);
}

// Every operation of the table, called by bravo's owner with alpha's ids
// and a body the document accepts. Every operation has a handler and a
// row below; none may answer 404 "endpoint not found".
TEST_F(ApiBlackBox, TenancySweep) {
  // The API document and the fixture records are what SweepCallOf builds each request from.
  // Malformed input makes this parse throw, which fails the test before any request is sent.
  const json::value doc = json::parse(ReadFile(KM_APIGEN_JSON));
  const json::value fixtures = json::parse(Sh(KM_RECORDS_DUMP).out);
  const std::string alpha_id = seed_["alpha_org"];

  // The expected answer of one operation. An empty code means that only the status is compared, as
  // for successful answers, which carry no error code.
  struct Expect {
    int status;
    std::string code;
  };
  // The operations with handlers, and what bravo's owner gets from them.
  const std::map<std::string, Expect, std::less<>> built = {
      {"ListAuditEvents", {200, ""}},
      // Signing in: public answers name only public fields; bravo's
      // token is no browser session for the "self" operations; no
      // ceremony, link or invitation of the fixture values exists.
      {"GetMeta", {200, ""}},
      {"GetPublicOrg", {200, ""}},
      {"GetPublicOrgLogo", {404, "not_found"}},
      {"GetAppIcon", {404, "not_found"}},
      {"GetSelfhstIcon", {404, "not_found"}},
      {"DiscoverOrg", {404, "not_found"}},
      {"StartLogin", {404, "not_found"}},
      {"GetInvitationInfo", {404, "not_found"}},
      {"BootstrapInvitationIdp", {404, "not_found"}},
      {"AcceptInvitation", {404, "not_found"}},
      {"ListIdpPresets", {200, ""}},
      {"Setup", {403, "invalid_setup_token"}},
      {"GetLoginOptions", {200, ""}},
      {"LoginPassword", {401, "invalid_credentials"}},
      {"LoginChooseOrg", {400, "no_ceremony"}},
      {"LoginTotp", {400, "no_ceremony"}},
      {"LoginPasskeyBegin", {200, ""}},
      {"LoginPasskeyFinish", {400, "no_ceremony"}},
      {"LoginEnrollTotpBegin", {400, "no_ceremony"}},
      {"LoginEnrollTotpConfirm", {400, "no_ceremony"}},
      {"LoginEnrollPasskeyBegin", {400, "no_ceremony"}},
      {"LoginEnrollPasskeyFinish", {400, "no_ceremony"}},
      {"GetPasswordReset", {404, "not_found"}},
      {"ResetPassword", {404, "not_found"}},
      {"AcceptLocalInvitation", {404, "not_found"}},
      {"GetMySecurity", {200, ""}},
      {"ChangeMyPassword", {403, "user_session_required"}},
      {"MyTotpEnrollBegin", {403, "user_session_required"}},
      {"MyTotpEnrollConfirm", {403, "user_session_required"}},
      {"MyTotpDisable", {403, "user_session_required"}},
      {"MyPasskeyRegisterBegin", {403, "user_session_required"}},
      {"MyPasskeyRegisterFinish", {403, "user_session_required"}},
      {"MyPasskeyDelete", {403, "user_session_required"}},
      {"CreatePasswordReset", {404, "not_found"}},
      {"ResetUserFactors", {404, "not_found"}},
      {"AdminLogin", {401, "invalid_credentials"}},
      {"AdminLogout", {401, "unauthenticated"}},
      {"AdminGetSession", {401, "unauthenticated"}},
      {"AdminVerifyTotp", {401, "unauthenticated"}},
      {"AdminPasskeyLoginBegin", {401, "unauthenticated"}},
      {"AdminPasskeyLoginFinish", {401, "unauthenticated"}},
      {"AdminChangePassword", {401, "unauthenticated"}},
      {"AdminTotpEnrollBegin", {401, "unauthenticated"}},
      {"AdminTotpEnrollConfirm", {401, "unauthenticated"}},
      {"AdminTotpDisable", {401, "unauthenticated"}},
      {"AdminPasskeyRegisterBegin", {401, "unauthenticated"}},
      {"AdminPasskeyRegisterFinish", {401, "unauthenticated"}},
      {"AdminPasskeyDelete", {401, "unauthenticated"}},
      // Access: bravo's own (empty) lists and records; alpha's ids unknown
      // for their kind; fixture bodies refused where they name nothing of
      // bravo's.
      {"ListResources", {200, ""}},
      {"GetResource", {404, "not_found"}},
      {"CheckResourceAccess", {404, "not_found"}},
      {"CreateResource", {400, "invalid_app_host"}},
      {"UpdateResource", {400, "invalid_app_host"}},
      {"DeleteResource", {404, "not_found"}},
      {"PutResourceIcon", {404, "not_found"}},
      {"GetResourceIcon", {404, "not_found"}},
      {"ListAppGroups", {200, ""}},
      {"CreateAppGroup", {201, ""}},
      {"UpdateAppGroup", {404, "not_found"}},
      {"DeleteAppGroup", {404, "not_found"}},
      {"OrderAppGroups", {400, "invalid_order"}},
      {"SetResourceGroup", {404, "not_found"}},
      {"ListAccessRules", {200, ""}},
      {"CreateAccessRule", {400, "invalid_subject"}},
      {"UpdateAccessRule", {404, "not_found"}},
      {"DeleteAccessRule", {404, "not_found"}},
      {"ApproveAccessRule", {404, "not_found"}},
      {"ListDeviceChecks", {200, ""}},
      {"CreateDeviceCheck", {400, "invalid_version"}},
      {"UpdateDeviceCheck", {400, "invalid_version"}},
      {"DeleteDeviceCheck", {404, "not_found"}},
      {"ListRoutes", {200, ""}},
      {"CreateRoute", {404, "not_found"}},
      {"UpdateRoute", {404, "not_found"}},
      {"DeleteRoute", {404, "not_found"}},
      {"ListShares", {200, ""}},
      {"CreateShare", {400, "unknown_org"}},
      {"AcceptShare", {404, "not_found"}},
      {"SetShareSubjects", {404, "not_found"}},
      {"RevokeShare", {404, "not_found"}},
      {"ListDeviceContainers", {404, "not_found"}},
      {"ListOidcClients", {200, ""}},
      {"CreateOidcClient", {400, "invalid_uri"}},
      {"UpdateOidcClient", {404, "not_found"}},
      {"DeleteOidcClient", {404, "not_found"}},
      {"RotateOidcClientSecret", {404, "not_found"}},
      {"ListOidcSessions", {200, ""}},
      {"RevokeOidcSession", {404, "not_found"}},
      {"RotateSigningKey", {204, ""}},
      // The caller and its organisation, people: bravo's own records, and
      // alpha's ids unknown for their kind.
      {"Logout", {204, ""}},
      {"GetMe", {200, ""}},
      {"ListMyAccessTokens", {200, ""}},
      {"CreateMyAccessToken", {403, "user_session_required"}},
      {"DeleteMyAccessToken", {404, "not_found"}},
      {"GetCurrentOrg", {200, ""}},
      {"UpdateCurrentOrg", {200, ""}},
      {"PutOrgLogo", {204, ""}},
      {"DeleteOrgLogo", {204, ""}},
      {"GetOrgSettings", {200, ""}},
      {"UpdateOrgSettings", {400, "invalid_cidr"}},
      {"ListEmailDomains", {200, ""}},
      {"CreateEmailDomain", {400, "invalid_domain"}},
      {"VerifyEmailDomain", {404, "not_found"}},
      {"DeleteEmailDomain", {404, "not_found"}},
      {"ListIdps", {200, ""}},
      {"GetIdp", {404, "not_found"}},
      {"CreateIdp", {400, "invalid_issuer"}},
      {"UpdateIdp", {400, "invalid_issuer"}},
      {"DeleteIdp", {404, "not_found"}},
      {"GetScim", {200, ""}},
      {"EnableScim", {404, "not_found"}},
      {"DisableScim", {204, ""}},
      {"ListUsers", {200, ""}},
      {"GetUser", {404, "not_found"}},
      {"UpdateUser", {404, "not_found"}},
      {"DeleteUser", {404, "not_found"}},
      {"ListTeams", {200, ""}},
      {"GetTeam", {404, "not_found"}},
      {"CreateTeam", {201, ""}},
      {"UpdateTeam", {404, "not_found"}},
      {"DeleteTeam", {404, "not_found"}},
      {"CreateTeamRole", {404, "not_found"}},
      {"UpdateTeamRole", {404, "not_found"}},
      {"DeleteTeamRole", {404, "not_found"}},
      {"AddTeamMember", {404, "not_found"}},
      {"RemoveTeamMember", {404, "not_found"}},
      {"ListInvitations", {200, ""}},
      {"CreateInvitation", {201, ""}},
      {"RevokeInvitation", {404, "not_found"}},
      {"ListServiceAccounts", {200, ""}},
      {"CreateServiceAccount", {400, "invalid_expiry"}},
      {"RotateServiceAccount", {400, "invalid_expiry"}},
      {"DeleteServiceAccount", {404, "not_found"}},
      {"ListAccessTokens", {200, ""}},
      {"RevokeAccessToken", {404, "not_found"}},
      // Instance gateways and exits as an organisation sees them.
      {"ListEntryTargets", {200, ""}},
      {"ListSigningKeys", {200, ""}},
      {"ListExternalExits", {200, ""}},
      {"CreateExternalExit", {400, "invalid_external_exit_config"}},
      {"UpdateExternalExit", {400, "invalid_gateway"}},
      {"DeleteExternalExit", {404, "not_found"}},
      {"ListInstanceGateways", {200, ""}},
      // Devices and the mesh: bravo's own (empty) lists, alpha's ids
      // unknown for their kind, fixture bodies refused where they name
      // nothing of bravo's; creations land in bravo.
      {"GetDeviceRegistration", {404, "not_found"}},
      {"ApproveDeviceRegistration", {404, "not_found"}},
      {"DenyDeviceRegistration", {404, "not_found"}},
      {"ListDevices", {200, ""}},
      {"GetDevice", {404, "not_found"}},
      {"UpdateDevice", {404, "not_found"}},
      {"DeleteDevice", {404, "not_found"}},
      {"ExpireDeviceKey", {404, "not_found"}},
      {"TestDeviceConnection", {404, "not_found"}},
      {"CreateMyWireGuardDevice", {409, "no_wireguard_gateway"}},
      {"ListWireGuardGateways", {200, ""}},
      {"GetWireGuardDevice", {404, "not_found"}},
      {"UpdateWireGuardDevice", {404, "not_found"}},
      {"GetWireGuardConfig", {404, "not_found"}},
      {"RotateWireGuardConfig", {404, "not_found"}},
      {"RenewDevice", {404, "not_found"}},
      {"GetWireGuardProfile", {410, "config_gone"}},
      {"ListNetworks", {200, ""}},
      {"GetNetwork", {404, "not_found"}},
      {"CreateNetwork", {201, ""}},
      {"UpdateNetwork", {404, "not_found"}},
      {"DeleteNetwork", {404, "not_found"}},
      {"ListAuthKeys", {200, ""}},
      {"GetAuthKey", {404, "not_found"}},
      {"CreateAuthKey", {400, "invalid_expiry"}},
      {"RevokeAuthKey", {404, "not_found"}},
      {"ListOrgNodes", {200, ""}},
      {"CreateOrgNode", {400, "invalid_device"}},
      {"UpdateOrgNode", {404, "not_found"}},
      {"DeleteOrgNode", {404, "not_found"}},
      {"ListDomains", {200, ""}},
      {"CreateDomain", {400, "invalid_fqdn"}},
      {"GetDomain", {404, "not_found"}},
      {"UpdateDomain", {404, "not_found"}},
      {"DeleteDomain", {404, "not_found"}},
      {"ListExternalZones", {200, ""}},
      {"CreateExternalZone", {400, "invalid_zone"}},
      {"DeleteExternalZone", {404, "not_found"}},
      {"VerifyExternalZone", {404, "not_found"}},
      {"GetOrgCA", {200, ""}},
      {"ListCertificates", {200, ""}},
      {"ListFilterLists", {200, ""}},
      {"CreateFilterList", {400, "invalid_url"}},
      {"UpdateFilterList", {400, "invalid_url"}},
      {"DeleteFilterList", {404, "not_found"}},
      {"RefreshFilterList", {404, "not_found"}},
      {"ListFilterSubscriptions", {200, ""}},
      {"CreateFilterSubscription", {400, "invalid_filter_list"}},
      {"DeleteFilterSubscription", {404, "not_found"}},
      {"ListMyDNSRules", {200, ""}},
      {"CreateMyDNSRule", {201, ""}},
      {"DeleteMyDNSRule", {404, "not_found"}},
  };

  // Alpha's records, and the newest of its audit log, before and after.
  const auto alpha_view = [&] {
    // Joins the bodies of all view targets, read with alpha's own token, into one string.
    // Comparing two such strings reveals a change in any of these answers without naming the
    // fields.
    std::string out;
    for (const std::string_view target : kestramar::testutil::kOrgViewTargets)
      out += json::serialize(Curl("GET", std::string(target), seed_["alpha_token"]).body) + "\n";
    return out;
  };
  // Taken before the first pass and compared after each of the two, so a change made by either
  // pass is noticed.
  const std::string alpha_before = alpha_view();
  // One pass of every operation as `who`, with `differ` over `built`.
  // Logout, which ends the caller's session, comes last.
  const auto sweep = [&](const std::string& who, const std::map<std::string, Expect, std::less<>>& differ) {
    // Counts the requests made, so the caller can tell that the whole table was covered.
    int swept = 0;
    // A copy of its own, because the reordering below must not touch the table.
    std::vector<kestramar::apigen::OperationInfo> ops(kestramar::apigen::Operations().begin(),
                                                      kestramar::apigen::Operations().end());
    // Keeps the table's order for everything else and moves only Logout to the end. Were it called
    // earlier, the cookie session would be gone and the operations after it would answer as for a
    // stranger.
    std::stable_partition(ops.begin(), ops.end(), [](const auto& op) { return op.id != "Logout"; });
    for (const auto& op : ops) {
      // alpha_id goes in as the foreign id, while the request itself is sent as bravo; that
      // mismatch is what the sweep tests.
      const auto call = kestramar::testutil::SweepCallOf(doc, fixtures, op, alpha_id);
      const Reply r = Curl(call.method, call.target, who, call.body, call.type);
      ++swept;
      const std::string_view perm = op.permission;
      const Expect* want = nullptr;
      // A row in differ wins over the one in built. CreateTeam, for example, is expected as 201
      // with the token, but as 409 team_exists in the session pass, where differ has a row for it.
      if (auto d = differ.find(op.id); d != differ.end()) {
        want = &d->second;
      } else if (auto b = built.find(op.id); b != built.end()) {
        want = &b->second;
      }
      if (want != nullptr) {
        EXPECT_EQ(r.status, want->status) << op.id << " " << json::serialize(r.body);
        // Codes are compared only where the row names one; a 200 row passes whatever the body
        // holds, apart from the checks that follow.
        if (!want->code.empty()) {
          EXPECT_EQ(r.text("code"), want->code) << op.id;
        }
        // Nothing of alpha in what bravo reads.
        if (op.method == "GET" && r.status == 200) {
          // Searches the whole serialised answer for the id of alpha's owner, so it is found at
          // any depth and under any key.
          EXPECT_EQ(json::serialize(r.body).find(seed_["alpha_user"]), std::string::npos) << op.id;
        }
        if (op.id == "ListAuditEvents") {
          // The list answers 200 because bravo has an audit log of its own, so the status alone
          // proves nothing. None of its entries may have the target type "seed".
          for (const auto& e : r.body.at("items").as_array()) EXPECT_NE(e.at("targetType").as_string(), "seed");
        }
        if (op.id == "GetPublicOrg") {
          // Compares the exact set of keys, not just the presence of some. A field added to this
          // public answer fails here until it is listed on purpose. The set sorts the names, so
          // their order in the answer does not matter.
          std::set<std::string> keys;
          for (const auto& kv : r.body.as_object()) keys.emplace(kv.key());
          EXPECT_EQ(keys, (std::set<std::string>{"branding", "idps", "localLogin", "name", "passkeys", "slug", "status"}));
        }
        if (op.id == "GetMySecurity") {
          // The answer has to describe the caller, whatever ids the request carried.
          EXPECT_EQ(r.text("email"), "bravo@example.test");
        }
      } else if (perm.starts_with("superadmin")) {
        // Superadmin operations without a row share this one expectation: neither a token nor a
        // web session of an organisation counts as a sign-in to the instance, so the answer is
        // 401. An operation with a row is judged by that row instead.
        EXPECT_EQ(r.status, 401) << op.id << " " << json::serialize(r.body);
      } else {
        // An operation new to the table lands here until it gets a row, so nobody can add one
        // without deciding what a foreign caller should see.
        ADD_FAILURE() << op.id << " has no row above: " << r.status << " " << json::serialize(r.body);
      }
      // Every operation has its handler: none answers like an unknown path.
      EXPECT_NE(r.text("message"), "endpoint not found") << op.id;
    }
    return swept;
  };
  // First pass, with the token and no deviations from built. The number is the size of the
  // operation table and has to change with it, here and for the second pass.
  EXPECT_EQ(sweep(seed_["bravo_token"], {}), 221);
  // The refusals alone would not show a write that happened before the error was returned; the
  // unchanged view of alpha does, for the records it covers.
  EXPECT_EQ(alpha_view(), alpha_before);

  // Bravo's owner signed in with a password: a web session.
  const std::string jar = "@" + dir_.File("bravo-jar");
  // The session cookie of the answer lands in the jar and is sent by each later call with it. The
  // doubled braces in the format string come out as single ones, giving a plain JSON object.
  const Reply signed_in = Curl("POST", "/public/login/password", jar,
                               fmt::format(R"({{"email":"bravo@example.test","password":"{}"}})", kBravoPassword));
  ASSERT_EQ(signed_in.status, 200) << json::serialize(signed_in.body);
  // "done" means that no further sign-in step is asked for, so the jar now stands for a complete
  // session.
  ASSERT_EQ(signed_in.text("step"), "done");
  // What a web session answers other than the token: the "self"
  // operations are the caller's own (the fixture bodies hold no valid
  // code, passkey or password); the browser carries the finished sign-in
  // into the public steps; what the first pass created in bravo exists.
  const std::map<std::string, Expect, std::less<>> as_session = {
      {"LoginTotp", {403, "wrong_stage"}},
      {"LoginPasskeyFinish", {401, "invalid_passkey"}},
      {"ChangeMyPassword", {401, "invalid_credentials"}},
      {"MyTotpEnrollBegin", {200, ""}},
      {"MyTotpEnrollConfirm", {400, "invalid_code"}},
      {"MyTotpDisable", {204, ""}},
      {"MyPasskeyRegisterBegin", {200, ""}},
      {"MyPasskeyRegisterFinish", {400, "invalid_passkey"}},
      {"MyPasskeyDelete", {404, "not_found"}},
      {"CreateMyAccessToken", {400, "invalid_expiry"}},
      {"CreateAppGroup", {409, "app_group_exists"}},
      {"CreateTeam", {409, "team_exists"}},
      {"CreateNetwork", {409, "network_exists"}},
      {"CreateMyDNSRule", {409, "rule_exists"}},
  };
  // Relies on the first pass having run: the team, network, app group and DNS rule it created in
  // bravo are why the same requests now answer 409. The two passes cannot be swapped, nor this one
  // run alone.
  EXPECT_EQ(sweep(jar, as_session), 221);
  EXPECT_EQ(alpha_view(), alpha_before);
}

}  // namespace
