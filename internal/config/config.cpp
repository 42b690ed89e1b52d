#include "internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/secrets/box.h"
#include "platform/base/encoding.h"

namespace kestramar::config {
namespace {

using base::Fail;
using base::Failure;
using base::Result;
using base::Status;

constexpr std::string_view kPublicURLExample = "https://access.example.com";

// The whole file, or the system's message for it ("open PATH: reason").
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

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
  KM_ASSIGN_OR_RETURN(const std::string data, ReadWholeFile(path));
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

}  // namespace

std::string Config::MasterKeyBytes() const {
  auto key = secrets::ParseMasterKey(MasterKey);
  return key ? *key : std::string();
}

Status Config::validate() {
  if (PublicURL.empty()) return Fail(fmt::format("public_url is required (e.g. {})", kPublicURLExample));
  {
    auto parsed = boost::urls::parse_uri(PublicURL);
    if (!parsed || base::ToLower(parsed->scheme()) != "https" || parsed->encoded_host().empty() ||
        (!parsed->encoded_path().empty() && parsed->encoded_path() != "/"))
      return Fail("public_url must be an https URL without path");
    const auto host_type = parsed->host_type();
    const bool ip_host = host_type == boost::urls::host_type::ipv4 ||
                         host_type == boost::urls::host_type::ipv6 ||
                         host_type == boost::urls::host_type::ipvfuture;
    const std::string host_and_port(parsed->encoded_host_and_port());
    if (!Listen.DNS.empty() && ip_host)
      return Fail("listen.dns needs a public_url with a DNS name (the challenge zone is acme.<host>)");
    PublicURL = "https://" + host_and_port;
  }
  if (MasterKey.empty() && !MasterKeyFile.empty()) {
    auto text = ReadWholeFile(MasterKeyFile);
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
