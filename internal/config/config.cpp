#include "internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/secrets/box.h"
#include "platform/base/encoding.h"
#include "platform/base/read_file.h"

namespace kestramar::config {
namespace {

using base::Fail;
using base::Failure;
using base::Result;
using base::Status;

constexpr std::string_view kPublicURLExample = "https://access.example.com";

std::string Line(const YAML::Node& node) { return fmt::format("line {}", node.Mark().line + 1); }

// A text field: any scalar as written; null leaves the field empty.
Status DecodeText(const YAML::Node& value, std::string_view key, std::string& out) {
  if (value.IsNull()) return base::Ok();
  if (!value.IsScalar())
    return Fail(fmt::format("{}: {} must be a text value, not a {}", Line(value), key,
                            value.IsMap() ? "mapping" : "sequence"));
  out = value.Scalar();
  return base::Ok();
}

struct Field {
  std::string_view key;
  std::function<Status(const YAML::Node&, std::string_view)> decode;
};

// Decodes one mapping, refusing keys outside `fields` and keys given twice.
Status DecodeMapping(const YAML::Node& map, std::string_view prefix, const std::vector<Field>& fields) {
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const YAML::Node key = it->first;
    if (!key.IsScalar()) return Fail(fmt::format("{}: keys must be texts", Line(key)));
    const std::string name = prefix.empty() ? key.Scalar() : fmt::format("{}.{}", prefix, key.Scalar());
    if (!seen.insert(key.Scalar()).second)
      return Fail(fmt::format("{}: key {} is given twice", Line(key), base::Quote(name)));
    const Field* field = nullptr;
    for (const auto& f : fields)
      if (f.key == key.Scalar()) field = &f;
    if (field == nullptr) return Fail(fmt::format("{}: unknown key {}", Line(key), base::Quote(name)));
    KM_TRY(field->decode(it->second, name));
  }
  return base::Ok();
}

Status DecodeDocument(const YAML::Node& doc, Config& cfg) {
  if (doc.IsNull()) return base::Ok();
  if (!doc.IsMap()) return Fail(fmt::format("{}: the configuration must be a mapping", Line(doc)));
  auto text = [](std::string& out) {
    return [&out](const YAML::Node& v, std::string_view key) { return DecodeText(v, key, out); };
  };
  const std::vector<Field> listen_fields = {
      {"https", text(cfg.Listen.HTTPS)}, {"http", text(cfg.Listen.HTTP)}, {"dns", text(cfg.Listen.DNS)}};
  const std::vector<Field> fields = {
      {"listen",
       [&](const YAML::Node& v, std::string_view key) -> Status {
         if (v.IsNull()) return base::Ok();
         if (!v.IsMap()) return Fail(fmt::format("{}: {} must be a mapping", Line(v), key));
         return DecodeMapping(v, key, listen_fields);
       }},
      {"data_dir", text(cfg.DataDir)},
      {"public_url", text(cfg.PublicURL)},
      {"master_key", text(cfg.MasterKey)},
      {"master_key_file", text(cfg.MasterKeyFile)},
      {"gateway", text(cfg.Gateway)},
  };
  return DecodeMapping(doc, "", fields);
}

Status DecodeFile(const std::string& path, Config& cfg) {
  KM_ASSIGN_OR_RETURN(const std::string data, base::ReadWholeFile(path));
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(data);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("{}: line {}, column {}: {}", path, e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  // Only the first document is the configuration; a file without any
  // (empty, or only comments) is refused like a truncated one.
  if (docs.empty()) return Fail(path + ": EOF");
  Status decoded;
  try {
    decoded = DecodeDocument(docs.front(), cfg);
  } catch (const YAML::Exception& e) {
    decoded = Fail(e.msg);
  }
  if (!decoded) return Fail(path + ": " + decoded.error().message());
  return base::Ok();
}

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A host name as DNS writes it: dot-separated labels of 1 to 63 letters,
// digits and hyphens, none starting or ending with a hyphen, 253
// characters at most. A last label of digits only is refused: no top-level
// domain is numeric, so such a name is a mistyped IPv4 address
// ("256.1.1.1").
bool IsDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = name;;) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!IsAsciiAlnum(c) && c != '-') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIPv4(std::string_view s) { return boost::urls::parse_ipv4_address(s).has_value(); }
bool IsIPv6(std::string_view s) { return boost::urls::parse_ipv6_address(s).has_value(); }

// A port number of at most five decimal digits, from `min` to 65535.
bool IsPort(std::string_view text, unsigned min) {
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= min && port <= 65535;
}

