// The access handlers through the API's router on a real database:
// resources and icons, access rules and device checks, routes, shares and
// containers, OIDC clients and sessions, and the conversions behind them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

// The records first: the fixture's Written names their writers.
#include "internal/api/convert_access.h"
#include "internal/api/api_test_fixture.h"
#include "internal/core/core.h"
#include "internal/netguard/netguard.h"
#include "platform/http/body.h"
#include "platform/http/testing/loopback_receiver.h"

namespace kestramar::api {
namespace {

namespace json = boost::json;
using db::testing::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::Keys;
using testing::Written;
// Checks the access side of the API at two levels. The AccessConvert tests hand core views to the
// converter functions and read back the JSON, looking mainly at which keys are written and which
// are left out. The AccessTest cases send requests through the router as an admin, a second admin,
// a plain member or an admin of a partner organisation, and compare status, error code and body.
// Its SetUp makes the second admin and the host device that MakeApp puts every app on. Within a
// test, later requests use ids and states left by earlier ones, so their order matters.
bool Has(const json::object& o, std::string_view key) { return o.contains(key); }

// ---- Conversions.

core::ResourceView FullApp() {
  // Limited and MyAccess keep their defaults, so the unedited view is written with limited false
  // and without myAccess. The cases below rely on that and change just the fields they are about.
  core::ResourceView v;
  v.ID = "r1";
  v.Name = "wiki";
  v.Kind = "app";
  v.HostDeviceID = "d1";
  v.HostDeviceName = "host";
  v.GatewayDeviceID = "g1";
  v.GatewayDeviceName = "gw";
  v.HostAddress = "10.0.0.5";
  v.HostType = "address";
  v.ContainerNetwork = "bridge";
  v.FailureMode = "failover";
  v.FailoverDeviceID = "f1";
  v.FailoverDeviceName = "spare";
  v.Address = "100.64.0.9";
  v.VirtualAddress = "100.96.0.9";
  v.CIDR = "10.0.0.0/24";
  // The reach details (ports, addresses, CIDR, links) are filled in even for the views that must
  // hide them. A missing key in the JSON is then a decision of the converter and not a sign of
  // missing data.
  v.Ports = {core::PortSpec{.ID = "p1", .Protocol = "tcp", .From = 443, .To = 443, .Mode = "https", .Name = "web"}};
  v.Links = {core::AppLink{.Label = "ssh", .URL = "", .Public = false}};
  v.Health = core::ResourceHealth{.Reachable = false, .Reason = "", .CheckedAt = {}};
  // Set although MyAccess is not. The full view must therefore leave myDeviceCheck out, while the
  // limited view with access "none" must write it: the key depends on myAccess being written, not
  // on the check alone.
  v.MyDeviceCheck = "managed";
  return v;
}

TEST(AccessConvert, ResourcePresence) {
  const std::vector<std::string> kReach = {"ports", "address", "virtualAddress", "cidr", "links"};
  // The properties that tell where an app runs. A limited view must hide them even when access is
  // granted, so the third case takes this whole list as its absent keys.
  const std::vector<std::string> kHost = {"hostDeviceId",     "hostDeviceName",   "gatewayDeviceId",
                                          "gatewayDeviceName", "hostAddress",      "failoverDeviceId",
                                          "failoverDeviceName", "containerNetwork", "hostType",
                                          "failureMode"};
  // Each case edits a complete view and names keys that must and must not appear. The lists need
  // not cover the whole record; a key in neither list is not checked for that case.
  struct Case {
    std::string name;
    std::function<void(core::ResourceView&)> edit;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"full view: every property, no myAccess, so no myDeviceCheck",
       [](core::ResourceView&) {},
       {"ports", "address", "virtualAddress", "cidr", "links", "hostDeviceId", "hostType", "failureMode", "health"},
       {"myAccess", "myDeviceCheck", "domains", "limited_is_true"}},
      {"limited without access: no reach details although the view holds them",
       [](core::ResourceView& v) {
         // Limited with access "none" is the strictest view: the keys for reach and for the host
         // both disappear, and what remains tells the caller that the app exists and that access
         // is missing.
         v.Limited = true;
         v.MyAccess = "none";
       },
       {"myAccess", "myDeviceCheck"},
       {"ports", "address", "virtualAddress", "cidr", "domains", "links", "hostDeviceId", "hostDeviceName",
        "gatewayDeviceId", "gatewayDeviceName", "hostAddress", "failoverDeviceId", "failoverDeviceName",
        "containerNetwork", "hostType", "failureMode"}},
      {"limited with granted access: reach details, no host properties",
       [](core::ResourceView& v) {
         v.Limited = true;
         v.MyAccess = "granted";
       },
       {"ports", "address", "virtualAddress", "cidr", "links", "myAccess"},
       kHost},
      {"internet kind with an empty port list: ports and domains as empty arrays",
       [](core::ResourceView& v) {
         // The kind decides whether domains is written: FullApp is an "app" without domains and
         // has no such key, while an "internet" resource with none must write an empty array.
         // Clearing the ports shows that an empty list is still written as a key.
         v.Kind = "internet";
         v.Ports.clear();
       },
       {"ports", "domains", "address"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that an edit such as clearing the ports cannot carry over into
    // the next one.
    core::ResourceView v = FullApp();
    c.edit(v);
    const json::object o = Written(resourceJSON(v));
    for (const auto& k : c.present) EXPECT_TRUE(Has(o, k)) << k;
    for (const auto& k : c.absent) {
      // This entry is a marker and not a property name. The key limited is present in the full
      // view too, so testing for its absence would fail; the marker asks for the value false
      // instead.
      if (k == "limited_is_true") {
        EXPECT_FALSE(o.at("limited").as_bool());
      } else {
        EXPECT_FALSE(Has(o, k)) << k;
      }
    }
    // FullApp sets no icon, so this covers the empty value in each case: unlike the optional
    // fields, icon is written even when it has nothing in it.
    EXPECT_TRUE(Has(o, "icon")) << "an empty icon is written";
    if (v.Limited) {
      EXPECT_TRUE(o.at("limited").as_bool());
    }
  }
  // The details of the lists: an empty port list is [], a link without URL
  // has no url, a health record without reason has no reason.
  core::ResourceView v = FullApp();
  v.Kind = "internet";
  v.Ports.clear();
  const json::object o = Written(resourceJSON(v));
  EXPECT_TRUE(o.at("ports").as_array().empty());
  EXPECT_TRUE(o.at("domains").as_array().empty());
  // ElementsAre wants exactly these keys in this order, so an empty url written as "" would fail
  // here just as a new, unexpected key would.
  EXPECT_THAT(Keys(o.at("links").as_array().at(0).as_object()), ElementsAre("label", "public"));
  EXPECT_THAT(Keys(o.at("health").as_object()), ElementsAre("checkedAt", "reachable"));
}

TEST(AccessConvert, RulesChecksAndAccessSteps) {
  // Lists always arrays, unset optionals left out, approvers only where the
  // Service gives them (pending rules the caller manages), also empty.
  core::AccessRuleView rule;
  // An active rule that the caller manages meets one of the two conditions for approvers. The key
  // must still be missing here, since the rule is not pending.
  rule.Status = "active";
  rule.CanManage = true;
  json::object o = Written(ruleJSON(rule));
  for (const char* k : {"portIds", "domainIds", "sshUsers"}) EXPECT_TRUE(o.at(k).as_array().empty()) << k;
  for (const char* k : {"deviceCheckId", "deviceCheckName", "validUntil", "maxSessionAgeSeconds", "approvedAt",
                        "approvers"}) {
    EXPECT_FALSE(Has(o, k)) << k;
  }
  // approvedBy is written as an empty string while approvedAt is left out altogether. A reader of
  // the JSON must treat the two differently when a rule has no approval.
  EXPECT_EQ(o.at("approvedBy").as_string(), "");
  // Now both conditions hold, pending and manageable, and no approver is known: the key appears
  // with an empty array. Taking CanManage away afterwards removes the key again, which separates
  // "nobody can approve" from "not shown to you".
  rule.Status = "pending_approval";
  EXPECT_TRUE(Written(ruleJSON(rule)).at("approvers").as_array().empty());
  rule.CanManage = false;
  EXPECT_FALSE(Has(Written(ruleJSON(rule)), "approvers"));

  core::DeviceCheckView check;
  EXPECT_TRUE(Written(postureJSON(check)).at("os").as_array().empty());
  // One entry without and one with a minimum version: the first is written with os as its single
  // key, the second keeps "14" as text and not as a number.
  check.OS = {{.OS = "linux", .MinVersion = ""}, {.OS = "macos", .MinVersion = "14"}};
  const auto os = Written(postureJSON(check)).at("os").as_array();
  EXPECT_THAT(Keys(os.at(0).as_object()), ElementsAre("os"));
  EXPECT_EQ(os.at(1).at("minVersion").as_string(), "14");

  // The overall ok is true when no step failed. No steps at all therefore gives true, and in the
  // third case the one failed step in the middle gives false although the step after it succeeded.
  struct Case {
    std::vector<core::AccessCheck> steps;
    bool ok;
  } cases[] = {{{}, true},
               {{{"account", true, ""}, {"available", true, ""}}, true},
               {{{"account", true, ""}, {"rule", false, "no rule"}, {"available", true, ""}}, false}};
  for (const auto& c : cases) {
    const auto out = Written(accessCheckJSON(c.steps));
    EXPECT_EQ(out.at("ok").as_bool(), c.ok);
    EXPECT_EQ(out.at("steps").as_array().size(), c.steps.size());
    // The failed step is the one with a detail text in these cases, so the key detail must appear
    // exactly where ok is false. A successful step with its empty detail must not carry the key.
    for (const auto& s : out.at("steps").as_array()) EXPECT_EQ(Has(s.as_object(), "detail"), !s.at("ok").as_bool());
  }
}

// ---- Through the router.

// An empty body of unknown length, as a chunked request or an HTTP/2
// stream left open after its headers would bring.
class EmptyBodyOfUnknownLength final : public http::BodySource {
 public:
  // No value means that the length is not known, which is different from a length of zero. The
  // accept test needs this difference, because a request plainly without a body is accepted there
  // and this one is not.
  std::optional<std::uint64_t> Remaining() const override { return std::nullopt; }
  // False until the first read, so nothing tells the reader beforehand that no bytes will come.
  bool Done() const override { return done_; }
  http::Task<base::Result<std::size_t>> ReadSome(char*, std::size_t) override {
    // Set before returning zero bytes, so that the end is visible through Done as soon as the
    // first read is over. The buffer is left untouched.
    done_ = true;
    co_return std::size_t{0};
  }

 private:
  bool done_ = false;
};

// Adds to the organisation fixture what the access tests need: a second admin, since the creator
// of a rule may not approve it, and a host device, without which MakeApp could not name one.
class AccessTest : public testing::OrgHandlerTest {
 protected:
  void SetUp() override {
    OrgHandlerTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this test the
    // lines below would go on with an organisation that may not have been made.
    if (HasFatalFailure()) return;
    second_ = MakeUser(org_, "admin");
    second_auth_ = BearerAuth(SeedAccessToken(org_, second_).token);
    host_ = Device(core::testing::DeviceSpec::Person());
  }
  // A device of the organisation under a UUID id, as path ids must be.
  std::string Device(const core::testing::DeviceSpec& spec, const DeviceTraits& traits = {}) {
    // The device is made under the fixture's own id and then renamed. The counter is padded to
    // twelve digits, so the first device gets 00000000-0000-4000-8000-000000000001 and the second
    // ends in 2. After the update the id in `made` matches no device, which is why the new one is
    // returned.
    const std::string made = MakeDevice(org_, spec, traits);
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", ++devices_);
    Exec("UPDATE devices SET id = ?1 WHERE id = ?2", {id, made});
    return id;
  }

  // As the admin, with any headers and body, or with `source` as its body.
  Reply Raw(std::string method, std::string target, http::Headers h, std::string body = {},
            http::BodySource* source = nullptr) {
    // The admin's header is added to those of the caller, so `h` should not bring an Authorization
    // of its own. The icon test uses this method because it has to choose the Content-Type itself.
    h.Add(admin_auth_.first, admin_auth_.second);
    http::Request r(std::move(method), "/api/v1" + target, std::move(h), std::move(body));
    if (source != nullptr) r.SetBodySource(source, nullptr);
    return Send(r);
  }
  // An app on the host device with one HTTPS port, made by the admin.
  json::object MakeApp(const std::string& name) {
    // Doubled braces become single ones when formatted. The name is pasted into the JSON as it
    // stands, so it must not contain quotes or backslashes.
    const Reply a = As(admin_auth_, "POST", "/org/resources",
                       fmt::format(R"({{"name":"{}","description":"","hostDeviceId":"{}",)"
                                   R"("ports":[{{"protocol":"tcp","portFrom":443,"portTo":443,"mode":"https","name":"web"}}]}})",
                                   name, host_));
    // EXPECT and not ASSERT, because ASSERT can be used only in functions returning void. After a
    // failure the body is still read as an object, so this message with the answer's text is the
    // one to look at first.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json().as_object();
  }
  static std::string Upper(std::string s) {
    // The cast to unsigned char is required: toupper is undefined for negative values, which a
    // plain char may hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  std::string second_, host_;
  // Numbers the ids made by Device. SetUp takes number 1 for host_, so the first device a test
  // makes itself gets number 2.
  int devices_ = 0;
  // Header name and value, ready to be added to a request or passed to As.
  std::pair<std::string, std::string> second_auth_;
};

TEST_F(AccessTest, ResourcesAsMemberAndManager) {
  // The body is compared as text, newline included, so that an empty list is shown to be [] and
  // not null.
  EXPECT_EQ(As(member_auth_, "GET", "/org/resources").body, "[]\n");
  EXPECT_EQ(As(admin_auth_, "GET", "/org/app-groups").body, "[]\n");
  const auto granted = MakeApp("granted");
  const auto other = MakeApp("other");
  // The rule covers one of the two apps. The member must still see both in the list, and the
  // difference must show in the details of each entry.
  SeedRule(org_, std::string(granted.at("id").as_string()), {.user = member_});

  const json::array seen = As(member_auth_, "GET", "/org/resources").json().as_array();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& item : seen) {
    const auto& o = item.as_object();
    const bool is_granted = o.at("name").as_string() == "granted";
    EXPECT_TRUE(o.at("limited").as_bool());
    EXPECT_EQ(o.at("myAccess").as_string(), is_granted ? "granted" : "none");
    // Ports and address follow the rule, so they appear for "granted" and are missing for "other".
    // The host device stays hidden in both entries, because both views are limited for a member.
    EXPECT_EQ(Has(o, "ports"), is_granted);
    EXPECT_EQ(Has(o, "address"), is_granted);
    EXPECT_FALSE(Has(o, "hostDeviceId"));
  }
  const json::array managed = As(admin_auth_, "GET", "/org/resources").json().as_array();
  ASSERT_EQ(managed.size(), 2u);
  for (const auto& item : managed) {
    // The admin has no rule on either app and still gets the host and the ports: what opens the
    // full view here is managing the apps, not having access to them.
    EXPECT_FALSE(item.at("limited").as_bool());
    EXPECT_EQ(item.at("hostDeviceId").as_string(), host_);
    EXPECT_EQ(item.at("ports").as_array().size(), 1u);
  }
  // A device through the control channel: no user, so no myAccess.
  authn::Principal device;
  // The principal carries an organisation and the role "user" but names no user, so there is
  // nobody whose access could be computed. It goes into the request's context directly, in place
  // of a token.
  device.Kind = authn::kKindUser;
  device.OrgID = org_;
  device.Role = authz::Role("user");
  http::Request r("GET", "/api/v1/org/resources");
  r.SetContext(authn::WithDevice(r.Context(), device));
  const Reply listed = Send(r);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().as_array().size(), 2u);
  for (const auto& item : listed.json().as_array()) EXPECT_FALSE(Has(item.as_object(), "myAccess"));
  // A device of another organisation sees none of them.
  device.OrgID = gamma_.ID;
  // The same principal with another OrgID gets an empty list, so the organisation in the principal
  // decides what is listed.
  http::Request foreign("GET", "/api/v1/org/resources");
  foreign.SetContext(authn::WithDevice(foreign.Context(), device));
  EXPECT_EQ(Send(foreign).body, "[]\n");

  // An upper-case path id reaches the Service in lower case.
  const std::string id(other.at("id").as_string());
  const Reply got = As(admin_auth_, "GET", "/org/resources/" + Upper(id));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json().at("id").as_string(), id);
  // Update without icon keeps it; a rename answers 200; deletion 204, then 404.
  const Reply upd = As(admin_auth_, "PUT", "/org/resources/" + id,
                       fmt::format(R"({{"name":"renamed","description":"d","hostDeviceId":"{}","ports":{}}})", host_,
                                   json::serialize(other.at("ports"))));
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.json().at("name").as_string(), "renamed");
  // The update sent no icon, so the value is compared with the one from creation. A converter that
  // turned the absent field into an empty string would be noticed here if the app had received an
  // icon when it was made.
  EXPECT_EQ(upd.json().at("icon"), other.at("icon"));
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/resources/" + id).status, 204);
  EXPECT_EQ(As(admin_auth_, "GET", "/org/resources/" + id).code(), "not_found");
  // The access explanation of the member on the granted app.
  const Reply check = As(admin_auth_, "GET",
                         fmt::format("/org/resources/{}/access-check?userId={}", granted.at("id").as_string(), member_));
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json().at("steps").as_array().at(0).at("key").as_string(), "account");
  // Without userId there is no one to explain access for, and the request is refused as invalid
  // instead of falling back to the caller.
  EXPECT_EQ(As(admin_auth_, "GET", fmt::format("/org/resources/{}/access-check", granted.at("id").as_string())).code(),
            "invalid_request");
}

