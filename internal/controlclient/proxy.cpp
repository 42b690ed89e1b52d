#include "internal/controlclient/proxy.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>

#include "platform/base/encoding.h"

namespace kestramar::controlclient {

namespace {

std::string Env(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An entry without its port: "host:port", "[v6]:port" or "[v6]".
std::string_view WithoutPort(std::string_view e) {
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    return close == std::string_view::npos ? e : e.substr(1, close - 1);
  }
  // One colon: a port; several: a bare IPv6 literal.
  auto colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) return e.substr(0, colon);
  return e;
}

}  // namespace

ProxyEnv EnvProxy() {
  return ProxyEnv{Env("https_proxy", "HTTPS_PROXY"), Env("http_proxy", "HTTP_PROXY"), Env("no_proxy", "NO_PROXY")};
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in) {
  const std::string host = Lower(host_in);
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    std::size_t j = no_proxy.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = no_proxy.size();
    std::string entry = Lower(WithoutPort(no_proxy.substr(i, j - i)));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<ProxyURL>> ProxyFor(const ProxyEnv& env, bool secure, const std::string& host) {
  const std::string& setting = secure ? env.https : env.http;
  if (setting.empty() || NoProxyMatches(env.no, host)) return std::optional<ProxyURL>();
  // A bare "host:port" is an HTTP proxy.
  std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
  auto u = boost::urls::parse_uri(text);
  if (!u || Lower(u->scheme()) != "http") return base::Fail("proxy " + base::Quote(setting) + ": unsupported scheme");
  ProxyURL p;
  std::string h = std::string(u->encoded_host());
  if (u->host_type() == boost::urls::host_type::ipv6) h = "[" + std::string(u->host_address()) + "]";
  if (h.empty()) return base::Fail("proxy " + base::Quote(setting) + ": missing host");
  p.hostport = h + ":" + (u->has_port() ? std::string(u->port()) : std::string("80"));
  if (u->has_userinfo()) {
    p.has_user = true;
    p.user = u->user();
    p.password = u->password();
  }
  return std::optional<ProxyURL>(std::move(p));
}

base::Status CheckConnectReply(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  constexpr std::string_view kVersion = "HTTP/1.";
  const bool opened = line.size() >= 12 && line.starts_with(kVersion) &&
                      std::isdigit(static_cast<unsigned char>(line[7])) && line.substr(8, 4) == " 200" &&
                      (line.size() == 12 || line[12] == ' ');
  if (!opened) return base::Fail(base::Quote(line));
  return base::Ok();
}

}  // namespace kestramar::controlclient
