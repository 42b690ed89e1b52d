// App icons: the choices, the upload checks, the SVG screening and the
// upload and read of an app's image.

#include "internal/core/app_icons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/resources.h"
#include "internal/core/svg.h"
#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

std::string IconCodeOf(const base::Status& st) {
  if (st) return "";
  const Error* e = AsError(st.error());
  return e ? e->Code : "not a domain error: " + st.error().message();
}

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

TEST(AppIcons, Choices) {
  const std::string host = "https://icons.example.com/";
  const std::string at_limit = host + std::string(kMaxIconURL - host.size(), 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"initials", ""},
      {"favicon", ""},
      {"brand:git_hub", ""},
      {"brand:" + std::string(65, 'a'), "invalid_icon"},
      {"brand:git-hub", "invalid_icon"},
      {"selfhst:home-assistant", ""},
      {"selfhst:home_assistant", "invalid_icon"},
      {"url:" + at_limit, ""},
      {"url:" + at_limit + "a", "invalid_icon_url"},
      {"url:https://icons.example.com/a b.png", "invalid_icon_url"},
      {"url:https://me@icons.example.com/a.png", "invalid_icon_url"},
      {"url:http://icons.example.com/a.png", "invalid_icon_url"},
      {"url:HTTPS://icons.example.com/a.png", ""},
      {"url:https:opaque", "invalid_icon_url"},
      {"upload:", ""},
      {"emoji:x", "invalid_icon"},
  };
  for (const auto& [choice, code] : cases) EXPECT_EQ(IconCodeOf(validIcon(choice)), code) << choice;
  EXPECT_EQ(IconCodeOf(keepUpload("upload:", "")), "icon_upload_required");
  EXPECT_EQ(IconCodeOf(keepUpload("upload:abc", "upload:abc")), "");
  EXPECT_EQ(IconCodeOf(keepUpload("initials", "upload:abc")), "");
}

TEST(AppIcons, ImageChecks) {
  EXPECT_EQ(IconCodeOf(checkIconImage("", "image/png")), "invalid_icon_image");
  std::string big = kPNG + std::string(kMaxIconBytes - kPNG.size(), 'x');
  EXPECT_EQ(IconCodeOf(checkIconImage(big, "image/png")), "");
  EXPECT_EQ(IconCodeOf(checkIconImage(big + "x", "image/png")), "icon_too_large");
  EXPECT_EQ(IconCodeOf(checkIconImage(kPNG, "image/gif")), "invalid_icon_type");
  EXPECT_EQ(IconCodeOf(checkIconImage(kPNG, "IMAGE/PNG")), "invalid_icon_type");
  EXPECT_EQ(IconCodeOf(checkIconImage(kPNG, "image/jpeg")), "invalid_icon_image");
  EXPECT_EQ(IconCodeOf(checkIconImage("\xff\xd8\xff\xe0rest", "image/jpeg")), "");
  EXPECT_EQ(IconCodeOf(checkIconImage(std::string_view("RIFF\x10\0\0\0WEBPVP8 data", 20), "image/webp")), "");
  EXPECT_EQ(IconCodeOf(checkIconImage("<svg><script/></svg>", "image/svg+xml")), "unsafe_icon_svg");
}

