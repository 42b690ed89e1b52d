/*
 * Talks HTTP/1.1 to the kestramard daemon over a Unix socket, writing requests and parsing replies
 * by hand. Each call opens its own connection: Connect gives a descriptor, Request builds the
 * text, SendAll writes it, and ReadMore collects bytes until the blank line lets ParseHead read
 * the status and the body framing. Do then gathers the body and closes the socket, and Decoded or
 * NoContent turns the reply into a typed value or a failure. Dial starts the same way, but on
 * status 101 it hands the open socket to its caller.
 */
#include "internal/localapi/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace kestramar::localapi {

namespace {

constexpr std::size_t kMaxHead = 64 << 10;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process. A send may accept only part of the data, so the rest goes round
    // again.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what one read gives; 0 at the end, -1 on failure.
ssize_t ReadMore(int fd, std::string& into) {
  char buf[16 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    return n;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Head {
  int status = 0;
  std::string contentType;
  // Empty when the reply has no Content-Length, which differs from a length of 0: that one means a
  // complete, empty body.
  std::optional<std::size_t> length;
  bool chunked = false;
};

base::Result<Head> ParseHead(std::string_view head) {
  Head h;
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  // In "HTTP/1.1 200" the code occupies positions 9 to 11, so a shorter line cannot hold one and
  // the substr below stays in range.
  if (!line.starts_with("HTTP/1.") || line.size() < 12) return base::Fail("malformed reply");
  const std::string_view code = line.substr(9, 3);
  if (std::from_chars(code.data(), code.data() + 3, h.status).ec != std::errc()) return base::Fail("malformed reply");
  std::size_t at = eol == std::string_view::npos ? head.size() : eol + 2;
  while (at < head.size()) {
    auto next = head.find("\r\n", at);
    // The caller cuts the head before its final blank line, so the last field has no line end of
    // its own and runs to the end of the view.
    if (next == std::string_view::npos) next = head.size();
    const std::string_view field = head.substr(at, next - at);
    at = next + 2;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(Trim(field.substr(0, colon)));
    const std::string_view value = Trim(field.substr(colon + 1));
    if (name == "content-type") h.contentType = std::string(value);
    if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) h.chunked = true;
    if (name == "content-length") {
      std::size_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc())
        return base::Fail("malformed reply");
      h.length = n;
    }
  }
  return h;
}

// Decodes a chunked body that has fully arrived in `raw`; nothing while it
// is incomplete.
std::optional<std::string> Dechunk(std::string_view raw, bool& bad) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto eol = raw.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t n = 0;
    const std::string_view size = raw.substr(at, eol - at);
    // Sizes are hexadecimal, and from_chars stops at the first other character, so an extension
    // after the size, as in "1a;x=y", is ignored and gives 26.
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    if (ec != std::errc()) {
      bad = true;
      return std::nullopt;
    }
    at = eol + 2;
    // A zero size ends the body, and whatever follows it is not looked at. For
    // "4\r\nabcd\r\n0\r\n" the data starts at 3, the next size line at 9, and the result is
    // "abcd".
    if (n == 0) return out;
    if (raw.size() < at + n + 2) return std::nullopt;
    out.append(raw.substr(at, n));
    at += n + 2;
  }
}

// The failure of a reply other than 2xx.
base::Failure ReplyFailure(const Reply& r) {
  Error e;
  // A JSON error with a Code keeps its identity through ToFailure. Anything else becomes text,
  // such as "HTTP 404: not found" for a plain body of "not found" and a newline.
  if (FromJSON(r.body, e) && !e.Code.empty()) return ToFailure(std::move(e));
  std::string body(Trim(r.body));
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return base::Failure(fmt::format("HTTP {}: {}", r.status, body));
}

// Reports a transport failure first, then a non-2xx reply, and only then tries to parse, so an
// error body is never read as a T.
template <class T>
base::Result<T> Decoded(const base::Result<Reply>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->status / 100 != 2) return std::unexpected(ReplyFailure(*r));
  T v;
  if (base::Status read = FromJSON(r->body, v); !read) return base::Wrap(read, "reading the reply");
  return v;
}

