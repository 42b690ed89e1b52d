/*
 * Runs the organisation operations through svc_ on a test database and checks what they return,
 * store, emit and audit. The fixture reads tables directly, so a returned value is also compared
 * with the rows behind it. Refusals are mostly listed as cases with the expected error, followed
 * by checks that rows, events and logs stayed as they were. Where events are compared as a full
 * list, events_.Clear() comes after the set-up, or the set-up's own events would be counted. The
 * last test needs no database and covers the colour helpers alone.
 */
#include "internal/core/orgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/instance_settings.h"
#include "internal/core/org_settings.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/orgs.h"
#include "platform/base/encoding.h"
#include "platform/netip/netip.h"

namespace kestramar::core {
namespace {

using testing::DomainTest;
using testing::Must;

// A change built field by field.
struct Change : UpdateOrgInput {
  // Each setter returns the object itself so that calls can be chained. A field whose setter is
  // not called stays absent, which UpdateOrg treats differently from an empty string.
  Change& name(std::string v) { Name = std::move(v); return *this; }
  Change& slug(std::string v) { Slug = std::move(v); return *this; }
  Change& status(std::string v) { Status = std::move(v); return *this; }
  Change& branding(std::string v) { BrandingName = std::move(v); return *this; }
  // Takes both colours at once because the input holds them as one optional pair; "" leaves one of
  // them unset.
  Change& colors(std::string primary, std::string accent) {
    Colors = BrandingColors{std::move(primary), std::move(accent)};
    return *this;
  }
};

class OrgsTest : public DomainTest {
 protected:
  // Each row comes back as one string with its columns joined by "|", the form the expected values
  // below are written in.
  std::vector<std::string> Rows(std::string_view sql, std::vector<db::Value> args = {}) {
    return db::testing::Rows(db_->Writer(), sql, std::move(args));
  }
  // action|actor type|details of each audit row of the organisation, oldest first.
  std::vector<std::string> OrgAudit(const std::string& org) {
    // Ordered by rowid so that back() is the record written last.
    return Rows("SELECT action, actor_type, details FROM audit_events WHERE org_id = ?1 ORDER BY rowid", {org});
  }
  // Not filtered by organisation: the log is shared, so tests look at its last entry or count by
  // target_id.
  std::vector<std::string> InstanceAudit() {
    return Rows("SELECT action, target_id, details FROM instance_audit_events ORDER BY rowid");
  }
  // Reads the row afresh instead of relying on what an operation returned. The organisation has to
  // exist, as Must expects a value.
  sqlcgen::Org Stored(const std::string& id) { return Must(store().Instance().GetOrg(ctx_, id)); }
};

// The cases share one database and run in order: "ACME" is refused as taken only because " Acme "
// created "acme" earlier. Lengths 2 and 40 pass, 1 and 41 do not.
TEST_F(OrgsTest, CreateNormalisesAndChecksTheSlugAndName) {
  struct Case {
    std::string slug, name;
    std::string code;          // empty: created
    std::string stored = "";  // the slug created
  } cases[] = {
      {"ab", "Two", "", "ab"},
      {std::string(40, 'x'), "Forty", "", std::string(40, 'x')},
      {" Acme ", "  Acme Inc ", "", "acme"},
      {"web-2", "Digits", "", "web-2"},
      {"a", "One", "invalid_slug"},
      {std::string(41, 'x'), "Forty-one", "invalid_slug"},
      {"-ab", "Hyphen", "invalid_slug"},
      {"a_b", "Underscore", "invalid_slug"},
      {"api", "Reserved", "invalid_slug"},
      {"Kestramar", "Reserved in capitals", "invalid_slug"},
      {"fine", "   ", "invalid_name"},
      {"ACME", "Taken", "slug_taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    auto r = svc_->CreateOrg(ctx_, Superadmin(), c.name, c.slug);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Slug, c.stored);
      EXPECT_EQ(r->Name, std::string(base::TrimSpace(c.name)));
      EXPECT_EQ(r->Status, "active");
      continue;
    }
    const Error e = ErrorOf(r);
    EXPECT_EQ(e.Code, c.code);
  }
  // The loop compares codes only. Here the whole error is pinned once: status, code, message and
  // the field it belongs to.
  const Error bad_slug = ErrorOf(svc_->CreateOrg(ctx_, Superadmin(), "X", "a"));
  EXPECT_EQ(bad_slug, (Error{400, "invalid_slug", "slug must be 2-40 characters a-z, 0-9 or '-' and not reserved",
                             "slug"}));
  // "ab" is held since the first case. A conflict names no field, hence the empty last value.
  EXPECT_EQ(ErrorOf(svc_->CreateOrg(ctx_, Superadmin(), "X", "ab")),
            (Error{409, "slug_taken", "slug is already in use", ""}));
  // An organisation's admin is stopped by the role check, before the slug is looked at.
  EXPECT_EQ(ErrorOf(svc_->CreateOrg(ctx_, Admin("org-x"), "X", "fresh")).Status, 403);
  // The four that succeeded are "ab", the forty x's, "acme" and "web-2"; no refusal left a row.
  EXPECT_EQ(Count("SELECT count(*) FROM orgs"), 4);
}

TEST_F(OrgsTest, ANewOrgGetsItsSettingsZoneEventAndBothAuditRecords) {
  // The instance's current defaults seed the settings.
  UpdateInstanceSettingsInput in;
  // Only the session time and the upstreams are changed from what the input starts with, so the
  // 600 and the URL found later can only come from these defaults.
  in.PublicURL = kBootstrapURL;
  in.ExternalResolvers = {"192.0.2.53:53"};
  in.OrgDefaults.SessionTTLSeconds = 600;
  in.OrgDefaults.DNSUpstreams = {"https://dns.example.test/dns-query"};
  Must(svc_->UpdateInstanceSettings(ctx_, Superadmin().Actor(), in));
  events_.Clear();

  const sqlcgen::Org org = MakeOrg("acme", "Acme");
  // The line ends in a space because the event's last argument is empty.
  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"org.changed " + org.ID + " "});
  // The keys appear in sorted order, name before slug, although CreateOrg lists the slug first.
  const std::string details = "{\"name\":\"Acme\",\"slug\":\"acme\"}";
  EXPECT_EQ(InstanceAudit().back(), "org.create|" + org.ID + "|" + details);
  EXPECT_EQ(OrgAudit(org.ID), std::vector<std::string>{"org.create|superadmin|" + details});