// A listen address as the listeners take it: "host:port", "[v6]:port" or
// ":port" (every address). The host is an IP address or a DNS name, an
// IPv6 address may name its zone ("[fe80::1%eth0]"); port 0 lets the
// kernel choose.
Status CheckListenAddress(std::string_view key, std::string_view address) {
  auto refuse = [&](std::string_view why) {
    return Fail(fmt::format("{}: invalid address {}: {}", key, base::Quote(address), why));
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return refuse("want host:port, [IPv6]:port or :port");
  std::string_view host = address.substr(0, colon);
  if (!IsPort(address.substr(colon + 1), 0)) return refuse("the port must be a number from 0 to 65535");
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return refuse("an IPv6 address must be written in brackets");
    host = host.substr(1, host.size() - 2);
    const size_t zone = host.find('%');
    const std::string_view zone_name = zone == std::string_view::npos ? "" : host.substr(zone + 1);
    const bool zone_ok = zone == std::string_view::npos ||
                         (!zone_name.empty() && std::all_of(zone_name.begin(), zone_name.end(), [](char c) {
                           return IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-';
                         }));
    if (!IsIPv6(host.substr(0, zone)) || !zone_ok) return refuse("the host in brackets must be an IPv6 address");
    return base::Ok();
  }
  if (host.find(':') != std::string_view::npos) return refuse("an IPv6 address must be written in brackets");
  if (!host.empty() && !IsIPv4(host) && !IsDNSName(host))
    return refuse("the host must be an IP address or a DNS name");
  return base::Ok();
}

// Normalises an https URL without path, user information, query or
// fragment to "https://" + host[:port]. Fails with the one message for
// every malformed public URL.
Status NormalisePublicURL(std::string& url, bool dns_listener) {
  const Failure malformed("public_url must be an https URL without path");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || base::ToLower(parsed->scheme()) != "https" || parsed->encoded_host().empty() ||
      (!parsed->encoded_path().empty() && parsed->encoded_path() != "/") || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment())
    return Fail(malformed);
  if (parsed->has_port() && !IsPort(parsed->port(), 1)) return Fail(malformed);
  bool ip_host = false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      ip_host = true;
      break;
    case boost::urls::host_type::name:
      // The host as written, so a percent escape ("%00") is refused too.
      if (!IsDNSName(parsed->encoded_host())) return Fail(malformed);
      break;
    default:
      return Fail(malformed);
  }
  if (dns_listener && ip_host)
    return Fail("listen.dns needs a public_url with a DNS name (the challenge zone is acme.<host>)");
  url = "https://" + std::string(parsed->encoded_host_and_port());
  return base::Ok();
}

}  // namespace

std::string Config::MasterKeyBytes() const {
  auto key = secrets::ParseMasterKey(MasterKey);
  return key ? *key : std::string();
}

Status Config::validate() {
  if (PublicURL.empty()) return Fail(fmt::format("public_url is required (e.g. {})", kPublicURLExample));
  KM_TRY(NormalisePublicURL(PublicURL, !Listen.DNS.empty()));
  // Every listener address is checked here, before anything is written.
  KM_TRY(CheckListenAddress("listen.https", Listen.HTTPS));
  if (!Listen.HTTP.empty()) KM_TRY(CheckListenAddress("listen.http", Listen.HTTP));
  if (!Listen.DNS.empty()) KM_TRY(CheckListenAddress("listen.dns", Listen.DNS));
  if (MasterKey.empty() && !MasterKeyFile.empty()) {
    auto text = base::ReadWholeFile(MasterKeyFile);
    if (!text) return Fail(text.error().Wrap("master_key_file"));
    MasterKey = std::string(base::TrimSpace(*text));
  }
  if (MasterKey.empty())
    return Fail("master_key or master_key_file is required (generate one with `kestramar-server genkey`)");
  KM_TRY(secrets::ParseMasterKey(MasterKey));
  if (Gateway == "off") Gateway.clear();
  if (!Gateway.empty() && Gateway != "builtin") return Fail(R"(gateway must be "builtin" or "off")");
  return base::Ok();
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<Config> Load(std::string_view path) { return Load(path, ProcessEnv()); }

Result<Config> Load(std::string_view path, const EnvLookup& env) {
  Config cfg;
  if (!path.empty()) KM_TRY(DecodeFile(std::string(path), cfg));

  const std::pair<const char*, std::string*> overrides[] = {
      {"KESTRAMAR_LISTEN_HTTPS", &cfg.Listen.HTTPS},     {"KESTRAMAR_LISTEN_HTTP", &cfg.Listen.HTTP},
      {"KESTRAMAR_LISTEN_DNS", &cfg.Listen.DNS},         {"KESTRAMAR_DATA_DIR", &cfg.DataDir},
      {"KESTRAMAR_PUBLIC_URL", &cfg.PublicURL},          {"KESTRAMAR_MASTER_KEY", &cfg.MasterKey},
      {"KESTRAMAR_MASTER_KEY_FILE", &cfg.MasterKeyFile}, {"KESTRAMAR_GATEWAY", &cfg.Gateway},
  };
  for (const auto& [name, field] : overrides)
    if (auto v = env(name)) *field = std::move(*v);

  // Defaults come after the overrides: a variable set to the empty text
  // gives the default, not "off".
  if (cfg.Listen.HTTPS.empty()) cfg.Listen.HTTPS = ":443";
  if (cfg.Listen.HTTP.empty()) cfg.Listen.HTTP = ":80";
  if (cfg.Listen.HTTP == "-") cfg.Listen.HTTP.clear();
  if (cfg.DataDir.empty()) cfg.DataDir = "/var/lib/kestramar";

  KM_TRY(cfg.validate());
  return cfg;
}

}  // namespace kestramar::config
