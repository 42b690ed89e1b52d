// The data steps of the migrations: rows written in the shapes of an older
// version come out of the migration as the newer schema expects them, with
// every reference intact.

#include "internal/db/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/db/test_util.h"

namespace kestramar::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::Column;
using testing::MustExec;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;

// A database built up to one version, filled in that version's shapes, then
// migrated to the latest.
class DataStep : public ::testing::Test {
 protected:
  void BuildAt(int version) {
    conn_ = testing::MustOpenConn(dir_.File("kestramar.db"));
    auto st = Migrate(base::Context::Background(), *conn_, version);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(SchemaVersion(base::Context::Background(), *conn_).value_or(-1), version);
  }
  void MigrateAll() {
    auto st = Migrate(base::Context::Background(), *conn_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(Rows(*conn_, "PRAGMA foreign_key_check"), IsEmpty());
    EXPECT_EQ(Scalar(*conn_, "PRAGMA integrity_check"), "ok");
  }
  static bool IsRandomId(const std::string& id) {
    static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-8[0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(id, re);
  }

  TempDir dir_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(DataStep, EarlySteps) {
  BuildAt(5);
  MustExec(*conn_, R"sql(
    INSERT INTO orgs (id, name, slug, status, created_at, updated_at)
      VALUES ('o1', 'One', 'one', 'active', 1, 1), ('o2', 'Two', 'two', 'active', 1, 1);
    INSERT INTO dns_zones (id, org_id, zone, created_at) VALUES ('z2', 'o2', 'custom.test', 1);
    INSERT INTO org_settings (org_id, ipv4_range, ipv6_range, mapping_pool_v4, mapping_pool_v6, virtual_pool_v4,
                              dns_upstreams, updated_at)
      VALUES ('o1', '100.64.0.0/10', 'fd7a::/48', '198.18.0.0/15', 'fd7b::/48', '100.100.0.0/16', '[]', 1);
    INSERT INTO idps (id, org_id, name, preset, issuer, client_id, scopes, created_at, updated_at)
      VALUES ('i1', 'o1', 'idp', 'generic', 'https://idp.test', 'c', '[]', 1, 1);
    INSERT INTO users (id, org_id, idp_id, issuer, subject, status, org_role, last_interactive_login_at,
                       created_at, updated_at)
      VALUES ('u1', 'o1', 'i1', 'https://idp.test', 's1', 'active', 'owner', 42, 1, 1),
             ('u2', 'o1', 'i1', 'https://idp.test', 's2', 'active', 'user', NULL, 1, 1);
    INSERT INTO user_sessions (id, org_id, user_id, token_hash, created_at, last_seen_at, expires_at)
      VALUES ('se1', 'o1', 'u1', x'01', 17, 18, 19);
    INSERT INTO teams (id, org_id, name, created_at, updated_at) VALUES ('t1', 'o1', 'ops', 1, 1);
    INSERT INTO networks (id, org_id, name, owner_team_id, created_at, updated_at) VALUES ('n1', 'o1', 'net', 't1', 1, 1);
    INSERT INTO devices (id, org_id, name, kind, owner_user_id, ipv4, ipv6, created_at, updated_at)
      VALUES ('d1', 'o1', 'laptop', 'stationary_user', 'u1', '100.64.0.1', 'fd7a::1', 1, 1);
    INSERT INTO device_flags (org_id, device_id, flag, created_at)
      VALUES ('o1', 'd1', 'exit', 1), ('o1', 'd1', 'jump', 1), ('o1', 'd1', 'entry', 1);
    INSERT INTO auth_keys (id, org_id, team_id, network_id, token_hash, reusable, ephemeral, requested_flags,
                           expires_at, created_by_type, created_by_id, created_at)
      VALUES ('k1', 'o1', 't1', 'n1', x'01', 1, 0, '["exit","jump","entry"]', 9000000000000, 'user', 'u1', 1),
             ('k2', 'o1', 't1', 'n1', x'01', 1, 0, '["jump"]', 9000000000000, 'user', 'u1', 1),
             ('k3', 'o1', 't1', 'n1', x'01', 1, 0, '["entry"]', 9000000000000, 'user', 'u1', 1);
    INSERT INTO resources (id, org_id, name, host_device_id, created_at, updated_at)
      VALUES ('r1', 'o1', 'app', 'd1', 1, 1);
    INSERT INTO access_rules (id, org_id, user_id, resource_id, valid_from, created_by_type, created_by_id,
                              created_at, updated_at)
      VALUES ('ar1', 'o1', 'u2', 'r1', 1, 'service_account', 'sa1', 1, 1);
    INSERT INTO domains (id, org_id, fqdn, kind, resource_id, verification_status, txt_token, verified_at,
                         last_check_at, created_at, updated_at)
      VALUES ('dm1', 'o1', 'app.example.com', 'external', 'r1', 'verified', 'tok', 11, 12, 13, 14),
             ('dm2', 'o1', 'app.one.internal', 'internal', 'r1', NULL, '', NULL, NULL, 15, 16);
  )sql");
  MigrateAll();

  // Organisations without a zone get their slug's internal zone.
  auto zones = Rows(*conn_, "SELECT org_id, zone FROM dns_zones ORDER BY org_id");
  EXPECT_THAT(zones, ElementsAre("o1|one.internal", "o2|custom.test"));
  EXPECT_TRUE(IsRandomId(Scalar(*conn_, "SELECT id FROM dns_zones WHERE org_id = 'o1'")));
  // Each external name becomes a zone holding its proof, and lies in it.
  EXPECT_THAT(Rows(*conn_, "SELECT org_id, zone, txt_token, verification_status, verified_at, last_check_at,"
                           " created_at, updated_at FROM external_zones"),
              ElementsAre("o1|app.example.com|tok|verified|11|12|13|14"));
  EXPECT_THAT(Rows(*conn_, "SELECT d.id, z.zone FROM domains d LEFT JOIN external_zones z ON z.id = d.zone_id"
                           " ORDER BY d.id"),
              ElementsAre("dm1|app.example.com", "dm2|NULL"));
  // Existing zones get a random challenge label of 20 hex digits.
  EXPECT_TRUE(std::regex_match(Scalar(*conn_, "SELECT acme_label FROM external_zones"), std::regex("^[0-9a-f]{20}$")));
  // Upstream users signed in upstream when they last signed in; sessions
  // authenticated when they began.
  EXPECT_THAT(Rows(*conn_, "SELECT id, last_upstream_login_at FROM users ORDER BY id"),
              ElementsAre("u1|42", "u2|NULL"));
  EXPECT_THAT(Rows(*conn_, "SELECT auth_time, amr FROM user_sessions"), ElementsAre("17|[]"));
  // Rules were last edited by their creator.
  EXPECT_THAT(Rows(*conn_, "SELECT updated_by_type, updated_by_id, everyone FROM access_rules"),
              ElementsAre("service_account|sa1|0"));
  // The "jump" flag is gone from devices and from the keys that asked for it.
  EXPECT_THAT(Column(*conn_, "SELECT flag FROM device_flags ORDER BY flag"), ElementsAre("entry", "exit"));
  EXPECT_THAT(Rows(*conn_, "SELECT id, requested_flags FROM auth_keys ORDER BY id"),
              ElementsAre("k1|[\"exit\",\"entry\"]", "k2|[]", "k3|[\"entry\"]"));
  // Every organisation's devices install its CA.
  EXPECT_EQ(Scalar(*conn_, "SELECT install_root_ca FROM org_settings"), "1");
}

TEST_F(DataStep, SharedNodesBecomeInstanceGateways) {
  BuildAt(15);
  MustExec(*conn_, R"sql(
    INSERT INTO orgs (id, name, slug, status, created_at, updated_at) VALUES ('o1', 'One', 'one', 'active', 1, 1);
    INSERT INTO users (id, org_id, issuer, subject, status, org_role, created_at, updated_at)
      VALUES ('u1', 'o1', '', 'u1', 'active', 'owner', 1, 1);
    INSERT INTO devices (id, org_id, name, kind, owner_user_id, ipv4, ipv6, created_at, updated_at)
      VALUES ('d1', 'o1', 'laptop', 'stationary_user', 'u1', '100.64.0.1', 'fd7a::1', 1, 1);
    INSERT INTO shared_relay_nodes (id, name, region_id, region_code, hostname, public_addresses, relay_port,
                                    stun_port, public_key, machine_key, relay_cert, enrollment_token_hash, status,
                                    version, last_seen_at, created_at, updated_at)
      VALUES ('r1', 'alpha', 3, 'fra', 'a.test', '["192.0.2.1"]', 8443, 3479, 'nodekey:aa', 'mkey:r1', 'fp1',
              x'0a', 'active', '1.2', 7, 1, 2),
             ('r2', 'beta', 7, 'ams', 'b.test', '[]', 443, 3478, '', NULL, '', x'0b', 'pending', '', NULL, 1, 2);
    INSERT INTO shared_entry_nodes (id, name, hostname, public_addresses, machine_key, enrollment_token_hash, status,
                                    version, last_seen_at, created_at, updated_at)
      VALUES ('e1', 'alpha', 'e1.test', '["192.0.2.9"]', 'mkey:e1', x'0c', 'active', '1.3', 9, 10, 11),
             ('e2', 'gamma', 'e2.test', '[]', NULL, x'0d', 'pending', '', NULL, 5, 6),
             ('e0', 'delta', 'e0.test', '[]', NULL, x'0e', 'disabled', '', NULL, 5, 6);
    INSERT INTO entry_org_stacks (id, org_id, entry_node_id, node_key, disco_key, ipv4, ipv6, endpoints, home_relay,
                                  last_seen_at, created_at, updated_at)
      VALUES ('0190aaaa-bbbb-7ccc-8ddd-EEEEEEABC123', 'o1', 'e1', 'nodekey:st', 'discokey:st', '100.64.0.9',
              'fd7a::9', '["198.51.100.1:41641"]', 3, 8, 3, 4);
  )sql");
  // The built-in flag arrives later; a built-in gateway hosts WireGuard
  // devices from the version that adds them.
  {
    auto st = Migrate(base::Context::Background(), *conn_, 24);
    ASSERT_TRUE(st) << st.error().message();
  }
  MustExec(*conn_, "UPDATE shared_gateways SET builtin = 1 WHERE id = 'r1'");
  MigrateAll();

  EXPECT_THAT(
      Rows(*conn_, "SELECT id, name, hostname, public_addresses, relay_enabled, entry_enabled, exit_enabled, all_orgs,"
                   " region_id, region_code, relay_port, stun_port, public_key, machine_key, relay_cert,"
                   " hex(enrollment_token_hash), status, version, last_seen_at, created_at, updated_at,"
                   " wireguard_enabled FROM shared_gateways ORDER BY region_id"),
      ElementsAre("r1|alpha|a.test|[\"192.0.2.1\"]|1|0|0|1|3|fra|8443|3479|nodekey:aa|mkey:r1|fp1|0A|active|1.2|7|1|2|1",
                  "r2|beta|b.test|[]|1|0|0|1|7|ams|443|3478||NULL||0B|pending||NULL|1|2|0",
                  "e0|delta|e0.test|[]|0|1|0|1|8||443|3478||NULL||0E|disabled||NULL|5|6|0",
                  "e2|gamma|e2.test|[]|0|1|0|1|9||443|3478||NULL||0D|pending||NULL|5|6|0",
                  "e1|alpha (entry)|e1.test|[\"192.0.2.9\"]|0|1|0|1|10||443|3478||mkey:e1||0C|active|1.3|9|10|11|0"));
  EXPECT_THAT(Rows(*conn_, "SELECT id, name, kind, owner_user_id, network_id, shared_gateway_id, node_key, disco_key,"
                           " ipv4, ipv6, endpoints, home_relay, approved, approved_by, last_seen_at, created_at,"
                           " updated_at FROM devices ORDER BY id"),
              ElementsAre("0190aaaa-bbbb-7ccc-8ddd-EEEEEEABC123|gw-abc123|gateway_stack|NULL|NULL|e1|nodekey:st|"
                          "discokey:st|100.64.0.9|fd7a::9|[\"198.51.100.1:41641\"]|3|1|instance|8|3|4",
                          "d1|laptop|stationary_user|u1|NULL|NULL|NULL||100.64.0.1|fd7a::1|[]|0|0||NULL|1|1"));
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM sqlite_schema WHERE name IN"
                           " ('shared_relay_nodes', 'shared_entry_nodes', 'entry_org_stacks')"),
            "0");
}

TEST_F(DataStep, TeamServersMoveIntoNetworks) {
  BuildAt(23);
  const std::string t1 = "aaaaaaaa-0000-7000-8000-000000000001", t2 = "bbbbbbbb-0000-7000-8000-000000000002";
  MustExec(*conn_, R"sql(
    INSERT INTO orgs (id, name, slug, status, created_at, updated_at) VALUES ('o1', 'One', 'one', 'active', 1, 1);
    INSERT INTO users (id, org_id, issuer, subject, status, org_role, created_at, updated_at)
      VALUES ('u1', 'o1', '', 'u1', 'active', 'owner', 1, 1);
    INSERT INTO teams (id, org_id, name, created_at, updated_at)
      VALUES ('aaaaaaaa-0000-7000-8000-000000000001', 'o1', 'Ops', 1, 1),
             ('bbbbbbbb-0000-7000-8000-000000000002', 'o1', 'Dev', 1, 1);
    -- An existing network already holds the name of the first team.
    INSERT INTO networks (id, org_id, name, owner_team_id, created_at, updated_at)
      VALUES ('n0', 'o1', 'Ops', 'bbbbbbbb-0000-7000-8000-000000000002', 5, 6);
    INSERT INTO devices (id, org_id, name, kind, owner_user_id, owner_team_id, network_id, ipv4, ipv6,
                         created_at, updated_at)
      VALUES ('s1', 'o1', 's1', 'stationary_team', NULL, 'aaaaaaaa-0000-7000-8000-000000000001', NULL,
              '100.64.0.1', 'fd7a::1', 1, 1),
             ('s2', 'o1', 's2', 'stationary_team', NULL, 'aaaaaaaa-0000-7000-8000-000000000001', NULL,
              '100.64.0.2', 'fd7a::2', 1, 1),
             ('s3', 'o1', 's3', 'stationary_team', NULL, 'bbbbbbbb-0000-7000-8000-000000000002', 'n0',
              '100.64.0.3', 'fd7a::3', 1, 1),
             ('gw', 'o1', 'gw', 'stationary_user', 'u1', NULL, NULL, '100.64.0.4', 'fd7a::4', 1, 1),
             ('x1', 'o1', 'x1', 'external_exit', NULL, 'aaaaaaaa-0000-7000-8000-000000000001', NULL,
              '100.64.0.5', 'fd7a::5', 1, 1),
             ('x2', 'o1', 'x2', 'external_exit', 'u1', NULL, NULL, '100.64.0.6', 'fd7a::6', 1, 1),
             ('x3', 'o1', 'x3', 'external_exit', NULL, 'bbbbbbbb-0000-7000-8000-000000000002', NULL,
              '100.64.0.7', 'fd7a::7', 1, 1);
    INSERT INTO external_exits (org_id, device_id, gateway_device_id, type, config_enc, created_at, updated_at)
      VALUES ('o1', 'x1', 's1', 'wireguard', x'00', 1, 1), ('o1', 'x2', 'gw', 'openvpn', x'00', 1, 1),
             ('o1', 'x3', 's3', 'wireguard', x'00', 1, 1);
    INSERT INTO auth_keys (id, org_id, team_id, network_id, token_hash, reusable, ephemeral, expires_at, revoked_at,
                           created_by_type, created_by_id, created_at)
      VALUES ('k1', 'o1', 'aaaaaaaa-0000-7000-8000-000000000001', NULL, x'01', 1, 0, 9000000000000, NULL,
              'user', 'u1', 1),
             ('k2', 'o1', 'aaaaaaaa-0000-7000-8000-000000000001', NULL, x'01', 1, 0, 9000000000000, 5,
              'user', 'u1', 1),
             ('k3', 'o1', 'bbbbbbbb-0000-7000-8000-000000000002', NULL, x'01', 1, 0, 1, NULL, 'user', 'u1', 1),
             ('k4', 'o1', 'bbbbbbbb-0000-7000-8000-000000000002', 'n0', x'01', 1, 0, 1, 5, 'user', 'u1', 1);
    INSERT INTO resources (id, org_id, name, host_device_id, created_at, updated_at)
      VALUES ('r1', 'o1', 'app', 's3', 1, 1);
    INSERT INTO resource_ports (id, org_id, resource_id, protocol, port_from, port_to, created_at)
      VALUES ('p1', 'o1', 'r1', 'tcp', 443, 443, 1);
    INSERT INTO domains (id, org_id, fqdn, kind, resource_id, created_at, updated_at)
      VALUES ('dm1', 'o1', 'app.one.internal', 'internal', 'r1', 1, 1);
    INSERT INTO access_rules (id, org_id, user_id, team_id, resource_id, description, path, valid_from,
                              approved_by, approved_at, created_by_type, created_by_id, created_at, updated_at,
                              updated_by_type, updated_by_id)
      VALUES ('ar1', 'o1', NULL, 'aaaaaaaa-0000-7000-8000-000000000001', 'r1', ' web ', 'domains', 3,
              'Ann', 4, 'user', 'u1', 5, 6, 'user', 'u9'),
             ('ar2', 'o1', 'u1', NULL, 'r1', '', 'any', 3, '', NULL, 'user', 'u1', 5, 6, 'user', 'u1'),
             ('ar3', 'o1', NULL, 'bbbbbbbb-0000-7000-8000-000000000002', 'r1', '', 'any', 3, '', NULL,
              'user', 'u1', 5, 6, 'user', 'u1');
    INSERT INTO access_rule_ports (org_id, access_rule_id, resource_port_id) VALUES ('o1', 'ar1', 'p1');
    INSERT INTO access_rule_domains (org_id, access_rule_id, domain_id) VALUES ('o1', 'ar1', 'dm1');
  )sql");
  MigrateAll();

  // The first team gets a network of its own, named apart from the existing
  // one; the second team's only key without a network had expired.
  EXPECT_THAT(Rows(*conn_, "SELECT name, description FROM networks ORDER BY name"),
              ElementsAre("Ops|", "Ops (aaaaaaaa)|"));
  std::string fresh = Scalar(*conn_, "SELECT id FROM networks WHERE name = 'Ops (aaaaaaaa)'");
  EXPECT_TRUE(IsRandomId(fresh));
  EXPECT_EQ(Scalar(*conn_, "SELECT created_at = updated_at AND created_at > 6 FROM networks WHERE id = ?1", {fresh}),
            "1");
  // Every network is managed by its former owner team since its creation.
  EXPECT_THAT(Rows(*conn_, "SELECT n.name, m.team_id, m.user_id, m.team_role_id, m.created_at = n.created_at"
                           " FROM network_managers m JOIN networks n ON n.id = m.network_id ORDER BY n.name"),
              ElementsAre("Ops|" + t2 + "|NULL|NULL|1", "Ops (aaaaaaaa)|" + t1 + "|NULL|NULL|1"));
  // Team servers become servers of their network; external exits follow the
  // network, or the owner, of the gateway that runs them.
  EXPECT_THAT(Rows(*conn_, "SELECT id, kind, owner_user_id,"
                           " CASE WHEN network_id = ?1 THEN 'new' ELSE coalesce(network_id, 'none') END"
                           " FROM devices ORDER BY id",
                   {fresh}),
              ElementsAre("gw|stationary_user|u1|none", "s1|stationary_network|NULL|new",
                          "s2|stationary_network|NULL|new", "s3|stationary_network|NULL|n0",
                          "x1|external_exit|NULL|new", "x2|external_exit|u1|none", "x3|external_exit|NULL|n0"));
  // Keys without a network move into the team's network unless they could
  // no longer enrol.
  EXPECT_THAT(Rows(*conn_, "SELECT id, network_id = ?1 FROM auth_keys ORDER BY id", {fresh}),
              ElementsAre("k1|1", "k4|0"));
  // Team rules stay and are copied for each server of the team, with ports
  // and names.
  EXPECT_THAT(Rows(*conn_, "SELECT id, team_id IS NOT NULL, user_id FROM access_rules WHERE device_id IS NULL"
                           " ORDER BY id"),
              ElementsAre("ar1|1|NULL", "ar2|0|u1", "ar3|1|NULL"));
  EXPECT_THAT(Rows(*conn_, "SELECT device_id, description, resource_id, path, valid_from, approved_by, approved_at,"
                           " created_by_id, created_at, updated_at, updated_by_id, everyone"
                           " FROM access_rules WHERE device_id IS NOT NULL ORDER BY device_id"),
              ElementsAre("s1|web  (was covered by the team Ops)|r1|domains|3|Ann|4|u1|5|6|u9|0",
                          "s2|web  (was covered by the team Ops)|r1|domains|3|Ann|4|u1|5|6|u9|0",
                          "s3|(was covered by the team Dev)|r1|any|3||NULL|u1|5|6|u1|0"));
  EXPECT_THAT(Rows(*conn_, "SELECT r.device_id, p.resource_port_id FROM access_rule_ports p"
                           " JOIN access_rules r ON r.id = p.access_rule_id ORDER BY 1"),
              ElementsAre("NULL|p1", "s1|p1", "s2|p1"));
  EXPECT_THAT(Rows(*conn_, "SELECT r.device_id, d.domain_id FROM access_rule_domains d"
                           " JOIN access_rules r ON r.id = d.access_rule_id ORDER BY 1"),
              ElementsAre("NULL|dm1", "s1|dm1", "s2|dm1"));
  for (const std::string& id : Column(*conn_, "SELECT id FROM access_rules WHERE device_id IS NOT NULL")) {
    EXPECT_TRUE(IsRandomId(id)) << id;
  }
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM sqlite_temp_schema"), "0");
}

TEST_F(DataStep, PublicPathsBecomeEveryoneRules) {
  BuildAt(29);
  MustExec(*conn_, R"sql(
    INSERT INTO orgs (id, name, slug, status, created_at, updated_at) VALUES ('o1', 'One', 'one', 'active', 1, 1);
    INSERT INTO users (id, org_id, issuer, subject, status, org_role, created_at, updated_at)
      VALUES ('u1', 'o1', '', 'u1', 'active', 'owner', 1, 1);
    INSERT INTO devices (id, org_id, name, kind, owner_user_id, ipv4, ipv6, created_at, updated_at)
      VALUES ('d1', 'o1', 'host', 'stationary_user', 'u1', '100.64.0.1', 'fd7a::1', 1, 1);
    INSERT INTO resources (id, org_id, name, host_device_id, created_at, updated_at)
      VALUES ('r1', 'o1', 'app', 'd1', 1, 1), ('r2', 'o1', 'other', 'd1', 1, 1);
    INSERT INTO domains (id, org_id, fqdn, kind, resource_id, internal_only, public_paths, verification_status,
                         created_at, updated_at)
      VALUES ('dm1', 'o1', 'a.example.com', 'external', 'r1', 0, '["/api","/","/x","/*"]', 'pending', 1, 1),
             ('dm2', 'o1', 'b.example.com', 'external', 'r1', 1, '["/"]', 'pending', 1, 1),
             ('dm3', 'o1', 'c.one.internal', 'internal', 'r1', 0, '["/*"]', NULL, 1, 1),
             ('dm4', 'o1', 'd.example.com', 'external', 'r2', 0, '["/a/*"]', 'verified', 1, 1),
             ('dm5', 'o1', 'e.example.com', 'external', 'r2', 0, '["/*"]', 'verified', 1, 1);
    INSERT INTO access_rules (id, org_id, user_id, resource_id, valid_from, created_by_type, created_by_id,
                              created_at, updated_at, updated_by_type, updated_by_id)
      VALUES ('ar1', 'o1', 'u1', 'r1', 1, 'user', 'u1', 1, 1, 'user', 'u1');
  )sql");
  MigrateAll();

  EXPECT_THAT(Rows(*conn_, "SELECT id, everyone FROM access_rules WHERE user_id IS NOT NULL"), ElementsAre("ar1|0"));
  EXPECT_THAT(Rows(*conn_, "SELECT d.domain_id, r.resource_id, r.path, r.description, r.created_by_type,"
                           " r.created_by_id, r.updated_by_type, r.updated_by_id, r.ssh_users, r.approved_by,"
                           " r.valid_from > 1 AND r.valid_from = r.created_at AND r.created_at = r.updated_at"
                           " FROM access_rules r JOIN access_rule_domains d ON d.access_rule_id = r.id"
                           " WHERE r.everyone = 1 ORDER BY d.domain_id"),
              ElementsAre("dm1|r1|domains|was open through the public path /|superadmin|migration|superadmin|"
                          "migration|[]||1",
                          "dm5|r2|domains|was open through the public path /|superadmin|migration|superadmin|"
                          "migration|[]||1"));
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM access_rules WHERE everyone = 1"), "2");
  EXPECT_THAT(Rows(*conn_, "SELECT id, public_paths FROM domains ORDER BY id"),
              ElementsAre("dm1|[\"/api\",\"/x\"]", "dm2|[\"/\"]", "dm3|[\"/*\"]", "dm4|[\"/a/*\"]", "dm5|[]"));
}

TEST(Scripts, NamesAndMarkersAreRead) {
  const EmbeddedFile good[] = {
      {"00002_b.sql", "-- migrate: own transaction\nSELECT 1;"},
      {"00001_a.sql", "SELECT 1;"},
  };
  auto scripts = ParseScripts(good);
  ASSERT_TRUE(scripts);
  ASSERT_EQ(scripts->size(), 2u);
  EXPECT_EQ((*scripts)[0].version, 1);
  EXPECT_FALSE((*scripts)[0].own_transaction);
  EXPECT_EQ((*scripts)[1].version, 2);
  EXPECT_TRUE((*scripts)[1].own_transaction);

  const EmbeddedFile bad_name[] = {{"1_a.sql", ""}};
  const EmbeddedFile duplicate[] = {{"00001_a.sql", ""}, {"00001_b.sql", ""}};
  EXPECT_FALSE(ParseScripts(bad_name));
  EXPECT_FALSE(ParseScripts(duplicate));

  // The embedded set: 35 scripts from 1 to 36 without 10, five of them
  // rebuilding tables in their own transaction.
  auto embedded = ParseScripts(EmbeddedMigrationFiles());
  ASSERT_TRUE(embedded);
  std::vector<int> own;
  for (const Script& s : *embedded) {
    if (s.own_transaction) own.push_back(s.version);
    EXPECT_NE(s.version, 10);
  }
  EXPECT_EQ(embedded->size(), 35u);
  EXPECT_EQ(embedded->back().version, 36);
  EXPECT_THAT(own, ElementsAre(12, 16, 24, 25, 30));
  EXPECT_EQ(LatestVersion(), 36);
}

}  // namespace
}  // namespace kestramar::db