  const OrgSettings s = Must(svc_->GetOrgSettings(ctx_, org.ID));
  EXPECT_EQ(s.DNSZones, std::vector<std::string>{"acme.internal"});
  EXPECT_EQ(s.DNSUpstreams, in.OrgDefaults.DNSUpstreams);
  EXPECT_EQ(s.SessionTTLSeconds, 600);
  EXPECT_EQ(s.IPv4Range, "100.64.0.0/10");
  EXPECT_EQ(s.MappingPoolV4, "100.120.0.0/14");
  EXPECT_EQ(s.VirtualPoolV4, "10.200.0.0/16");
  // CreateOrg names none of these switches in its insert, so this pins the values a new
  // organisation has without them.
  EXPECT_TRUE(s.InstallRootCA);
  EXPECT_FALSE(s.DeviceApproval);
  EXPECT_TRUE(s.RouteSelfApproval);
  EXPECT_TRUE(s.HealthChecks);
  EXPECT_EQ(s.WireGuardDevices, true);
  EXPECT_EQ(s.EntryStrict, false);
  // The range is random, so its shape is checked instead of its value: a /48 whose first byte is
  // 0xfd, as in locally assigned unique local addresses.
  auto range = Must(netip::Prefix::Parse(s.IPv6Range));
  EXPECT_EQ(range.bits(), 48);
  EXPECT_EQ(range.addr().As16()[0], 0xfd);
  // Recomputed from the stored range, which shows that both settings came from the same draw.
  EXPECT_EQ(s.MappingPoolV6, mappingV6From(s.IPv6Range));
  EXPECT_TRUE(s.MappingPoolV6.ends_with(":ffff::/64")) << s.MappingPoolV6;
}