base::Status NoContent(const base::Result<Reply>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->status / 100 != 2) return std::unexpected(ReplyFailure(*r));
  return base::Ok();
}

// `target` goes into the request line as it is, so callers must escape its variable parts. `extra`
// must consist of whole header lines, each with its own line end, or it would run into the next
// header.
std::string Request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extra = {}) {
  std::string req = fmt::format("{} /localapi/v1/{} HTTP/1.1\r\nHost: local\r\n", method, target);
  req += extra;
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  // A POST without a body still states Content-Length: 0, which tells the server not to expect
  // one.
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  return req;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  // The unsigned type keeps bytes above 0x7F valid for std::isalnum and prints them as two hex
  // digits. "a/b c" becomes "a%2Fb%20c".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// On success the caller owns the descriptor and must close it; on failure nothing is left open.
base::Result<int> Client::Connect() const {
  auto fail = [&](int err) {
    return base::Fail(fmt::format("cannot reach kestramard at {}: {}", path_, std::strerror(err)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path would leave no room for the terminating zero, which comes from the
  // zeroed `addr`.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the reason for the failed connect is saved first.
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  return fd;
}

base::Result<Reply> Client::Do(std::string_view method, std::string_view target, std::string_view body) const {
  KM_ASSIGN_OR_RETURN(int fd, Connect());
  // Every early return after Connect goes through this, so that the descriptor is closed exactly
  // once. The strerror text is taken before the call, ahead of the close.
  auto fail = [&](std::string_view what) {
    ::close(fd);
    return base::Fail(fmt::format("kestramard at {}: {}", path_, what));
  };
  if (!SendAll(fd, Request(method, target, body, "Connection: close\r\n"))) return fail(std::strerror(errno));
  std::string raw;
  std::size_t head_end = std::string::npos;
  while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
    // Bounds the memory spent on a peer that never sends the blank line. The check precedes each
    // read, so `raw` can pass the limit by up to one 16 KiB read.
    if (raw.size() > kMaxHead) return fail("reply head too long");
    const ssize_t n = ReadMore(fd, raw);
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return fail("connection closed before a reply");
  }
  auto head = ParseHead(std::string_view(raw).substr(0, head_end));
  if (!head) return fail(head.error().message());
  Reply r;
  r.status = head->status;
  r.contentType = head->contentType;
  // The read that completed the head may already have brought part of the body, or all of it.
  std::string rest = raw.substr(head_end + 4);
  // These replies carry no body even if their headers give a length, as a reply to HEAD may, so
  // waiting for one would end in an error.
  const bool none = method == "HEAD" || r.status == 204 || r.status == 304 || r.status / 100 == 1;
  if (!none) {
    for (;;) {
      bool bad = false;
      if (head->length && rest.size() >= *head->length) {
        rest.resize(*head->length);
        break;
      }
      if (head->chunked) {
        if (auto body_text = Dechunk(rest, bad)) {
          rest = std::move(*body_text);
          break;
        }
        if (bad) return fail("malformed chunked reply");
      }
      const ssize_t n = ReadMore(fd, rest);
      if (n < 0) return fail(std::strerror(errno));
      if (n == 0) {
        // With a length or chunks an early close means a truncated body. With neither, the close
        // itself marks the end and what has arrived is the whole body.
        if (head->length || head->chunked) return fail("connection closed in the middle of the reply");
        break;
      }
    }
    r.body = std::move(rest);
  }
  ::close(fd);
  return r;
}

base::Result<Status> Client::GetStatus() const { return Decoded<Status>(Do("GET", "status")); }
base::Result<LoginResponse> Client::Login(const LoginRequest& req) const {
  return Decoded<LoginResponse>(Do("POST", "login", ToJSON(req)));
}
// No timeout is set on the socket, so this call, like the others, waits as long as the daemon
// takes to answer.
base::Result<Status> Client::WaitLogin() const { return Decoded<Status>(Do("POST", "login/wait")); }
base::Status Client::Up() const { return NoContent(Do("POST", "up")); }
base::Status Client::Down() const { return NoContent(Do("POST", "down")); }
base::Status Client::Logout() const { return NoContent(Do("POST", "logout")); }
base::Result<PingResult> Client::Ping(std::string_view target) const {
  return Decoded<PingResult>(Do("POST", "ping", ToJSON(PingRequest{std::string(target)})));
}
base::Result<WhoIs> Client::GetWhoIs(std::string_view addr) const {
  // Escaping keeps characters such as '&' or '#' in the argument from changing the query.
  return Decoded<WhoIs>(Do("GET", "whois?addr=" + QueryEscape(addr)));
}
base::Result<Prefs> Client::GetPrefs() const { return Decoded<Prefs>(Do("GET", "prefs")); }
base::Status Client::SetPrefs(const Prefs& p) const { return NoContent(Do("POST", "prefs", ToJSON(p))); }
base::Result<ExitStatus> Client::Internet() const { return Decoded<ExitStatus>(Do("GET", "internet")); }
base::Result<ExitStatus> Client::SetInternet(std::string_view exit) const {
  return Decoded<ExitStatus>(Do("POST", "internet", ToJSON(InternetRequest{std::string(exit)})));
}
base::Result<DNSQueryResult> Client::DNSQuery(std::string_view name, std::string_view type) const {
  return Decoded<DNSQueryResult>(Do("POST", "dns/query", ToJSON(DNSQueryRequest{std::string(name), std::string(type)})));
}

base::Result<APIReply> Client::API(std::string_view path) const {
  KM_ASSIGN_OR_RETURN(Reply r, Do("GET", "api?path=" + QueryEscape(path)));
  if (r.status / 100 != 2) return std::unexpected(ReplyFailure(r));
  APIReply out;
  APIImage img;
  // An image comes as an object with exactly its media type and data.
  if (r.body.starts_with("{\"type\":\"image/") && FromJSON(r.body, img)) {
    out.image = true;
    out.img = std::move(img);
    return out;
  }
  out.body = std::move(r.body);
  return out;
}

// On success the socket stays open and passes to the caller inside DialedConn; on every other path
// it is closed here.
base::Result<DialedConn> Client::Dial(std::string_view network, std::string_view host, std::uint16_t port) const {
  KM_ASSIGN_OR_RETURN(int fd, Connect());
  auto fail = [&](std::string_view what) {
    ::close(fd);
    return base::Fail(fmt::format("kestramard at {}: {}", path_, what));
  };
  const std::string target =
      fmt::format("dial?network={}&host={}&port={}", QueryEscape(network), QueryEscape(host), port);
  if (!SendAll(fd, Request("POST", target, {}, "Connection: Upgrade\r\nUpgrade: kestramar-dial\r\n")))
    return fail(std::strerror(errno));
  std::string raw;
  std::size_t head_end = std::string::npos;
  while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
    if (raw.size() > kMaxHead) return fail("reply head too long");
    const ssize_t n = ReadMore(fd, raw);
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return fail("connection closed before a reply");
  }
  auto head = ParseHead(std::string_view(raw).substr(0, head_end));
  if (!head) return fail(head.error().message());
  // Only 101 means the connection has left HTTP. Any other status, 2xx included, is reported as a
  // failure.
  if (head->status != 101) {
    Reply r;
    r.status = head->status;
    r.body = raw.substr(head_end + 4);
    while (head->length && r.body.size() < *head->length) {
      const ssize_t n = ReadMore(fd, r.body);
      // A failed or ended read does not replace the daemon's answer; the failure is built from
      // what has arrived.
      if (n <= 0) break;
    }
    ::close(fd);
    return std::unexpected(ReplyFailure(r));
  }
  // Bytes after the head already belong to the dialed stream. They are gone from the socket, so
  // the caller must consume them before reading from the descriptor.
  return DialedConn{fd, raw.substr(head_end + 4)};
}

}  // namespace kestramar::localapi