TEST(SafeSVG, Corpus) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"S(<svg xmlns="http://www.w3.org/2000/svg"><circle r="1"/></svg>)S", true},
      {R"S(<?xml version="1.0" encoding="UTF-8"?><!-- c --><svg><use href="#a"/><g id="a"/></svg>)S", true},
      {R"S(<svg xmlns:xlink="http://www.w3.org/1999/xlink"><image xlink:href="data:image/png;base64,AAAA"/></svg>)S",
       true},
      {R"S(<svg><style>circle { fill: red }</style></svg>)S", true},
      {R"S(<html><svg/></html>)S", false},
      {R"S(<svg onload="alert(1)"/>)S", false},
      {R"S(<svg><a href="https://evil.example/">x</a></svg>)S", false},
      {R"S(<svg><a href="">x</a></svg>)S", false},
      {R"S(<svg><image href="data:image/svg+xml;base64,AAAA"/></svg>)S", false},
      {R"S(<svg><style>rect { background: url(x.png) }</style></svg>)S", false},
      {R"S(<svg><style><g/>@import 'x';</style></svg>)S", false},
      {R"S(<!DOCTYPE svg [<!ENTITY x "y">]><svg>&x;</svg>)S", false},
      {R"S(<svg/><!DOCTYPE svg>)S", false},
      {R"S(<svg><a href="&#106;avascript:alert(1)">x</a></svg>)S", false},
      {R"S(<svg><g fill="&#x6A;avascript:x"/></svg>)S", false},
      {R"S(<svg><g style="fill: url(//evil)"/></svg>)S", false},
      {R"S(<?xml version="1.0" encoding="ISO-8859-1"?><svg/>)S", false},
      {R"S(<svg>&undeclared;</svg>)S", false},
      {R"S(<!DOCTYPE svg SYSTEM "http://evil.example/x.dtd"><svg>&ext;</svg>)S", false},
      {R"S(<svg><svg:foreignObject xmlns:svg="http://www.w3.org/2000/svg"/></svg>)S", false},
      {R"S(<svg><SCRIPT/></svg>)S", false},
      {R"S(<svg>)S", false},
      {"<!-- only a comment -->", false},
  };
  for (const auto& [svg, ok] : cases) EXPECT_EQ(safeSVG(svg), ok) << svg;
}

class AppIconsTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    ResourceInput in;
    in.Name = "app";
    in.HostDeviceID = MakeDevice(org_, DeviceSpec::Person());
    in.Ports = {PortSpec{.Protocol = "tcp", .From = 443}};
    app_ = MakeResource(org_, in);
    input_ = in;
  }
  std::string org_;
  ResourceView app_;
  ResourceInput input_;
};

TEST_F(AppIconsTest, UploadReplaceAndDrop) {
  const ResourceView first = Must(svc_->SetResourceIconImage(ctx_, Owner(org_), app_.ID, kPNG, "image/png; q=1"));
  ASSERT_TRUE(first.Icon.starts_with("upload:"));
  EXPECT_EQ(first.Icon.size(), 7u + 12u);
  const ResourceView again = Must(svc_->SetResourceIconImage(ctx_, Owner(org_), app_.ID, kPNG, "image/png"));
  EXPECT_EQ(again.Icon, first.Icon);
  EXPECT_EQ(Count("SELECT count(*) FROM resource_icons WHERE resource_id = ?1", {app_.ID}), 1);
  const ResourceIcon icon = Must(svc_->ResourceIconImage(ctx_, User(org_, "anyone"), app_.ID));
  EXPECT_EQ(icon.ContentType, "image/png");
  EXPECT_EQ(icon.Data, kPNG);
  EXPECT_THAT(AuditRows(org_, "resource.icon"),
              ::testing::ElementsAre(::testing::HasSubstr("\"size\":32"), ::testing::HasSubstr("\"size\":32")));

  // Re-sending the current choice keeps the image; an absent icon too.
  ResourceInput same = input_;
  same.Icon = first.Icon;
  Must(svc_->UpdateResource(ctx_, Owner(org_), app_.ID, same));
  Must(svc_->UpdateResource(ctx_, Owner(org_), app_.ID, input_));
  EXPECT_EQ(Must(svc_->GetResource(ctx_, Owner(org_), app_.ID)).Icon, first.Icon);
  ResourceInput other_upload = input_;
  other_upload.Icon = "upload:000000000000";
  EXPECT_EQ(ErrorOf(svc_->UpdateResource(ctx_, Owner(org_), app_.ID, other_upload)).Code, "icon_upload_required");

  // Another choice drops the stored image.
  ResourceInput initials = input_;
  initials.Icon = "initials";
  EXPECT_EQ(Must(svc_->UpdateResource(ctx_, Owner(org_), app_.ID, initials)).Icon, "initials");
  EXPECT_EQ(ErrorOf(svc_->ResourceIconImage(ctx_, Owner(org_), app_.ID)).Code, "not_found");

  // Refusals: a bad image before anything is read, a subnet, a missing app.
  EXPECT_EQ(ErrorOf(svc_->SetResourceIconImage(ctx_, Owner(org_), "missing", kPNG, "image/jpeg")).Code,
            "invalid_icon_image");
  EXPECT_EQ(ErrorOf(svc_->SetResourceIconImage(ctx_, Owner(org_), "missing", kPNG, "image/png")).Code, "not_found");
  ResourceInput subnet;
  subnet.Name = "lan";
  subnet.Kind = "subnet";
  subnet.GatewayDeviceID = MakeDevice(org_, DeviceSpec::Person());
  subnet.CIDR = "192.168.50.0/24";
  const ResourceView lan = MakeResource(org_, subnet);
  EXPECT_EQ(ErrorOf(svc_->SetResourceIconImage(ctx_, Owner(org_), lan.ID, kPNG, "image/png")).Message,
            "only apps have icons");
}

}  // namespace
}  // namespace kestramar::core::testing