TEST_F(AccessTest, Icons) {
  const std::string id(MakeApp("pictured").at("id").as_string());
  // The eight bytes with which a PNG file begins. The accepted uploads below are this signature
  // followed by filler, so their acceptance rests on the type and the signature and not on a
  // decodable picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  const std::string svg_script = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
  // No upload yet: the Service's 404 as JSON, not an image.
  const Reply none = As(member_auth_, "GET", "/org/resources/" + id + "/icon");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.message(), "icon not found");
  EXPECT_EQ(none.headers.Get("Cache-Control"), "no-store");
  // The order of the cases matters. "A parameter after the type" is the last one accepted, and the
  // refused uploads after it must leave its image in place for the check below. The limit is 256 *
  // 1024 = 262144 bytes; the filler is shortened by 8 for the signature, so the first body has
  // exactly 262144 bytes and the second 262145.
  struct Case {
    std::string name, content_type, body;
    int status;
    std::string code;
  } cases[] = {
      {"exactly 256 KiB", "image/png", png + std::string(262144 - 8, 'x'), 200, ""},
      {"one byte more", "image/png", png + std::string(262145 - 8, 'x'), 400, "icon_too_large"},
      {"far more: cut at the limit", "image/png", png + std::string(400000, 'x'), 400, "icon_too_large"},
      {"a parameter after the type", "image/png; charset=x", png + "small", 200, ""},
      {"JSON is no image type", "application/json", "{}", 400, "invalid_request"},
      // An image type passes the guard unvalidated: the domain judges it.
      {"an empty image", "image/png", "", 400, "invalid_icon_image"},
      {"an image type the domain refuses", "image/gif", "GIF89a", 400, "invalid_icon_type"},
      {"an SVG with a script", "image/svg+xml", svg_script, 400, "unsafe_icon_svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply a = Raw("PUT", "/org/resources/" + id + "/icon",
                        [&] {
                          http::Headers h;
                          h.Add("Content-Type", c.content_type);
                          return h;
                        }(),
                        c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // For the accepted uploads the expected code is empty, so this also checks that a 200 carries
    // no error. The body is cut to 300 characters to keep the message readable.
    EXPECT_EQ(a.code(), c.code) << a.body.substr(0, 300);
    if (c.status == 200) {
      // The answer names the upload by twelve hex digits after "upload:" and does not contain the
      // image; the bytes are fetched through the icon path.
      EXPECT_THAT(a.str("icon"), ::testing::MatchesRegex("upload:[0-9a-f]{12}"));
    }
  }
  // Read as the member, who has no rule on this app: seeing the icon does not depend on access to
  // it.
  const Reply got = As(member_auth_, "GET", "/org/resources/" + id + "/icon");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png + "small");
  // The parameter sent with the upload, charset=x, is gone; the bare type is served.
  EXPECT_EQ(got.headers.Get("Content-Type"), "image/png");
  // 86400 seconds is one day, and private keeps the image out of shared caches. The 404 above had
  // no-store instead, so that a missing icon is not remembered after one is uploaded.
  EXPECT_EQ(got.headers.Get("Cache-Control"), "private, max-age=86400");
  // An SVG opened by itself is a document to the browser. This policy lets it load nothing and
  // puts it in a sandbox, while inline styles, which drawings commonly use, still work.
  EXPECT_EQ(got.headers.Get("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.headers.Get("Cross-Origin-Resource-Policy"), "same-origin");
}

TEST_F(AccessTest, AppGroups) {
  const std::string app(MakeApp("grouped").at("id").as_string());
  const Reply a = As(admin_auth_, "POST", "/org/app-groups", R"({"name":"Tools"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const Reply b = As(admin_auth_, "POST", "/org/app-groups", R"({"name":"Media"})");
  const std::string ga = a.str("id"), gb = b.str("id");
  EXPECT_EQ(As(admin_auth_, "PUT", "/org/app-groups/" + gb, R"({"name":"Films"})").str("name"), "Films");
  // Media, now Films, was created second and is put first here, so the new order differs from the
  // order of creation and the check on the first entry can tell them apart.
  const Reply order = As(admin_auth_, "PUT", "/org/app-group-order", fmt::format(R"({{"ids":["{}","{}"]}})", gb, ga));
  ASSERT_EQ(order.status, 200) << order.body;
  EXPECT_EQ(order.json().as_array().at(0).at("id").as_string(), gb);
  const Reply in = As(admin_auth_, "PUT", "/org/resources/" + app + "/group", fmt::format(R"({{"groupId":"{}"}})", ga));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json().at("group").at("id").as_string(), ga);
  // Index 1 is the Tools group because of the reordering above. Its count of one comes from the
  // app placed in it just before.
  EXPECT_EQ(As(admin_auth_, "GET", "/org/app-groups").json().as_array().at(1).at("apps").as_int64(), 1);
  // An empty object takes the app out again.
  EXPECT_FALSE(Has(As(admin_auth_, "PUT", "/org/resources/" + app + "/group", "{}").json().as_object(), "group"));
  EXPECT_EQ(As(member_auth_, "POST", "/org/app-groups", R"({"name":"Mine"})").status, 403);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/app-groups/" + ga).status, 204);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/app-groups/" + ga).code(), "not_found");
}

