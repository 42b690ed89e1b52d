/*
 * Pins the exact JSON text of the control protocol records and checks that reading the text back
 * gives an equal record. Valid records go through one helper that writes, compares, reads and
 * compares again, so a changed member order, or a member newly written or dropped, fails a test.
 * Cases where the round trip is not the point, such as bad input, null members or bytes that
 * cannot survive, call the reader and writer directly. The last tests cover the pieces beneath and
 * beside the records: string escaping, time texts, the device version hash and name normalising.
 */
#include "internal/controlproto/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/controlproto/names.h"

namespace kestramar::controlproto {
namespace {

using namespace std::chrono_literals;

// 64 hex digits spell the 32 bytes of a key. Constants at namespace scope are initialised in the
// order they stand in, so this one has to come before the key texts, and those before kNode0.
const std::string Z64(64, '0');
// The key texts carry their own JSON quotes, so they are spliced into an expected text as whole
// values, with no quotes added around them.
const std::string NK0 = "\"nodekey:" + Z64 + "\"";
const std::string DK0 = "\"discokey:" + Z64 + "\"";
const std::string MK0 = "\"mkey:" + Z64 + "\"";
const std::string kHostinfo0 = R"({"hostname":"","os":"","agentVersion":""})";
const std::string kNode0 =
    R"({"id":"","name":"","kind":"","addresses":[],"nodeKey":)" + NK0 + ",\"discoKey\":" + DK0 + R"(,"online":false})";

// These helpers dereference the parse result unchecked, so they are for literals known to parse.
// Texts that are meant to fail go through FromJSON or ParseTime, where the status can be looked
// at.
Addr A(std::string_view s) { return *Addr::Parse(s); }
Prefix P(std::string_view s) { return *Prefix::Parse(s); }
AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }
Time T(std::string_view s) { return *ParseTime(s); }

// Encodes `v` and expects `want`; decodes `want` and expects `v` back.
template <class T>
void Golden(const T& v, const std::string& want) {
  // Compares the raw text, not a parsed form, so member order, spacing and left-out members all
  // count.
  EXPECT_EQ(ToJSON(v), want);
  // Inside this template `T` is the record type and hides the time helper of the same name above.
  T back;
  auto st = FromJSON(want, back);
  // ASSERT leaves this helper but not the test that called it, so the GOLDEN lines after a failed
  // one still run.
  ASSERT_TRUE(st) << st.error().message() << " in " << want;
  // Catches what the text comparison cannot: a member that is written correctly but that the
  // reader drops or misreads. The record is written again in the message to show which member
  // differs.
  EXPECT_TRUE(back == v) << "round trip of " << want << " gave " << ToJSON(back);
}

// The trace adds the source text of the value to a failure, which would otherwise point into the
// shared helper. The do/while makes the macro one statement and ends the trace with it. The
// preprocessor splits arguments at commas inside braces, so a record with several initialisers
// needs its own parentheses, as in GOLDEN((OrgCA{...}), ...).
#define GOLDEN(v, want)  \
  do {                   \
    SCOPED_TRACE(#v);    \
    Golden((v), (want)); \
  } while (0)

// Zero records show which members are always written.
TEST(JsonTest, ZeroRecordsWriteOnlyTheirAlwaysMembers) {
  // Posture can be empty because its members are optional: an unmeasured one is left out, while a
  // measured false is written.
  GOLDEN(Posture{}, "{}");
  GOLDEN(Hostinfo{}, kHostinfo0);
  // The nested hostinfo is a required member here, so it is written with its own zero members. In
  // Report it is optional and does not appear at all.
  GOLDEN(RegisterRequest{},
         R"({"version":0,"nodeKey":)" + NK0 + ",\"discoKey\":" + DK0 + ",\"hostinfo\":" + kHostinfo0 + "}");
  GOLDEN(DeviceInfo{}, R"({"id":"","name":"","orgSlug":"","orgName":"","kind":"","addresses":[],"approved":false})");
  GOLDEN(SharedNode{}, R"({"id":"","name":""})");
  GOLDEN(RegisterResponse{}, R"({"state":""})");
  GOLDEN(MapRequest{}, R"({"version":0,"nodeKey":)" + NK0 + ",\"discoKey\":" + DK0 + ",\"hostinfo\":" + kHostinfo0 + "}");
  GOLDEN(OrgInfo{}, R"({"id":"","slug":"","name":""})");
  GOLDEN(UserRef{}, R"({"id":"","email":""})");
  GOLDEN(Node{}, kNode0);
  GOLDEN(DeviceStatus{}, R"({"state":""})");
  GOLDEN(RelayNode{}, R"({"name":"","hostName":"","relayPort":0,"stunPort":0})");
  GOLDEN(RelayRegion{}, R"({"id":0,"code":"","name":"","nodes":[]})");
  GOLDEN(RelayMap{}, R"({"regions":[]})");
  GOLDEN(PortRange{}, R"({"first":0,"last":0})");
  GOLDEN(FilterRule{}, R"({"srcs":[],"dsts":[]})");
  GOLDEN(Filter{}, R"({"rules":[]})");
  GOLDEN(RelayService{}, R"({"regionId":0,"hostName":"","relayPort":0,"stunPort":0})");
  // An unset prefix is written as "" where the member is required and left out where it is
  // optional. The same JSON name can differ by record: `virtual` is missing here but is written as
  // "" in the zero Translation below.
  GOLDEN(JumpRoute{}, R"({"cidr":"","masquerade":false})");
  GOLDEN(Translation{}, R"({"srcs":[],"virtual":""})");
  GOLDEN(JumpService{}, R"({"routes":[]})");
  GOLDEN(ExitService{}, "{}");
  GOLDEN(EntryDomain{}, R"({"id":"","fqdn":"","target":""})");
  GOLDEN(EntryService{}, "{}");
  GOLDEN(SidecarDomain{}, R"({"id":"","fqdn":"","port":0})");
  GOLDEN(SidecarSite{}, R"({"addr":"","domains":[]})");
  GOLDEN(SidecarService{}, R"({"sites":[]})");
  GOLDEN(SSHRule{}, R"({"srcs":[],"users":[]})");
  GOLDEN(SSHService{}, R"({"rules":[]})");
  GOLDEN(HostedStack{}, R"({"kind":"","ref":"","name":""})");
  // `version` is written even when empty. WireGuardDeviceVersion hashes this form of the record,
  // so leaving it out would change the resulting versions.
  GOLDEN(WireGuardDevice{},
         R"({"id":"","orgId":"","name":"","kind":"","listenerKey":"","clientKey":"","addresses":[],"version":""})");
  GOLDEN(WireGuardService{}, R"({"port":0,"devices":[]})");
  GOLDEN(Services{}, "{}");
  GOLDEN(DNSConfig{}, "{}");
  GOLDEN(ExitChoice{}, R"({"exit":"","failure":""})");
  GOLDEN(DomainRoute{}, R"({"id":"","pattern":"","exit":"","failure":"","blocks":[]})");
  GOLDEN(Exits{}, "{}");
  GOLDEN(OrgCA{}, "{}");
  GOLDEN(ResourcePort{}, R"({"proto":0,"first":0,"last":0,"mode":""})");
  GOLDEN(Resource{}, R"({"id":"","name":"","kind":"","state":""})");
  // A map for a device that is not active: empty sections are written, and
  // peers and filter rules as [] (never null).
  GOLDEN(Netmap{}, R"({"org":{"id":"","slug":"","name":""},"self":)" + kNode0 +
                       R"(,"status":{"state":""},"peers":[],"relays":{"regions":[]},"filter":{"rules":[]},)"
                       R"("services":{},"dns":{},"exits":{},"ca":{}})");
  GOLDEN(ExitName{}, R"({"addr":"","name":""})");
  // `resources` is missing here because it is an absent optional list; an empty one is written as
  // [].
  GOLDEN(MapResponse{}, R"({"seq":0})");
  GOLDEN(ServerKey{}, R"({"publicKey":)" + MK0 + R"(,"version":0})");
  GOLDEN(Error{}, R"({"code":"","message":""})");
  GOLDEN(ContainerPort{}, R"({"proto":"","port":0})");
  GOLDEN(Container{}, R"({"name":"","networks":[],"ports":[]})");
  GOLDEN(WireGuardLeg{}, R"({"rxBytes":0,"txBytes":0})");
  GOLDEN(Report{}, R"({"discoKey":)" + DK0 + R"(,"endpoints":[],"homeRelay":0})");
  GOLDEN(StackRequest{}, R"({"kind":"","ref":"","nodeKey":)" + NK0 + ",\"discoKey\":" + DK0 + "}");
  GOLDEN(ExternalExitConfig{}, R"({"type":"","config":""})");
  GOLDEN(StackResponse{}, R"({"id":"","addresses":[]})");
  GOLDEN(ExitLookupRequest{}, R"({"addr":""})");
  GOLDEN(ExitLookupResponse{}, R"({"name":""})");
  GOLDEN(AdmitUpdate{}, R"({"seq":0})");
  GOLDEN(EntryRedeemRequest{}, R"({"code":"","domain":""})");
  GOLDEN(EntryCheckRequest{}, R"({"token":"","domain":""})");
  // A required time has no empty form, so the zero time is written as year 1. Optional times, such
  // as `expiresAt` of RegisterResponse, are left out when unset.
  GOLDEN(EntrySession{}, R"({"user":{"id":"","email":""},"expires":"0001-01-01T00:00:00Z"})");
  GOLDEN(StorageRequest{}, R"({"op":"","key":""})");
  GOLDEN(StorageResponse{}, "{}");
  GOLDEN(ACMERequest{}, R"({"name":"","value":""})");
  GOLDEN(CertRequest{}, R"({"domain":""})");
  GOLDEN(CertResponse{}, R"({"certPem":"","keyPem":""})");
  GOLDEN(AssertionRequest{}, R"({"peer":"","domain":""})");
  GOLDEN(AssertionResponse{}, R"({"assertion":"","expires":"0001-01-01T00:00:00Z"})");
}

TEST(JsonTest, RegistrationMessages) {
  Hostinfo h;
  h.hostname = "gw1";
  h.os = "linux";
  h.agentVersion = "0.7.3";
  h.capabilities = {"tun", "relay"};
  h.routes = {P("10.1.0.0/16")};
  // Shows the three states of a posture member: false and true are both written, while nullopt
  // leaves the name out. Treating false as a zero value to skip would lose a real measurement.
  h.posture = Posture{.diskEncryption = false, .screenLock = true, .rooted = std::nullopt};
  h.collisions = {P("192.168.1.0/24")};
  GOLDEN(h, R"({"hostname":"gw1","os":"linux","agentVersion":"0.7.3","capabilities":["tun","relay"],)"
            R"("routes":["10.1.0.0/16"],"posture":{"diskEncryption":false,"screenLock":true},)"
            R"("collisions":["192.168.1.0/24"]})");
  // A posture that was sent but measured nothing is written as {}.
  h = Hostinfo{.hostname = "h", .posture = Posture{}};
  GOLDEN(h, R"({"hostname":"h","os":"","agentVersion":"","posture":{}})");

  // The waiting form of the answer: no device yet, so `device` and `sharedNode` are left out. The
  // slashes, `?` and `=` of the addresses are written unescaped.
  RegisterResponse pending{.state = "needs_auth",
                           .authUrl = "https://k.example/device?code=AB-CD",
                           .verifyUrl = "https://k.example/device",
                           .userCode = "AB-CD",
                           .expiresAt = T("2024-05-01T12:15:00Z")};
  GOLDEN(pending, R"({"state":"needs_auth","authUrl":"https://k.example/device?code=AB-CD",)"
                  R"("verifyUrl":"https://k.example/device","userCode":"AB-CD","expiresAt":"2024-05-01T12:15:00Z"})");

  // The finished form: the sign-in members are unset and vanish from the text, and the optional
  // records take their place. The key expiry also shows that a half second is written as .5,
  // without padding zeros.
  RegisterResponse done{.state = "registered",
                        .device = DeviceInfo{.id = "d1",
                                             .name = "laptop",
                                             .orgSlug = "acme",
                                             .orgName = "Acme",
                                             .kind = "otg_user",
                                             .addresses = {A("100.64.0.7"), A("fd7a::7")},
                                             .keyExpiry = T("2024-11-01T00:00:00.5Z"),
                                             .approved = true},
                        .sharedNode = SharedNode{.id = "g1", .name = "edge"}};
  GOLDEN(done, R"({"state":"registered","device":{"id":"d1","name":"laptop","orgSlug":"acme","orgName":"Acme",)"
               R"("kind":"otg_user","addresses":["100.64.0.7","fd7a::7"],"keyExpiry":"2024-11-01T00:00:00.5Z",)"
               R"("approved":true},"sharedNode":{"id":"g1","name":"edge"}})");

  // Keys and hostinfo stay zero, so the expected text can reuse the constants. An IPv6 endpoint is
  // written in brackets, which keeps the colon before the port apart from those of the address.
  MapRequest mr{.version = 1,
                .endpoints = {AP("198.51.100.4:41641"), AP("[2001:db8::4]:41641")},
                .homeRelay = 3,
                .stack = "entry:o1"};
  GOLDEN(mr, R"({"version":1,"nodeKey":)" + NK0 + ",\"discoKey\":" + DK0 + ",\"hostinfo\":" + kHostinfo0 +
                 R"(,"endpoints":["198.51.100.4:41641","[2001:db8::4]:41641"],"homeRelay":3,"stack":"entry:o1"})");
}

TEST(JsonTest, MapRecords) {
  // Designated initialisers must follow declaration order, which is also the order of writing, so
  // this list can be read side by side with the text below. The keys are not set here and show up
  // as zero keys between `addresses` and `endpoints`. `lastSeen` uses all nine fraction digits to
  // show that nanoseconds survive, and the unset `keyExpiry` leaves no trace.
  Node n{.id = "d2",
         .name = "db",
         .kind = "stationary_network",
         .owner = "Backend",
         .os = "linux",
         .addresses = {A("100.64.0.9")},
         .endpoints = {AP("203.0.113.9:41641")},
         .homeRelay = 1105,
         .keyExpiry = std::nullopt,
         .online = true,
         .lastSeen = T("2024-05-01T12:00:00.123456789Z"),
         .flags = {"exit"},
         .org = "partner",
         .user = UserRef{.id = "u1", .email = "a@x.test"},
         .teams = {"ops"},
         .routes = {P("10.2.0.0/24")},
         .selfMasq = {A("100.70.0.1")}};
  GOLDEN(n, R"({"id":"d2","name":"db","kind":"stationary_network","owner":"Backend","os":"linux",)"
            R"("addresses":["100.64.0.9"],"nodeKey":)" + NK0 + ",\"discoKey\":" + DK0 +
                R"(,"endpoints":["203.0.113.9:41641"],"homeRelay":1105,"online":true,)"
                R"("lastSeen":"2024-05-01T12:00:00.123456789Z","flags":["exit"],"org":"partner",)"
                R"("user":{"id":"u1","email":"a@x.test"},"teams":["ops"],"routes":["10.2.0.0/24"],)"
                R"("selfMasq":["100.70.0.1"]})");

  // Two levels of nested lists. `noHome` is written because it is true; in the zero region it is
  // left out.
  RelayMap relays{.regions = {RelayRegion{.id = 1105,
                                          .code = "partner-r1",
                                          .name = "Partner relay",
                                          .nodes = {RelayNode{.name = "r1",
                                                              .hostName = "r1.partner.test",
                                                              .ipv4 = "192.0.2.1",
                                                              .relayPort = 443,
                                                              .stunPort = 3478,
                                                              .certSha256 = "ab"}},
                                          .noHome = true}}};
  GOLDEN(relays, R"({"regions":[{"id":1105,"code":"partner-r1","name":"Partner relay","nodes":[{"name":"r1",)"
                 R"("hostName":"r1.partner.test","ipv4":"192.0.2.1","relayPort":443,"stunPort":3478,"certSha256":"ab"}],)"
                 R"("noHome":true}]})");

  // A destination here has either a network or a host name, and the unset one is left out. The
  // ports are required, so `first` is written even when it is 0, as in the whole range 0 to 65535.
  Filter f{.rules = {FilterRule{.srcs = {P("100.64.0.0/10")},
                                .dsts = {PortRange{.net = P("100.64.0.9/32"), .first = 0, .last = 65535},
                                         PortRange{.host = "db.internal", .first = 5432, .last = 5432}},
                                .protos = {6}}}};
  GOLDEN(f, R"({"rules":[{"srcs":["100.64.0.0/10"],"dsts":[{"net":"100.64.0.9/32","first":0,"last":65535},)"
            R"({"host":"db.internal","first":5432,"last":5432}],"protos":[6]}]})");

  // Starts from the zero record, which is written as {}, and fills one section after another. Each
  // assignment makes one more section appear in the text.
  Services s;
  s.relay = RelayService{.regionId = 901, .hostName = "relay.acme.test", .relayPort = 443, .stunPort = 3478};
  // `virtual`, `namespace` and `default` are C++ keywords, so the members end in an underscore
  // that the JSON names do not have.
  s.jump = JumpService{.routes = {JumpRoute{.cidr = P("10.0.0.0/24"), .virtual_ = P("10.200.0.0/24"), .masquerade = true}},
                       .translations = {Translation{.srcs = {P("100.64.0.7/32")},
                                                    .virtual_ = P("100.80.0.1/32"),
                                                    .host = "web",
                                                    .container = true,
                                                    .network = "bridge",
                                                    .local = true}}};
  s.exit = ExitService{.allowLan = true, .blocks = {P("100.90.0.0/24")}};
  s.entry = EntryService{.domains = {EntryDomain{.id = "e1",
                                                 .fqdn = "app.acme.test",
                                                 .target = AP("10.0.0.5:8080"),
                                                 .tls = true,
                                                 .publicPaths = {"/"},
                                                 .injectHeaders = true,
                                                 .strict = true}},
                         .certOnly = {"x.acme.test"},
                         .dns01 = {"*.acme.test"},
                         .acmeEmail = "ops@acme.test",
                         .namespace_ = "org:o1"};
  // The first site sets the optional members. The second has just an address, which shows that its
  // flags are left out while the required `domains` is still written as [].
  s.sidecar = SidecarService{
      .sites = {SidecarSite{.addr = A("100.64.0.20"),
                            .domains = {SidecarDomain{.id = "s1", .fqdn = "git.acme.test", .port = 3000, .cert = "c1", .srcs = {P("100.64.0.7/32")}}},
                            .rawPort = true,
                            .rawSrcs = {P("100.64.0.8/32")},
                            .backend = A("10.0.0.20"),
                            .named = true},
                SidecarSite{.addr = A("100.64.0.21")}}};
  s.ssh = SSHService{.rules = {SSHRule{.srcs = {P("100.64.0.7/32")}, .users = {"root"}}}};
  s.stacks = {HostedStack{.kind = "external_exit", .ref = "d9", .name = "Exit", .version = "v2"}};
  // A section that is present but has no devices keeps its list as [], so a reader can tell it
  // from a missing section.
  s.wireguard = WireGuardService{.port = 51820};
  GOLDEN(s, R"({"relay":{"regionId":901,"hostName":"relay.acme.test","relayPort":443,"stunPort":3478},)"
            R"("jump":{"routes":[{"cidr":"10.0.0.0/24","virtual":"10.200.0.0/24","masquerade":true}],)"
            R"("translations":[{"srcs":["100.64.0.7/32"],"virtual":"100.80.0.1/32","host":"web","container":true,)"
            R"("network":"bridge","local":true}]},)"
            R"("exit":{"allowLan":true,"blocks":["100.90.0.0/24"]},)"
            R"("entry":{"domains":[{"id":"e1","fqdn":"app.acme.test","target":"10.0.0.5:8080","tls":true,)"
            R"("publicPaths":["/"],"injectHeaders":true,"strict":true}],"certOnly":["x.acme.test"],)"
            R"("dns01":["*.acme.test"],"acmeEmail":"ops@acme.test","namespace":"org:o1"},)"
            R"("sidecar":{"sites":[{"addr":"100.64.0.20","domains":[{"id":"s1","fqdn":"git.acme.test","port":3000,)"
            R"("cert":"c1","srcs":["100.64.0.7/32"]}],"rawPort":true,"rawSrcs":["100.64.0.8/32"],"backend":"10.0.0.20",)"
            R"("named":true},{"addr":"100.64.0.21","domains":[]}]},)"
            R"("ssh":{"rules":[{"srcs":["100.64.0.7/32"],"users":["root"]}]},)"
            R"("stacks":[{"kind":"external_exit","ref":"d9","name":"Exit","version":"v2"}],)"
            R"("wireguard":{"port":51820,"devices":[]}})");
  // The key joins kind and ref with a colon. The name "Exit" and version "v2" are not part of it,
  // so stacks that differ in those alone share a key.
  EXPECT_EQ(s.stacks[0].Key(), "external_exit:d9");

  // `failover` is an optional member: the default choice names x2 and writes it, whereas the zero
  // ExitChoice leaves it out.
  Exits e{.allowed = {"x1", "x2"},
          .default_ = ExitChoice{.exit = "x1", .failure = "failover", .failover = "x2"},
          .required = true,
          .domains = {DomainRoute{.id = "r1", .pattern = "*.video.test", .exit = "x2", .failure = "block", .blocks = {P("100.90.1.0/24")}}}};
  GOLDEN(e, R"({"allowed":["x1","x2"],"default":{"exit":"x1","failure":"failover","failover":"x2"},"required":true,)"
            R"("domains":[{"id":"r1","pattern":"*.video.test","exit":"x2","failure":"block","blocks":["100.90.1.0/24"]}]})");

  GOLDEN((DNSConfig{.zones = {"acme.internal"}, .upstreams = {"https://dns.test/q"}, .domains = {"corp.test"}, .all = true, .version = "v7"}),
         R"({"zones":["acme.internal"],"upstreams":["https://dns.test/q"],"domains":["corp.test"],"all":true,"version":"v7"})");
  // The value holds a real line feed, while the raw literal on the next line holds a backslash and
  // an n, which is the escaped form expected in the text.
  GOLDEN((OrgCA{.certPem = "-----BEGIN CERTIFICATE-----\n", .install = true}),
         R"({"certPem":"-----BEGIN CERTIFICATE-----\n","install":true})");
  // The address, network and virtual address of a resource are given as plain texts here, not
  // through the A and P helpers used for the typed members of other records.
  GOLDEN((Resource{.id = "res1", .name = "Wiki", .kind = "app", .description = "d", .icon = "i", .state = "granted",
                   .deviceCheck = "c", .address = "10.0.0.5", .cidr = "10.0.0.0/24", .virtual_ = "100.80.0.5",
                   .ports = {ResourcePort{.proto = 6, .first = 443, .last = 443, .mode = "https"}},
                   .names = {"wiki.acme.internal"}, .domains = {"*.wiki.test"}, .exit = "x1", .internet = "optional"}),
         R"({"id":"res1","name":"Wiki","kind":"app","description":"d","icon":"i","state":"granted","deviceCheck":"c",)"
         R"("address":"10.0.0.5","cidr":"10.0.0.0/24","virtual":"100.80.0.5",)"
         R"("ports":[{"proto":6,"first":443,"last":443,"mode":"https"}],"names":["wiki.acme.internal"],)"
         R"("domains":["*.wiki.test"],"exit":"x1","internet":"optional"})");
}

TEST(JsonTest, MapResponseKeepsAbsentApartFromEmptyResources) {
  MapResponse m{.seq = 3};
  // emplace makes the optional hold an empty list, which is written as []. After the reset below,
  // the name disappears from the text altogether.
  m.resources.emplace();
  GOLDEN(m, R"({"seq":3,"resources":[]})");
  m.resources.reset();
  m.keepAlive = true;
  // The second entry has no address. As `addr` is required, it is written as "", and that text has
  // to read back as the zero address for the round trip to hold.
  m.exitNames = {ExitName{.addr = A("100.90.0.4"), .name = "video.test"}, ExitName{.name = "zero"}};
  GOLDEN(m, R"({"seq":3,"keepAlive":true,"exitNames":[{"addr":"100.90.0.4","name":"video.test"},{"addr":"","name":"zero"}]})");

  // Null and a missing member both read as absent; only [] gives a list that is present and empty.
  // The last check asserts has_value first because dereferencing an empty optional is undefined.
  MapResponse back;
  ASSERT_TRUE(FromJSON(R"({"seq":4,"resources":null})", back));
  EXPECT_FALSE(back.resources.has_value());
  ASSERT_TRUE(FromJSON(R"({"seq":4})", back));
  EXPECT_FALSE(back.resources.has_value());
  ASSERT_TRUE(FromJSON(R"({"seq":4,"resources":[]})", back));
  ASSERT_TRUE(back.resources.has_value());
  EXPECT_TRUE(back.resources->empty());
}

TEST(JsonTest, ControlServiceMessages) {
  // An empty container list that is present must be written as [], while the zero Report leaves
  // the name out.
  Report r{.hostinfo = std::nullopt, .homeRelay = 0, .containers = std::vector<Container>{}};
  GOLDEN(r, R"({"discoKey":)" + DK0 + R"(,"endpoints":[],"homeRelay":0,"containers":[]})");
  r.containers = {{Container{.name = "web", .service = "app", .networks = {"bridge"}, .ports = {ContainerPort{"tcp", 80}}}}};
  r.wireguard = WireGuardLeg{.lastHandshake = T("2024-05-01T12:00:00Z"), .endpoint = AP("198.51.100.7:51820"), .rxBytes = 10, .txBytes = 20};
  // Set last but written before `containers`: the order of the text comes from the record, not
  // from the order of assignment.
  r.stack = "shared_vpn:o1/v1";
  GOLDEN(r, R"({"discoKey":)" + DK0 + R"(,"endpoints":[],"homeRelay":0,"stack":"shared_vpn:o1/v1",)"
                R"("containers":[{"name":"web","service":"app","networks":["bridge"],"ports":[{"proto":"tcp","port":80}]}],)"
                R"("wireguard":{"lastHandshake":"2024-05-01T12:00:00Z","endpoint":"198.51.100.7:51820","rxBytes":10,"txBytes":20}})");
  // The null `endpoints` reads as an empty list without an error, and `containers`, which is not
  // named at all, stays absent.
  Report absent;
  ASSERT_TRUE(FromJSON(R"({"endpoints":null})", absent));
  EXPECT_FALSE(absent.containers.has_value());

  GOLDEN((StackResponse{.id = "d5", .addresses = {A("100.64.0.5")}, .externalExit = ExternalExitConfig{"wireguard", "[Interface]\n"}}),
         R"({"id":"d5","addresses":["100.64.0.5"],"externalExit":{"type":"wireguard","config":"[Interface]\n"}})");
  GOLDEN((ExitLookupRequest{.addr = A("100.90.0.4"), .stack = "entry:o1", .resolve = true}),
         R"({"addr":"100.90.0.4","stack":"entry:o1","resolve":true})");
  GOLDEN((ExitLookupResponse{.name = "video.test", .addrs = {A("192.0.2.10")}}), R"({"name":"video.test","addrs":["192.0.2.10"]})");
  KeyBytes kb{};
  // Sets the last of the 32 bytes to 1. The other 31 bytes give 62 zero digits, followed by 01, so
  // the expected text also pins the byte order of the hex form.
  kb[31] = 1;
  GOLDEN((AdmitUpdate{.seq = 2, .keys = {NodeKey::FromBytes(kb)}}),
         R"({"seq":2,"keys":["nodekey:)" + std::string(62, '0') + R"(01"]})");
  GOLDEN((EntrySession{.token = "t", .user = UserRef{"u1", "a@x.test", "Ann"}, .groups = {"eng"}, .assertion = "sig",
                       .expires = T("2024-05-01T13:00:00Z")}),
         R"({"token":"t","user":{"id":"u1","email":"a@x.test","name":"Ann"},"groups":["eng"],"assertion":"sig",)"
         R"("expires":"2024-05-01T13:00:00Z"})");
  // Storage values are bytes and travel as base64: 00 ff 10 splits into the 6-bit groups 0, 15, 60
  // and 16, which give "AP8Q". The length 3 is passed because the literal starts with a zero byte
  // and would otherwise end there.
  GOLDEN((StorageRequest{.op = "store", .key = "certs/a", .value = std::string("\x00\xff\x10", 3), .recursive = true}),
         R"({"op":"store","key":"certs/a","value":"AP8Q","recursive":true})");
  // Two bytes do not fill a base64 group of three, so "hi" becomes "aGk=" with the padding kept.
  GOLDEN((StorageResponse{.value = "hi", .exists = true, .keys = {"a/b"}, .size = 2, .modified = T("2024-05-01T12:00:00Z"), .isTerminal = true}),
         R"({"value":"aGk=","exists":true,"keys":["a/b"],"size":2,"modified":"2024-05-01T12:00:00Z","isTerminal":true})");
  // This `value` is ordinary text and is written as it is, unlike the base64 member of the same
  // name in the storage records.
  GOLDEN((ACMERequest{.name = "_acme-challenge.x.test", .value = "v", .present = true}),
         R"({"name":"_acme-challenge.x.test","value":"v","present":true})");
  GOLDEN((AssertionResponse{.assertion = "a", .expires = T("2024-05-01T12:05:00Z")}),
         R"({"assertion":"a","expires":"2024-05-01T12:05:00Z"})");
}

TEST(JsonTest, ReaderIgnoresUnknownAndReadsMissingOrNullAsZero) {
  Node n;
  // The unknown member holds a nested object, so the reader has to pass over a whole value and not
  // just a word. Null is tried on a flag, a list and an optional record, and an empty text reads
  // as the zero key instead of failing for its missing prefix.
  ASSERT_TRUE(FromJSON(R"({"id":"d1","future":{"x":[1,2]},"online":null,"addresses":null,"user":null,"nodeKey":""})", n));
  EXPECT_EQ(n.id, "d1");
  EXPECT_FALSE(n.online);
  EXPECT_TRUE(n.addresses.empty());
  EXPECT_FALSE(n.user.has_value());
  EXPECT_TRUE(n.nodeKey.IsZero());
}

TEST(JsonTest, ReaderFailures) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A member of the wrong type is named by its own name alone, so a bad hostname inside hostinfo
  // reports "hostname". Keys and addresses report their parser's text instead, without the member
  // name. Numbers are not converted: neither "1" nor 1.5 passes for an integer.
  const Case cases[] = {
      {R"({"nodeKey":"mkey:)" + Z64 + R"("})", R"(key "mkey:)" + Z64 + R"(": missing prefix "nodekey:")"},
      {R"({"version":"1"})", R"(invalid value for "version": want an integer from -9223372036854775808 to 9223372036854775807)"},
      {R"({"version":1.5})", R"(invalid value for "version": want an integer from -9223372036854775808 to 9223372036854775807)"},
      {R"({"hostinfo":{"hostname":7}})", R"(invalid value for "hostname": want a string)"},
      {R"({"hostinfo":[]})", R"(invalid value for "hostinfo": want an object)"},
      {R"({"endpoints":"1.2.3.4:5"})", R"(invalid value for "endpoints": want a list)"},
      {R"({"endpoints":["1.2.3.4"]})", R"(invalid address and port "1.2.3.4")"},
      {R"({"homeRelay":true})", R"(invalid value for "homeRelay": want an integer from -9223372036854775808 to 9223372036854775807)"},
      {"[]", "invalid JSON: want an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // None of the cases mentions `stack`, so its value survives unless the reader clears or
    // overwrites the destination before it knows that decoding succeeded.
    MapRequest m{.stack = "kept"};
    auto st = FromJSON(c.json, m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(m.stack, "kept") << "a failed decoding must leave the destination unchanged";
  }
  PortRange pr;
  // Ports are checked against 16 bits. Without that check 70000 would wrap to 4464 and open a
  // different port without any error.
  auto st = FromJSON(R"({"first":70000,"last":1})", pr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(invalid value for "first": want an integer from 0 to 65535)");
  // The text stops after a comma. Just the start of the message is compared, since the detail
  // after it comes from the JSON parser.
  st = FromJSON(R"({"first":1,)", pr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("invalid JSON: ")) << st.error().message();
  // An IPv4 prefix has at most 32 bits, so /33 must fail. The wording of the error is left open.
  st = FromJSON(R"({"net":"10.0.0.0/33"})", pr);
  ASSERT_FALSE(st);
  StorageRequest sr;
  // Not base64. This failure does carry the member name, and the reason after it is not pinned.
  st = FromJSON(R"({"value":"!!"})", sr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(R"(invalid value for "value": )")) << st.error().message();
  DeviceInfo di;
  // Month 13 has the right shape but is no date. The time parser's own text comes through
  // unchanged.
  st = FromJSON(R"({"keyExpiry":"2024-13-01T00:00:00Z"})", di);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(invalid time "2024-13-01T00:00:00Z")");
}

TEST(JsonTest, TextsAreEscapedAndAlwaysValidJson) {
  // One text for each kind of trouble: a quote and a backslash, control characters with and
  // without a short escape, and a valid two-byte character followed by a byte that cannot occur in
  // UTF-8.
  OrgInfo o{.id = "q\"b\\s", .slug = "ctl\x01\n\t", .name = "caf\xc3\xa9 \xff"};
  const std::string text = ToJSON(o);
  EXPECT_EQ(text, "{\"id\":\"q\\\"b\\\\s\",\"slug\":\"ctl\\u0001\\n\\t\",\"name\":\"caf\xc3\xa9 \xef\xbf\xbd\"}");
  // The round-trip helper cannot be used here: the invalid byte is replaced with U+FFFD (ef bf bd)
  // on writing, so the name read back differs from the original, while the other two texts return
  // unchanged.
  OrgInfo back;
  ASSERT_TRUE(FromJSON(text, back));
  EXPECT_EQ(back.id, o.id);
  EXPECT_EQ(back.slug, o.slug);
  EXPECT_EQ(back.name, "caf\xc3\xa9 \xef\xbf\xbd");
}

// Texts are scanned eight bytes at a time: a byte to escape is found at
// every place of a word and of the tail, and plain bytes around it are
// copied as they are.
TEST(JsonTest, EscapesAreFoundAtEveryPlaceOfALongText) {
  struct Special {
    std::string in, out;
  };
  // Pairs of input and expected output. 1f is the last control character that is escaped and the
  // space next to it is copied. 7f and the two-byte character are copied too, so a test for high
  // or unusual bytes alone must not alter them.
  const Special specials[] = {{"\"", "\\\""},         {"\\", "\\\\"},     {"\x01", "\\u0001"},
                              {"\x1f", "\\u001f"},     {"\xff", "\xef\xbf\xbd"}, {"\xc3\xa9", "\xc3\xa9"},
                              {"\x7f", "\x7f"},          {" ", " "}};
  // With one byte inserted the text has 21 bytes: two words of eight and a tail of five, so the
  // loop puts the special byte into both.
  const std::string plain = "abcdefghijklmnopqrst";
  for (const auto& sp : specials) {
    // Runs up to and including the length, which places the special text at the very end; substr
    // at that position is valid and gives an empty rest. At 7, the two-byte character has its
    // first byte in one word and its second in the next.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + sp.in + plain.substr(at);
      SCOPED_TRACE(::testing::Message() << "special " << ::testing::PrintToString(sp.in) << " at " << at);
      std::string out;
      AppendJSONString(out, text);
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + sp.out + plain.substr(at) + "\"");
      // The caller of PutJSONString reserves this many bytes, so a bound below the real length
      // would mean writing past the buffer. 01 is the widest growth here, from one byte to six.
      EXPECT_GE(JSONStringBound(text), out.size());
    }
  }
  // With nothing to escape, the bound is exact: 20 letters and two quotes give 22.
  EXPECT_EQ(JSONStringBound(plain), plain.size() + 2);
}

TEST(JsonTest, TimeTextForms) {
  struct Case {
    std::string in;
    std::string out;  // empty: fails
  };
  // Trailing zeros of a fraction are dropped, and an offset is turned into UTC: 14:30 at +02:30 is
  // 12:00, and an hour added to 23:59:59 on the leap day lands on 1 March. Half a second before
  // 1970 checks that a negative time is split towards the earlier second. The rejected texts have
  // a 29 February outside a leap year, a space for the T, no zone, a point without digits, and
  // text after the zone.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.250Z", "2024-05-01T12:00:00.25Z"},
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T14:30:00+02:30", "2024-05-01T12:00:00Z"},
      {"2024-02-29T23:59:59-01:00", "2024-03-01T00:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-05-01 12:00:00Z", ""},
      {"2024-05-01T12:00:00", ""},
      {"2024-05-01T12:00:00.Z", ""},
      {"2024-05-01T12:00:00Zjunk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTime(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(FormatTime(*t), c.out);
  }
  EXPECT_TRUE(IsZeroTime(*ParseTime(kZeroTimeText)));
  // A well-formed date can still be refused: this one is reported as out of range, which is a
  // different message from that of a malformed time.
  auto far = ParseTime("9999-01-01T00:00:00Z");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), R"(time "9999-01-01T00:00:00Z" out of range)");
}

TEST(JsonTest, WireGuardDeviceVersion) {
  // `version` is filled in to show that it does not feed into the hash, which is taken with that
  // member empty.
  WireGuardDevice d{.id = "wg1", .orgId = "o1", .name = "phone", .kind = "phone", .listenerKey = "lk",
                    .clientKey = "ck", .addresses = {A("100.64.0.5")}, .version = "ignored"};
  // The first 8 bytes of the SHA-256 of the record written with an empty version.
  EXPECT_EQ(WireGuardDeviceVersion(d), "1f15e39452f5e8ac");
  WireGuardDevice changed = d;
  // Uses the same address as `addresses`, so the difference in the hash comes from the additional
  // member and not from a new value.
  changed.allowedSources = {A("100.64.0.5")};
  EXPECT_NE(WireGuardDeviceVersion(changed), WireGuardDeviceVersion(d));
  // Starts again from `d`, so that `enroll` is the sole difference.
  changed = d;
  changed.enroll = "tok";
  EXPECT_NE(WireGuardDeviceVersion(changed), WireGuardDeviceVersion(d));
}

// Letters are lowered and a single trailing dot is removed: "a.." keeps one dot, and the empty
// name stays empty.
TEST(NamesTest, NormalizeName) {
  EXPECT_EQ(NormalizeName("Wiki.ACME.Internal."), "wiki.acme.internal");
  EXPECT_EQ(NormalizeName("a.."), "a.");
  EXPECT_EQ(NormalizeName(""), "");
}

}  // namespace
}  // namespace kestramar::controlproto
