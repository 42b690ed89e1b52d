#pragma once
// Fixture of the entry sign-in and certificate tests: an organisation with
// a user, an app and public names, the certificate files under
// testdata/entry, and a shell for the openssl oracle.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/core/testing.h"

namespace kestramar::core::testing {

class EntryTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme-co").ID;
    user_ = MakeUser(org_);
    app_ = MakeApp(org_);
  }

  // An app resource of `org` on a new device.
  std::string MakeApp(const std::string& org) {
    const std::string id = "res-" + std::to_string(++entry_seq_);
    const std::string host = Device(org);
    Exec("INSERT INTO resources (id, org_id, name, kind, host_device_id, created_at, updated_at) "
         "VALUES (?1, ?2, ?1, 'app', ?3, 1, 1)",
         {id, org, host});
    return id;
  }
  // A verified external zone of `org`.
  std::string MakeZone(const std::string& org, const std::string& zone, bool delegated = true,
                       const std::string& status = "verified") {
    const std::string id = "zone-" + std::to_string(++entry_seq_);
    Exec("INSERT INTO external_zones (id, org_id, zone, txt_token, verification_status, created_at, updated_at, "
         "acme_label, acme_delegated) VALUES (?1, ?2, ?3, 't', ?4, 1, 1, ?1, ?5)",
         {id, org, zone, status, delegated ? 1 : 0});
    return id;
  }
  // A public name of `org` on `app`: "external" (verified, in `zone` when
  // given) or "internal".
  std::string MakeDomain(const std::string& org, const std::string& app, const std::string& fqdn,
                         const std::string& domain_kind = "external",
                         const std::string& zone = "") {
    const std::string id = "dom-" + std::to_string(++entry_seq_);
    Exec("INSERT INTO domains (id, org_id, fqdn, kind, resource_id, verification_status, zone_id, created_at, "
         "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 1)",
         {id, org, fqdn, domain_kind, app, domain_kind == "external" ? db::Value(std::string("verified")) : db::Value(std::monostate{}),
          zone.empty() ? db::Value(std::monostate{}) : db::Value(zone)});
    return id;
  }

  // A file of testdata/entry.
  static std::string Testdata(const std::string& name) {
    std::ifstream in(std::string(KM_CORE_SOURCE_DIR) + "/testdata/entry/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
  }
  // Writes `text` to a file of the test's folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = (dir_->path() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Runs a shell command; its standard output, and its exit status in `status`.
  static std::string Shell(const std::string& cmd, int* status = nullptr) { return ShellOutput(cmd, status); }

  std::string org_, user_, app_;
  int entry_seq_ = 0;
};

}  // namespace kestramar::core::testing
