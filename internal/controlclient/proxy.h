#pragma once
// Outbound connections through an HTTP proxy taken from the environment:
// which proxy (if any) carries a connection, and the CONNECT exchange that
// turns a connection to the proxy into one to the target.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::controlclient {

// The proxy settings: https_proxy, http_proxy and no_proxy, the lower-case
// name first, then the upper-case one.
struct ProxyEnv {
  std::string https;
  std::string http;
  std::string no;
};
ProxyEnv EnvProxy();

struct ProxyURL {
  std::string hostport;  // what is dialled
  std::string user;      // credentials of the URL's user information
  std::string password;
  bool has_user = false;
};

// The proxy of a connection to `host` (a name or an IP literal) for a
// secure scheme or not; none when the setting is empty or no_proxy skips
// the host. A proxy URL of another scheme than "http" fails with
// "proxy %q: unsupported scheme".
base::Result<std::optional<ProxyURL>> ProxyFor(const ProxyEnv& env, bool secure, const std::string& host);

// Whether a no_proxy list (entries separated by commas or blanks: "*",
// names, ".suffix" or a bare suffix that also matches its sub-domains, IP
// literals; an entry's port is ignored) skips the proxy for `host`.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

// The longest CONNECT reply head taken from a proxy.
inline constexpr std::size_t kMaxConnectReplyHead = 8 * 1024;

// Whether a CONNECT reply head (its status line up to the blank line) opens
// the tunnel: "HTTP/1.<digit> 200", then a blank and a reason or nothing.
// Otherwise fails with the status line, quoted (it comes from the proxy).
base::Status CheckConnectReply(std::string_view head);

// Asks the proxy on `s` for a tunnel to `target` ("host:port"), with Basic
// credentials when the proxy URL has user information.
http::Task<base::Result<http::ByteStreamPtr>> ProxyConnect(http::ByteStreamPtr s, ProxyURL proxy, std::string target);

}  // namespace kestramar::controlclient