TEST_F(AccessTest, AccessRulesAndDeviceChecks) {
  const std::string app(MakeApp("ruled").at("id").as_string());
  // The shared fields have no outer braces, so each request below adds its own braces and appends
  // the fields it is about.
  const std::string base = fmt::format(R"("subject":{{"type":"user","id":"{}"}},"resourceId":"{}","portIds":[],)"
                                       R"("description":"","path":"any")",
                                       member_, app);
  // Absent session age, start and domains reach the Service absent.
  Reply a = As(admin_auth_, "POST", "/org/access-rules", "{" + base + R"(,"approvalRequired":true})");
  ASSERT_EQ(a.status, 201) << a.body;
  // Copied out of the answer, because `a` is overwritten by the next requests while the rule and
  // its id are still needed.
  json::object rule = a.json().as_object();
  EXPECT_FALSE(Has(rule, "maxSessionAgeSeconds"));
  EXPECT_FALSE(Has(rule, "validUntil"));
  EXPECT_TRUE(rule.at("domainIds").as_array().empty());
  EXPECT_TRUE(rule.at("sshUsers").as_array().empty());
  EXPECT_EQ(rule.at("status").as_string(), "pending_approval");
  // Both times are compared as written. An absent start must take the same moment as the creation,
  // not a zero time.
  EXPECT_EQ(rule.at("validFrom").as_string(), rule.at("createdAt").as_string()) << "no start means now";
  const std::string id(rule.at("id").as_string());
  // The creator may not approve it; the second admin may, once.
  a = As(admin_auth_, "POST", "/org/access-rules/" + id + "/approve");
  // The refusal must leave the rule pending, otherwise the approval by the second admin below
  // could not succeed.
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.code(), "own_access_rule");
  a = As(second_auth_, "POST", "/org/access-rules/" + id + "/approve");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.str("status"), "active");
  EXPECT_TRUE(Has(a.json().as_object(), "approvedAt"));
  // An empty domain list is no domains, as an absent one; a session age
  // is passed on.
  a = As(admin_auth_, "PUT", "/org/access-rules/" + id,
         "{" + base + R"(,"approvalRequired":true,"domainIds":[],"maxSessionAgeSeconds":3600})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json().at("domainIds").as_array().empty());
  EXPECT_EQ(a.json().at("maxSessionAgeSeconds").as_int64(), 3600);
  // A rule without approval cannot be approved.
  a = As(admin_auth_, "POST", "/org/access-rules", "{" + base + R"(,"approvalRequired":false})");
  ASSERT_EQ(a.status, 201) << a.body;
  // Kept in a variable of its own: `a` still holds the rule without approval, whose id is needed
  // for the two deletions below.
  const Reply not_needed = As(second_auth_, "POST", "/org/access-rules/" + a.str("id") + "/approve");
  EXPECT_EQ(not_needed.status, 409);
  EXPECT_EQ(not_needed.code(), "approval_not_required");
  // The first rule, which was updated and not replaced, and the second one without approval.
  EXPECT_EQ(As(admin_auth_, "GET", "/org/access-rules").json().as_array().size(), 2u);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/access-rules/" + a.str("id")).status, 204);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/access-rules/" + a.str("id")).code(), "not_found");

  // Device checks: 201 on create, 200 on update, the stored check both times.
  const std::string check = R"("description":"","minAgentVersion":"","forbidRoot":false,)"
                            R"("requireDiskEncryption":true,"requireScreenLock":false)";
  a = As(admin_auth_, "POST", "/org/device-checks", R"({"name":"managed","os":[{"os":"linux"}],)" + check + "}");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_THAT(Keys(a.json().at("os").as_array().at(0).as_object()), ElementsAre("os"));
  const std::string check_id = a.str("id");
  a = As(admin_auth_, "PUT", "/org/device-checks/" + check_id, R"({"name":"managed2","os":[],)" + check + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.str("name"), "managed2");
  EXPECT_TRUE(a.json().at("os").as_array().empty());
  // Still one check after the update, so the PUT changed the stored one and did not add another.
  EXPECT_EQ(As(admin_auth_, "GET", "/org/device-checks").json().as_array().size(), 1u);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/device-checks/" + check_id).status, 204);
}

