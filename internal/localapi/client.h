#pragma once
// The caller's side of the local API: one HTTP/1.1 request per connection
// to the node daemon's Unix-domain socket, blocking. For command-line
// tools and tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/localapi/error.h"
#include "internal/localapi/login.h"
#include "internal/localapi/messages.h"
#include "internal/localapi/prefs.h"
#include "platform/base/result.h"

namespace kestramar::localapi {

// A reply as it came.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// A connection upgraded by the dial route: its descriptor (close-on-exec,
// the caller closes it) and the bytes that arrived after the 101's head.
struct DialedConn {
  int fd = -1;
  std::string buffered;
};

// A reply of the application API: the body as it came, or an image.
struct APIReply {
  bool image = false;
  APIImage img;  // when image
  std::string body;
};

class Client {
 public:
  explicit Client(std::string socket_path) : path_(std::move(socket_path)) {}

  // One request; `target` is the path below "/localapi/v1/" with its query.
  // Fails only when the exchange itself fails ("cannot reach the node
  // daemon at PATH: ...").
  base::Result<Reply> Do(std::string_view method, std::string_view target, std::string_view body = {}) const;

  // The operations. A reply other than 2xx fails with the Error of its body
  // (AsError finds it), or, when the body is none, "HTTP STATUS: BODY".
  base::Result<Status> GetStatus() const;
  base::Result<LoginResponse> Login(const LoginRequest& req) const;
  base::Result<Status> WaitLogin() const;
  base::Status Up() const;
  base::Status Down() const;
  base::Status Logout() const;
  base::Result<PingResult> Ping(std::string_view target) const;
  base::Result<WhoIs> GetWhoIs(std::string_view addr) const;
  base::Result<Prefs> GetPrefs() const;
  base::Status SetPrefs(const Prefs& p) const;
  base::Result<ExitStatus> Internet() const;
  base::Result<ExitStatus> SetInternet(std::string_view exit) const;
  base::Result<APIReply> API(std::string_view path) const;
  base::Result<DNSQueryResult> DNSQuery(std::string_view name, std::string_view type) const;
  base::Result<DialedConn> Dial(std::string_view network, std::string_view host, std::uint16_t port) const;

  const std::string& path() const { return path_; }

 private:
  base::Result<int> Connect() const;
  std::string path_;
};

// "%XX" escapes for a query value.
std::string QueryEscape(std::string_view s);

}  // namespace kestramar::localapi