// Refusals come first and must leave no trace, then a change of nothing, then a change of every
// field, and last a change of the colours alone.
TEST_F(OrgsTest, UpdateChecksInOrderAndAuditsWhatChanged) {
  const std::string acme = MakeOrg("acme", "Acme").ID;
  const std::string other = MakeOrg("other", "Other").ID;
  struct Case {
    std::string name;
    Change in;
    Error want;
  } refusals[] = {
      {"case-only slug change", Change().slug("Acme"), {409, "slug_taken", "slug is already in use", ""}},
      {"another org's slug", Change().slug("other"), {409, "slug_taken", "slug is already in use", ""}},
      {"bad slug", Change().slug("a_b"), {400, "invalid_slug", "invalid slug", "slug"}},
      {"blank name", Change().name(" \t"), {400, "invalid_name", "name is required", "name"}},
      {"unknown status", Change().status("frozen"), {400, "invalid_status", "invalid status", "status"}},
      {"three-digit colour",
       Change().colors("#abc", ""),
       {400, "invalid_color", "\"#abc\" is not a #rrggbb color", "brandingColors"}},
      {"accent without #",
       Change().colors("#aabbcc", "aabbcc"),
       {400, "invalid_color", "\"aabbcc\" is not a #rrggbb color", "brandingColors"}},
      // An earlier valid change does not survive a later refusal.
      {"name then bad status", Change().name("Renamed").status("x"), {400, "invalid_status", "invalid status", "status"}},
  };
  const sqlcgen::Org before = Stored(acme);
  events_.Clear();
  for (const auto& c : refusals) {
    EXPECT_EQ(ErrorOf(svc_->UpdateOrg(ctx_, Superadmin(), acme, c.in)), c.want) << c.name;
  }
  // Compares the whole row, so a name "Renamed" that slipped through, or a moved UpdatedAt, would
  // show here.
  EXPECT_EQ(Stored(acme), before);
  EXPECT_EQ(Stored(other).Slug, "other");
  EXPECT_TRUE(events_.Lines().empty());
  // The one record is the org.create from MakeOrg.
  EXPECT_EQ(OrgAudit(acme).size(), 1u);
  // Even an empty change is answered with 404, because the organisation is looked up before any
  // field is considered.
  EXPECT_EQ(ErrorOf(svc_->UpdateOrg(ctx_, Superadmin(), "missing", {})),
            (Error{404, "not_found", "org not found", ""}));

  // A change of nothing still writes the time, the event and both records.
  now_ms_ += 5000;
  // Both values equal the stored ones, so UpdateOrg skips their branches and the details stay {}.
  // The clock was moved by 5000 so that the new UpdatedAt can be told from the old one.
  auto same = Must(svc_->UpdateOrg(ctx_, Superadmin(), acme, Change().slug("acme").status("active")));
  EXPECT_EQ(same.UpdatedAt, now_ms_.load());
  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"org.changed " + acme + " "});
  EXPECT_EQ(InstanceAudit().back(), "org.update|" + acme + "|{}");
  EXPECT_EQ(OrgAudit(acme).back(), "org.update|superadmin|{}");

  // Shows what is normalised: name and branding name are trimmed and the slug is lower-cased,
  // while the colours keep their mixed case.
  auto changed = Must(svc_->UpdateOrg(ctx_, Superadmin(), acme,
                                      Change()
                                          .name(" Acme Two ")
                                          .slug("Acme-2")
                                          .status("suspended")
                                          .branding(" Brand ")
                                          .colors("#AbCdEf", "#012345")));
  EXPECT_EQ(changed.Name, "Acme Two");
  EXPECT_EQ(changed.Slug, "acme-2");
  EXPECT_EQ(changed.Status, "suspended");
  EXPECT_EQ(changed.BrandingName, "Brand");
  EXPECT_EQ(changed.BrandingColors, "{\"primary\":\"#AbCdEf\",\"accent\":\"#012345\"}");
  // The audit text differs from the stored row in two ways: its keys are sorted, so accent
  // precedes primary, and the branding name keeps its spaces.
  EXPECT_EQ(OrgAudit(acme).back(),
            "org.update|superadmin|{\"branding_colors\":{\"accent\":\"#012345\",\"primary\":\"#AbCdEf\"},"
            "\"branding_name\":\" Brand \",\"name\":\"Acme Two\",\"slug\":\"acme-2\",\"status\":\"suspended\"}");
  // Colours are replaced as a pair: a primary alone clears the accent.
  changed = Must(svc_->UpdateOrg(ctx_, Superadmin(), acme, Change().colors("#00ff00", "")));
  EXPECT_EQ(changed.BrandingColors, "{\"primary\":\"#00ff00\"}");
  EXPECT_EQ(ParseColors(changed.BrandingColors), (BrandingColors{"#00ff00", ""}));
}