TEST_F(AccessTest, RoutesAndContainers) {
  const Reply made = As(admin_auth_, "POST", "/org/devices/" + host_ + "/routes", R"({"cidr":"10.20.0.0/24"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const json::object route = made.json().as_object();
  EXPECT_EQ(route.at("status").as_string(), "pending");
  EXPECT_EQ(route.at("approvedBy").as_string(), "");
  // A pending route leaves approvedAt out but writes approvedBy as an empty string, in the same
  // way as the access rules do.
  EXPECT_FALSE(Has(route, "approvedAt"));
  EXPECT_FALSE(Has(route, "virtualCidr"));
  const std::string path = "/org/devices/" + host_ + "/routes/" + std::string(route.at("id").as_string());
  // An empty object names no field, so nothing may change. Comparing the complete object with the
  // one from creation would catch an absent priority or approval being taken as zero or false.
  const Reply same = As(admin_auth_, "PATCH", path, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json().as_object(), route);
  const Reply approved = As(admin_auth_, "PATCH", path, R"({"approved":true,"priority":7})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.str("status"), "approved");
  EXPECT_EQ(approved.json().at("priority").as_int64(), 7);
  EXPECT_TRUE(Has(approved.json().as_object(), "approvedAt"));
  // The route exists and is approved by now, yet the member gets an empty list and not a refusal.
  EXPECT_EQ(As(member_auth_, "GET", "/org/routes").body, "[]\n");
  EXPECT_EQ(As(admin_auth_, "GET", "/org/routes").json().as_array().size(), 1u);
  EXPECT_EQ(As(admin_auth_, "DELETE", path).status, 204);
  EXPECT_EQ(As(admin_auth_, "DELETE", path).code(), "not_found");

  // Containers: nothing reported gives [] and no time; a report is shown
  // only while the device has the "docker" capability.
  const std::string docker = Device(core::testing::DeviceSpec::Person(), {.capabilities = {"docker"}});
  // No service and no networks, to show the two ways of writing emptiness: the key service is left
  // out, networks becomes [].
  const controlproto::Container web{.name = "web", .service = "", .networks = {}, .ports = {{"tcp", 8080}}};
  // The first two cases share a device and must run in this order, because the report made in the
  // second would otherwise already be there in the first.
  struct Case {
    std::string name, device;
    bool report, docker;
    std::size_t containers;
  } cases[] = {{"docker, never reported", docker, false, true, 0},
               {"docker, reported", docker, true, true, 1},
               {"no docker capability, report held", host_, true, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The report goes straight to the Service, which stands in for a device reporting over its
    // control channel. The last case does this for a device without the capability, and the answer
    // must then show neither containers nor a time.
    if (c.report) svc_->SetContainers(org_, c.device, {web});
    const Reply a = As(admin_auth_, "GET", "/org/devices/" + c.device + "/containers");
    ASSERT_EQ(a.status, 200) << a.body;
    const json::object o = a.json().as_object();
    EXPECT_EQ(o.at("docker").as_bool(), c.docker);
    EXPECT_EQ(Has(o, "reportedAt"), c.containers > 0);
    ASSERT_EQ(o.at("containers").as_array().size(), c.containers);
    if (c.containers > 0) {
      const auto& k = o.at("containers").as_array().at(0).as_object();
      EXPECT_FALSE(Has(k, "service"));
      EXPECT_TRUE(k.at("networks").as_array().empty());
      EXPECT_EQ(k.at("ports").as_array().at(0).at("port").as_int64(), 8080);
    }
  }
}

TEST_F(AccessTest, SharesAndTheBodyOfAccept) {
  const std::string app(MakeApp("shared").at("id").as_string());
  const std::string partner = alpha_.ID;
  const std::string partner_admin = MakeUser(partner, "admin");
  const std::string partner_user = MakeUser(partner, "user");
  const auto partner_auth = BearerAuth(SeedAccessToken(partner, partner_admin).token);
  // Each call offers the same app to the partner again and returns the new share's id, so that
  // each way of accepting starts from a share that is still offered.
  auto offer = [&] {
    const Reply a = As(admin_auth_, "POST", "/org/shares",
                       fmt::format(R"({{"resourceId":"{}","targetOrgSlug":"{}","description":"","portIds":[]}})", app,
                                   alpha_.Slug));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.str("id");
  };
  const std::string kept = offer();
  const Reply offered = As(admin_auth_, "GET", "/org/shares");
  ASSERT_EQ(offered.status, 200) << offered.body;
  const json::object out = offered.json().as_array().at(0).as_object();
  EXPECT_EQ(out.at("direction").as_string(), "outgoing");
  EXPECT_TRUE(out.at("subjects").as_array().empty());
  EXPECT_FALSE(Has(out, "addresses"));
  const std::string subjects = fmt::format(R"({{"subjects":[{{"type":"user","id":"{}"}}]}})", partner_user);
  // The partner may choose subjects before accepting. This must come first, or the acceptance
  // without a body would have nothing to keep.
  ASSERT_EQ(As(partner_auth, "PUT", "/org/shares/" + kept + "/subjects", subjects).status, 200);

  // Without a body the subjects chosen while offered stay.
  Reply a = As(partner_auth, "POST", "/org/shares/" + kept + "/accept");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.str("status"), "accepted");
  EXPECT_EQ(a.json().at("subjects").as_array().size(), 1u);
  // An accepted share is accepted no more.
  a = As(partner_auth, "POST", "/org/shares/" + kept + "/accept");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "share_not_offered");
  // With an empty list the subjects are cleared.
  const std::string cleared = offer();
  ASSERT_EQ(As(partner_auth, "PUT", "/org/shares/" + cleared + "/subjects", subjects).status, 200);
  a = As(partner_auth, "POST", "/org/shares/" + cleared + "/accept", R"({"subjects":[]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The list sent, though empty, replaces the chosen user. An absent body and an empty list must
  // therefore not be treated alike.
  EXPECT_TRUE(a.json().at("subjects").as_array().empty());
  // A body of unknown length that turns out empty does not decode; the
  // share stays offered.
  const std::string empty = offer();
  // Lent to the request by pointer, so it is declared first and outlives both the request and the
  // call to Send.
  EmptyBodyOfUnknownLength source;
  http::Headers h;
  // The request is built by hand because the body comes from a source. It therefore has to bring
  // the CSRF header and the partner's Authorization value itself.
  h.Add("X-Kestramar-CSRF", "1");
  h.Set("Authorization", partner_auth.second);
  http::Request r("POST", "/api/v1/org/shares/" + empty + "/accept", std::move(h));
  r.SetBodySource(&source, nullptr);
  a = Send(r);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.code(), "invalid_json");
  // The other two shares are accepted by now, so "offered" can come only from the third. The check
  // counts on that share being first in the list.
  EXPECT_EQ(As(partner_auth, "GET", "/org/shares").json().as_array().at(0).at("status").as_string(), "offered");
  // Revoked: 409 for acceptance, the revoked share as the answer.
  a = As(admin_auth_, "POST", "/org/shares/" + empty + "/revoke");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.str("status"), "revoked");
  EXPECT_EQ(As(partner_auth, "POST", "/org/shares/" + empty + "/accept").code(), "share_not_offered");
  // The same kind of share that the offering side saw as "outgoing" is "incoming" for the partner:
  // the direction depends on who asks.
  EXPECT_EQ(As(partner_auth, "GET", "/org/shares").json().as_array().at(0).at("direction").as_string(), "incoming");
}

