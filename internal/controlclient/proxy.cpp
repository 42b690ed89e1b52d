#include "internal/controlclient/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>

#include "platform/base/encoding.h"
#include "platform/http/byte_stream.h"

namespace kestramar::controlclient {

namespace asio = boost::asio;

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

http::Task<base::Result<http::ByteStreamPtr>> ProxyConnect(http::ByteStreamPtr s, ProxyURL proxy, std::string target) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.has_user) {
    req += "Proxy-Authorization: Basic " + base::Base64Encode(proxy.user + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return base::Fail("proxy " + proxy.hostport + ": CONNECT: " + wec.message());
  // The reply head, read byte by byte so that nothing of the tunnel that
  // follows it is taken.
  constexpr std::size_t kMaxHead = 8 * 1024;
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kMaxHead) co_return base::Fail("proxy " + proxy.hostport + ": CONNECT: reply head too long");
    char c = 0;
    auto [rec, n] = co_await s->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return base::Fail("proxy " + proxy.hostport + ": CONNECT: " + rec.message());
    head.push_back(c);
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.x 200 ..."
  auto sp = line.find(' ');
  if (sp == std::string::npos || line.compare(sp + 1, 3, "200") != 0) {
    co_return base::Fail("proxy " + proxy.hostport + ": CONNECT: " + line);
  }
  co_return std::move(s);
}

}  // namespace kestramar::controlclient