TEST_F(OrgsTest, MembersChangeOnlyTheirOwnOrgsNameAndBranding) {
  const std::string acme = MakeOrg("acme").ID;
  const std::string other = MakeOrg("other").ID;
  auto own = Must(svc_->UpdateOrg(ctx_, Admin(acme), acme, Change().name("Ours").branding("B")));
  EXPECT_EQ(own.Name, "Ours");
  // Only a superadmin's change reaches the instance log.
  EXPECT_EQ(InstanceAudit().back().substr(0, 11), "org.create|");
  // The actor type is "user" for a member, where the superadmin's records say "superadmin".
  EXPECT_EQ(OrgAudit(acme).back(), "org.update|user|{\"branding_name\":\"B\",\"name\":\"Ours\"}");

  // The other organisation exists, yet the answer is 404 and not 403, for a change as well as for
  // a logo.
  EXPECT_EQ(ErrorOf(svc_->UpdateOrg(ctx_, Admin(acme), other, Change().name("Theirs"))).Status, 404);
  EXPECT_EQ(ErrorOf(svc_->SetOrgLogo(ctx_, Admin(acme), other, "x", "image/png")).Status, 404);
  // The auditor belongs to the organisation and so gets past the 404, but lacks org.manage.
  EXPECT_EQ(ErrorOf(svc_->UpdateOrg(ctx_, Auditor(acme), acme, Change().name("No"))),
            (Error{403, "forbidden", "missing permission org.manage", ""}));
  // The owner may manage the organisation; it is the slug in the input that calls for a
  // superadmin.
  EXPECT_EQ(ErrorOf(svc_->UpdateOrg(ctx_, Owner(acme), acme, Change().slug("mine"))),
            (Error{403, "forbidden", "missing permission superadmin", ""}));
  // The confirmation slug is right, so the role alone causes the refusal.
  EXPECT_EQ(ErrorOf(svc_->DeleteOrg(ctx_, Owner(acme), acme, "acme")).Status, 403);
  EXPECT_EQ(Stored(other).Name, "Org other");
  EXPECT_EQ(Stored(acme).Slug, "acme");
}

TEST_F(OrgsTest, LogoSizeAndTypeRulesAndRemoval) {
  const std::string acme = MakeOrg("acme").ID;
  // Exactly the limit, filled with a byte that makes no valid SVG: it is stored all the same,
  // since the content is not inspected.
  const std::string largest(kMaxLogoBytes, '\x89');
  Must(svc_->SetOrgLogo(ctx_, Superadmin(), acme, largest, "image/svg+xml"));
  EXPECT_EQ(Stored(acme).BrandingLogo, largest);
  EXPECT_EQ(Stored(acme).BrandingLogoType, "image/svg+xml");
  EXPECT_EQ(OrgAudit(acme).back(), "org.logo.update|superadmin|{\"removed\":false}");

  const Error too_large{400, "logo_too_large", "logo must be at most 512 KiB", "logo"};
  const Error bad_type{400, "invalid_logo_type", "unsupported image type", "logo"};
  // One byte over the limit, with a type that would pass.
  EXPECT_EQ(ErrorOf(svc_->SetOrgLogo(ctx_, Superadmin(), acme, largest + "x", "image/png")), too_large);
  // The type has to match exactly: a parameter, capitals, an unlisted format and a leading space
  // are each refused.
  for (const char* type : {"image/png; q=1", "IMAGE/PNG", "image/gif", " image/png"}) {
    EXPECT_EQ(ErrorOf(svc_->SetOrgLogo(ctx_, Superadmin(), acme, "x", type)), bad_type) << type;
  }
  EXPECT_EQ(ErrorOf(svc_->SetOrgLogo(ctx_, Superadmin(), "missing", "x", "image/png")).Code, "not_found");
  // The first logo is still in place after all the refusals.
  EXPECT_EQ(Stored(acme).BrandingLogo, largest);

  events_.Clear();
  // An empty type is valid, so a removal need not name one.
  Must(svc_->SetOrgLogo(ctx_, Admin(acme), acme, std::nullopt, ""));
  // Asks the database for NULL, which tells a removed logo from one stored with no bytes. The 1 is
  // the truth value, not a number of rows.
  EXPECT_EQ(Count("SELECT branding_logo IS NULL FROM orgs WHERE id = ?1", {acme}), 1);
  EXPECT_EQ(Stored(acme).BrandingLogoType, "");
  EXPECT_EQ(OrgAudit(acme).back(), "org.logo.update|user|{\"removed\":true}");
  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"org.changed " + acme + " "});
}