TEST_F(AccessTest, OidcClientsSessionsAndKeys) {
  http::testing::LoopbackReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  netguard::ClientOptions loopback;
  loopback.address_check_for_tests = [](const netip::Addr& a) { return a == *netip::Addr::Parse("127.0.0.1"); };
  svc_->LogoutHTTP = std::make_shared<netguard::Client>(std::chrono::seconds(10), loopback);
  svc_->SetLogoutDelivery(nullptr);  // the provider's own delivery

  // The fields shared by the clients, again without outer braces. Lifetimes, algorithm and logout
  // redirects are left out on purpose, since the checks below read their defaults.
  const std::string common = R"("redirectUris":["https://portal.example.test/cb"],"scopes":["openid"],)"
                             R"("claims":{"email":true,"name":false,"groups":false},"silentLogin":false,)"
                             R"("requireFreshInteractive":false)";
  Reply a = As(admin_auth_, "POST", "/org/oidc-clients", R"({"name":"Public","type":"public",)" + common + "}");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_FALSE(Has(a.json().as_object(), "secret"));
  const json::object pub = a.json().at("client").as_object();
  // In seconds: one hour for the ID and access tokens, and 30 * 86400 = 2592000, thirty days, for
  // the refresh token.
  EXPECT_EQ(pub.at("idTokenTtlS").as_int64(), 3600);
  EXPECT_EQ(pub.at("accessTokenTtlS").as_int64(), 3600);
  EXPECT_EQ(pub.at("refreshTokenTtlS").as_int64(), 2592000);
  EXPECT_EQ(pub.at("signingAlg").as_string(), "RS256");
  EXPECT_TRUE(pub.at("postLogoutRedirectUris").as_array().empty());
  EXPECT_FALSE(Has(pub.at("claims").as_object(), "groupsClaim"));
  // A public client holds no secret, so there is nothing to rotate and the request is refused.
  a = As(admin_auth_, "POST", "/org/oidc-clients/" + std::string(pub.at("id").as_string()) + "/rotate-secret");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "public_client");

  // Without a type: confidential, with a secret shown once.
  a = As(admin_auth_, "POST", "/org/oidc-clients",
         R"({"name":"Portal","backchannelLogoutUri":")" + receiver.URL("/bc") + R"(",)" + common + "}");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_THAT(a.str("secret"), ::testing::StartsWith("kmr_ocs_"));
  const std::string id(a.json().at("client").at("id").as_string());
  EXPECT_EQ(a.json().at("client").at("type").as_string(), "confidential");
  // An update without a type keeps it and issues no secret.
  a = As(admin_auth_, "PUT", "/org/oidc-clients/" + id,
         R"({"name":"Portal 2","backchannelLogoutUri":")" + receiver.URL("/bc") + R"(",)" + common + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(Has(a.json().as_object(), "secret"));
  EXPECT_EQ(a.json().at("client").at("type").as_string(), "confidential");
  a = As(admin_auth_, "POST", "/org/oidc-clients/" + id + "/rotate-secret");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.str("secret"), ::testing::StartsWith("kmr_ocs_"));
  const Reply list = As(admin_auth_, "GET", "/org/oidc-clients");
  ASSERT_EQ(list.status, 200);
  // The raw body is searched for the prefix of the secrets, which would find one under any key and
  // not just under "secret".
  EXPECT_EQ(list.body.find("kmr_ocs_"), std::string::npos);
  EXPECT_EQ(list.json().as_array().size(), 2u);

  // A session without device; its revocation reaches the client's logout URI.
  const std::string session = "00000000-0000-4000-8000-00000000aaaa";
  // Written directly into the table, since no sign-in runs in this test. The times are in
  // milliseconds, so 3'600'000 makes the session last one hour; amr is stored as JSON text and
  // must come back as an array.
  Must(sqlcgen::Queries(db_->Writer())
           .CreateOIDCSession(ctx_, {.ID = session, .OrgID = org_, .UserID = member_, .DeviceID = std::nullopt,
                                     .ClientID = id, .Kind = "interactive", .Amr = R"(["pwd"])", .Acr = "",
                                     .AuthTime = now_ms_, .CreatedAt = now_ms_, .ExpiresAt = now_ms_ + 3'600'000}));
  a = As(admin_auth_, "GET", "/org/oidc-sessions?clientId=" + id);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json().as_array().size(), 1u);
  const json::object s = a.json().as_array().at(0).as_object();
  EXPECT_FALSE(Has(s, "deviceId"));
  EXPECT_FALSE(Has(s, "deviceName"));
  EXPECT_THAT(s.at("amr").as_array(), ElementsAre("pwd"));
  // The session belongs to the confidential client, so filtering by the public one must give an
  // empty list. Without a filter it appears again.
  EXPECT_EQ(As(admin_auth_, "GET", "/org/oidc-sessions?clientId=" + std::string(pub.at("id").as_string())).body,
            "[]\n");
  EXPECT_EQ(As(admin_auth_, "GET", "/org/oidc-sessions").json().as_array().size(), 1u);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/oidc-sessions/" + session).status, 204);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/oidc-sessions/" + session).code(), "not_found");
  // The logout request is sent over the network and may arrive after the 204, so the test waits
  // for it for up to 20 seconds. ASSERT, because reading the first request below needs one to be
  // there.
  ASSERT_TRUE(receiver.WaitFor(1, std::chrono::seconds(20)));
  EXPECT_EQ(receiver.Requests().size(), 1u);
  // Back-channel logout posts a form with the field logout_token; its presence is checked, not its
  // content.
  EXPECT_NE(receiver.Requests().at(0).body.find("logout_token="), std::string::npos);

  EXPECT_EQ(As(admin_auth_, "POST", "/org/signing-keys/rotate", R"({"alg":"ES256"})").status, 204);
  // HS256 signs with a shared secret and so has no public key to publish for the clients, unlike
  // ES256.
  EXPECT_EQ(As(admin_auth_, "POST", "/org/signing-keys/rotate", R"({"alg":"HS256"})").code(), "invalid_request");
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/oidc-clients/" + id).status, 204);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/oidc-clients/" + id).code(), "not_found");
}

}  // namespace
}  // namespace kestramar::api
