#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "platform/base/encoding.h"

namespace kestramar::config {
namespace {

namespace fs = std::filesystem;

const std::string kKey = base::Base64Encode(std::string(32, 'k'));
const std::string kKey2 = base::Base64Encode(std::string(32, 'z'));
using Env = std::map<std::string, std::string>;

// Every field of a loaded Config, in one comparable line.
std::string Fields(const Config& c) {
  return "https=" + c.Listen.HTTPS + " http=" + c.Listen.HTTP + " dns=" + c.Listen.DNS + " data=" + c.DataDir +
         " url=" + c.PublicURL + " key=" + c.MasterKey + " gw=" + c.Gateway;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("km-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    Write("key.txt", "\n  " + kKey2 + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::string Expand(std::string s) const {
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir_.string());
    return s;
  }

  fs::path dir_;
};

struct Case {
  const char* name;
  std::optional<std::string> yaml;  // the file's text; none: no file
  Env env;
  std::string want;  // Fields() of the result, or "error: " and the failure text
};

TEST_F(LoadTest, Table) {
  const std::string url = "public_url: https://access.example.com\n";
  const std::string key = "master_key: " + kKey + "\n";
  const std::string base = url + key;
  const Env env_min = {{"KESTRAMAR_PUBLIC_URL", "https://access.example.com"}, {"KESTRAMAR_MASTER_KEY", kKey}};
  auto with = [&](Env extra) {
    Env e = env_min;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  const std::string defaults_tail = " dns= data=/var/lib/kestramar url=https://access.example.com key=" + kKey;

  const Case cases[] = {
      // Sources and defaults.
      {"file keys", "listen:\n  https: 127.0.0.1:8443\n  http: ':8080'\n  dns: ':53'\n"
                    "data_dir: /srv/km\npublic_url: https://access.example.com:8443\n" + key + "gateway: builtin\n",
       {}, "https=127.0.0.1:8443 http=:8080 dns=:53 data=/srv/km url=https://access.example.com:8443 key=" + kKey +
               " gw=builtin"},
      {"defaults, environment only", std::nullopt, env_min, "https=:443 http=:80" + defaults_tail + " gw="},
      {"every override beats the file",
       "listen: {https: ':1', http: ':2', dns: ':3'}\ndata_dir: /a\n" + base + "master_key_file: /nonexistent\n"
       "gateway: 'off'\n",
       {{"KESTRAMAR_LISTEN_HTTPS", ":10"}, {"KESTRAMAR_LISTEN_HTTP", ":20"}, {"KESTRAMAR_LISTEN_DNS", ":30"},
        {"KESTRAMAR_DATA_DIR", "/b"}, {"KESTRAMAR_PUBLIC_URL", "https://other.example.com"},
        {"KESTRAMAR_MASTER_KEY", ""}, {"KESTRAMAR_MASTER_KEY_FILE", "{dir}/key.txt"},
        {"KESTRAMAR_GATEWAY", "builtin"}},
       "https=:10 http=:20 dns=:30 data=/b url=https://other.example.com key=" + kKey2 + " gw=builtin"},
      {"set-but-empty variables give defaults and turn the gateway off",
       "listen: {https: ':1', http: ':2', dns: ':3'}\ndata_dir: /a\n" + base + "gateway: builtin\n",
       {{"KESTRAMAR_LISTEN_HTTPS", ""}, {"KESTRAMAR_LISTEN_HTTP", ""}, {"KESTRAMAR_LISTEN_DNS", ""},
        {"KESTRAMAR_DATA_DIR", ""}, {"KESTRAMAR_GATEWAY", ""}},
       "https=:443 http=:80" + defaults_tail + " gw="},
      {"dash turns plain http off, from the environment", "listen: {http: ':8080'}\n" + base,
       {{"KESTRAMAR_LISTEN_HTTP", "-"}}, "https=:443 http=" + defaults_tail + " gw="},
      {"dash turns plain http off, from the file", "listen:\n  http: '-'\n" + base, {},
       "https=:443 http=" + defaults_tail + " gw="},
      {"null values count as unset", "listen:\ndata_dir: ~\n" + base, {},
       "https=:443 http=:80" + defaults_tail + " gw="},

      // The public URL.
      {"public url missing", std::nullopt, {{"KESTRAMAR_MASTER_KEY", kKey}},
       "error: public_url is required (e.g. https://access.example.com)"},
      {"public url set empty beats the file", base, {{"KESTRAMAR_PUBLIC_URL", ""}},
       "error: public_url is required (e.g. https://access.example.com)"},
      {"root path dropped", std::nullopt, with({{"KESTRAMAR_PUBLIC_URL", "https://h.example.com/"}}),
       "https=:443 http=:80 dns= data=/var/lib/kestramar url=https://h.example.com key=" + kKey + " gw="},
      {"scheme case ignored, host kept as written", std::nullopt,
       with({{"KESTRAMAR_PUBLIC_URL", "HTTPS://H.example.com:8443"}}),
       "https=:443 http=:80 dns= data=/var/lib/kestramar url=https://H.example.com:8443 key=" + kKey + " gw="},
      {"longer path", std::nullopt, with({{"KESTRAMAR_PUBLIC_URL", "https://h.example.com/app"}}),
       "error: public_url must be an https URL without path"},
      {"http scheme", std::nullopt, with({{"KESTRAMAR_PUBLIC_URL", "http://h.example.com"}}),
       "error: public_url must be an https URL without path"},
      {"not absolute", std::nullopt, with({{"KESTRAMAR_PUBLIC_URL", "h.example.com"}}),
       "error: public_url must be an https URL without path"},
      {"no host", std::nullopt, with({{"KESTRAMAR_PUBLIC_URL", "https:///x"}}),
       "error: public_url must be an https URL without path"},
      {"bad port", std::nullopt, with({{"KESTRAMAR_PUBLIC_URL", "https://h.example.com:x"}}),
       "error: public_url must be an https URL without path"},
      {"ipv6 host", std::nullopt, with({{"KESTRAMAR_PUBLIC_URL", "https://[2001:db8::1]:8443/"}}),
       "https=:443 http=:80 dns= data=/var/lib/kestramar url=https://[2001:db8::1]:8443 key=" + kKey + " gw="},

      // DNS listener needs a DNS name.
      {"ip host without dns listener", std::nullopt, with({{"KESTRAMAR_PUBLIC_URL", "https://192.0.2.10:8443"}}),
       "https=:443 http=:80 dns= data=/var/lib/kestramar url=https://192.0.2.10:8443 key=" + kKey + " gw="},
      {"ipv4 host with dns listener", std::nullopt,
       with({{"KESTRAMAR_PUBLIC_URL", "https://192.0.2.10:8443"}, {"KESTRAMAR_LISTEN_DNS", ":53"}}),
       "error: listen.dns needs a public_url with a DNS name (the challenge zone is acme.<host>)"},
      {"ipv6 host with dns listener", std::nullopt,
       with({{"KESTRAMAR_PUBLIC_URL", "https://[2001:db8::1]"}, {"KESTRAMAR_LISTEN_DNS", ":53"}}),
       "error: listen.dns needs a public_url with a DNS name (the challenge zone is acme.<host>)"},
      {"dns name with dns listener", std::nullopt, with({{"KESTRAMAR_LISTEN_DNS", "127.0.0.1:53"}}),
       "https=:443 http=:80 dns=127.0.0.1:53 data=/var/lib/kestramar url=https://access.example.com key=" + kKey +
           " gw="},

      // The master key.
      {"key file, trimmed", url + "master_key_file: {dir}/key.txt\n", {},
       "https=:443 http=:80 dns= data=/var/lib/kestramar url=https://access.example.com key=" + kKey2 + " gw="},
      {"inline key wins, file never opened", base + "master_key_file: {dir}/missing\n", {},
       "https=:443 http=:80" + defaults_tail + " gw="},
      {"key file missing", url + "master_key_file: {dir}/missing\n", {},
       "error: master_key_file: open {dir}/missing: No such file or directory"},
      {"no key", url, {}, "error: master_key or master_key_file is required (generate one with `kestramar-server genkey`)"},
      {"key not base64", url + "master_key: '%%%'\n", {}, "error: master key is not valid base64"},
      {"key too short", url + "master_key: " + base::Base64Encode("short") + "\n", {},
       "error: master key must be 32 bytes, got 5"},

      // The gateway switch.
      {"gateway off", base + "gateway: 'off'\n", {}, "https=:443 http=:80" + defaults_tail + " gw="},
      {"gateway letter case", base + "gateway: Builtin\n", {}, "error: gateway must be \"builtin\" or \"off\""},
      {"gateway other value", std::nullopt, with({{"KESTRAMAR_GATEWAY", "on"}}),
       "error: gateway must be \"builtin\" or \"off\""},

      // The file itself.
      {"unknown key", base + "listen_https: ':1'\n", {}, "error: {dir}/c.yaml: line 3: unknown key \"listen_https\""},
      {"unknown nested key", base + "listen:\n  quic: ':1'\n", {},
       "error: {dir}/c.yaml: line 4: unknown key \"listen.quic\""},
      {"duplicate key", base + "public_url: https://b.example.com\n", {},
       "error: {dir}/c.yaml: line 3: key \"public_url\" is given twice"},
      {"wrong type", base + "data_dir: [a, b]\n", {}, "error: {dir}/c.yaml: line 3: data_dir must be a text value, not a sequence"},
      {"listen not a mapping", base + "listen: ':443'\n", {}, "error: {dir}/c.yaml: line 3: listen must be a mapping"},
      {"not a mapping", "- a\n- b\n", {}, "error: {dir}/c.yaml: line 1: the configuration must be a mapping"},
      {"syntax error", "listen: {https: ':1'\n", env_min,
       "error: {dir}/c.yaml: line 2, column 1: end of map flow not found"},
      {"empty file", "", env_min, "error: {dir}/c.yaml: EOF"},
      {"only comments", "# nothing here\n\n", env_min, "error: {dir}/c.yaml: EOF"},
  };
  for (const auto& c : cases) {
    std::string path;
    if (c.yaml) path = Write("c.yaml", Expand(*c.yaml));
    Env env;
    for (const auto& [k, v] : c.env) env[k] = Expand(v);
    auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto got = Load(path, lookup);
    EXPECT_EQ(got ? Fields(*got) : "error: " + got.error().message(), Expand(c.want)) << c.name;
  }
}

// Only the given field differs from a valid environment; the result is ""
// when Load succeeds, else the failure text.
std::string LoadWith(const std::string& name, const std::string& value) {
  Env env = {{"KESTRAMAR_PUBLIC_URL", "https://access.example.com"},
             {"KESTRAMAR_MASTER_KEY", base::Base64Encode(std::string(32, 'k'))}};
  env[name] = value;
  auto got = Load("", [&env](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  return got ? "" : got.error().message();
}

TEST(Validate, PublicURLHostPortAndExtrasAreRefused) {
  const std::string malformed = "public_url must be an https URL without path";
  for (const char* url : {
           "https://localhost:99999", "https://localhost:0", "https://localhost:", "https://%00.example",
           "https://a%2eexample", "https://-bad-.example", "https://bad-.example", "https://a..example",
           "https://access.example.com.", "https://256.1.1.1", "https://1.2.3", "https://under_score.example",
           "https://u:p@access.example.com", "https://@access.example.com", "https://access.example.com?x=1",
           "https://access.example.com/?", "https://access.example.com#top", "https://[v1.x]",
           "https://a.example:443:443"}) {
    EXPECT_EQ(LoadWith("KESTRAMAR_PUBLIC_URL", url), malformed) << url;
  }
  const std::string label63(63, 'a');
  const std::vector<std::string> accepted = {"https://localhost:1",           "https://localhost:65535",
                                             "https://x",                     "https://1a.example",
                                             "https://xn--bcher-kva.example", "https://" + label63 + ".example",
                                             "https://192.0.2.1:443"};
  for (const std::string& url : accepted) {
    EXPECT_EQ(LoadWith("KESTRAMAR_PUBLIC_URL", url), "") << url;
  }
  EXPECT_EQ(LoadWith("KESTRAMAR_PUBLIC_URL", "https://" + label63 + "a.example"), malformed);
}

TEST(Validate, ListenAddresses) {
  const struct {
    const char* variable;
    const char* address;
    const char* want;  // the failure text, or "" for accepted
  } cases[] = {
      {"KESTRAMAR_LISTEN_HTTPS", ":8443", ""},
      {"KESTRAMAR_LISTEN_HTTPS", "127.0.0.1:0", ""},
      {"KESTRAMAR_LISTEN_HTTPS", "[::1]:65535", ""},
      {"KESTRAMAR_LISTEN_HTTPS", "[fe80::1%eth0]:443", ""},
      {"KESTRAMAR_LISTEN_HTTPS", "localhost:443", ""},
      {"KESTRAMAR_LISTEN_HTTP", "-", ""},
      {"KESTRAMAR_LISTEN_DNS", "127.0.0.1:53", ""},
      {"KESTRAMAR_LISTEN_HTTPS", "garbage",
       "listen.https: invalid address \"garbage\": want host:port, [IPv6]:port or :port"},
      {"KESTRAMAR_LISTEN_HTTPS", ":99999",
       "listen.https: invalid address \":99999\": the port must be a number from 0 to 65535"},
      {"KESTRAMAR_LISTEN_HTTP", "127.0.0.1:-1",
       "listen.http: invalid address \"127.0.0.1:-1\": the port must be a number from 0 to 65535"},
      {"KESTRAMAR_LISTEN_HTTP", "127.0.0.1:",
       "listen.http: invalid address \"127.0.0.1:\": the port must be a number from 0 to 65535"},
      {"KESTRAMAR_LISTEN_HTTPS", "127.0.0.1:+80",
       "listen.https: invalid address \"127.0.0.1:+80\": the port must be a number from 0 to 65535"},
      {"KESTRAMAR_LISTEN_HTTPS", "256.1.1.1:443",
       "listen.https: invalid address \"256.1.1.1:443\": the host must be an IP address or a DNS name"},
      {"KESTRAMAR_LISTEN_HTTPS", "-bad-:443",
       "listen.https: invalid address \"-bad-:443\": the host must be an IP address or a DNS name"},
      {"KESTRAMAR_LISTEN_HTTPS", "::1:443",
       "listen.https: invalid address \"::1:443\": an IPv6 address must be written in brackets"},
      {"KESTRAMAR_LISTEN_HTTPS", "[::1:443",
       "listen.https: invalid address \"[::1:443\": an IPv6 address must be written in brackets"},
      {"KESTRAMAR_LISTEN_HTTPS", "[127.0.0.1]:443",
       "listen.https: invalid address \"[127.0.0.1]:443\": the host in brackets must be an IPv6 address"},
      {"KESTRAMAR_LISTEN_DNS", "dns.example:5x3",
       "listen.dns: invalid address \"dns.example:5x3\": the port must be a number from 0 to 65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadWith(c.variable, c.address), c.want) << c.variable << "=" << c.address;
}

TEST_F(LoadTest, UnreadableFileGivesTheSystemMessage) {
  auto got = Load((dir_ / "absent.yaml").string(), [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), Expand("open {dir}/absent.yaml: No such file or directory"));
}

TEST(MasterKeyBytes, DecodesTheKeyText) {
  Config c;
  c.MasterKey = base::Base64Encode(std::string(32, 'k'), base::Base64::kUrlRaw);
  EXPECT_EQ(c.MasterKeyBytes(), std::string(32, 'k'));
  c.MasterKey = "nope";
  EXPECT_EQ(c.MasterKeyBytes(), "");
}

}  // namespace
}  // namespace kestramar::config