TEST_F(OrgsTest, DeleteTakesEverythingButTheInstanceRecord) {
  const std::string acme = MakeOrg("acme", "Acme").ID;
  const std::string other = MakeOrg("other").ID;
  // Gives the organisation a device, so that the zero counted in devices later proves a deletion.
  Device(acme);
  // Adds an org.update to the instance log, the second of the three records counted at the end.
  Must(svc_->UpdateOrg(ctx_, Superadmin(), acme, Change().name("Acme")));

  EXPECT_EQ(ErrorOf(svc_->DeleteOrg(ctx_, Superadmin(), acme, "ACME")),
            (Error{400, "confirm_mismatch", "confirmation does not match the org slug", "confirmSlug"}));
  EXPECT_EQ(ErrorOf(svc_->DeleteOrg(ctx_, Superadmin(), acme, " acme")).Code, "confirm_mismatch");
  EXPECT_EQ(ErrorOf(svc_->DeleteOrg(ctx_, Superadmin(), "missing", "acme")).Code, "not_found");
  events_.Clear();

  Must(svc_->DeleteOrg(ctx_, Superadmin(), acme, "acme"));
  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"org.deleted " + acme + " "});
  // Each entry is a table with its key column, completed to a query below. org_deletions is among
  // them because the marker must not outlast the transaction.
  for (const char* table : {"orgs WHERE id", "org_settings WHERE org_id", "dns_zones WHERE org_id",
                            "audit_events WHERE org_id", "devices WHERE org_id", "org_deletions WHERE org_id"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " = ?1", {acme}), 0) << table;
  }
  EXPECT_EQ(InstanceAudit().back(), "org.delete|" + acme + "|{\"name\":\"Acme\",\"slug\":\"acme\"}");
  // Created, updated and deleted: the instance log keeps all three after the organisation is gone.
  EXPECT_EQ(Count("SELECT count(*) FROM instance_audit_events WHERE target_id = ?1", {acme}), 3);
  // The other organisation keeps its rows and log.
  EXPECT_EQ(OrgAudit(other).size(), 1u);
  EXPECT_TRUE(svc_->GetOrgSettings(ctx_, other));
}

TEST_F(OrgsTest, OrgSettingsReadEmptyListsAndMissingRows) {
  const std::string acme = MakeOrg("acme").ID;
  struct Case {
    std::string upstreams;
    std::vector<std::string> want;
  } cases[] = {
      {"[]", {}},
      {"null", {}},
      {"{\"not\":\"a list\"}", {}},
      {"[\"https://a.example/q\",\"https://b.example/q\"]", {"https://a.example/q", "https://b.example/q"}},
  };
  // Removes the zone CreateOrg made, so that the settings are also read with an empty zone list.
  Exec("DELETE FROM dns_zones WHERE org_id = ?1", {acme});
  for (const auto& c : cases) {
    // Written straight to the table, so that texts which are not a list can be tried as well.
    Exec("UPDATE org_settings SET dns_upstreams = ?1 WHERE org_id = ?2", {c.upstreams, acme});
    const OrgSettings s = Must(svc_->GetOrgSettings(ctx_, acme));
    EXPECT_EQ(s.DNSUpstreams, c.want) << c.upstreams;
    EXPECT_TRUE(s.DNSZones.empty());
  }
  // Only the text that is no list at all is worth a warning.
  const auto lines = log_->Lines();
  // Four texts were read but only the object was reported; "[]" and "null" count as empty lists
  // without a warning.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"the DNS upstreams of an organisation cannot be read; it has none\""),
            std::string::npos)
      << lines[0];

  // "b.example" is inserted first, so the expected result cannot be mere insertion order.
  Exec("INSERT INTO dns_zones (id, org_id, zone, created_at) VALUES ('z2', ?1, 'b.example', 1), ('z1', ?1, "
       "'a.example', 1)",
       {acme});
  EXPECT_EQ(Must(svc_->GetOrgSettings(ctx_, acme)).DNSZones, (std::vector<std::string>{"a.example", "b.example"}));

  const std::string bare = Org("bare");  // seeded without a settings row
  // The organisation exists here, and the message says that its settings are what is missing.
  EXPECT_EQ(ErrorOf(svc_->GetOrgSettings(ctx_, bare)), (Error{404, "not_found", "org settings not found", ""}));
}

TEST(BrandingColors, ValidateAndParse) {
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_TRUE((BrandingColors{"", ""}.validate()));
  EXPECT_TRUE((BrandingColors{"#0aF9b1", ""}.validate()));
  // Only "#12345g" has the right length and reaches the digit check; the others fail on their
  // size. Each is given as the accent with an empty primary, so the second colour is shown to be
  // checked too.
  for (const char* bad : {"#12345", "#1234567", "123456", "#12345g", " #123456"}) {
    EXPECT_FALSE((BrandingColors{"", bad}.validate())) << bad;
  }
  EXPECT_EQ(ColorsJSON({}), "{}");
  // A value of the wrong type costs only its own colour; the other is still read.
  EXPECT_EQ(ParseColors("{\"primary\":\"#111111\",\"accent\":7}"), (BrandingColors{"#111111", ""}));
  EXPECT_EQ(ParseColors("not json"), BrandingColors{});
}

}  // namespace
}  // namespace kestramar::core
