// libFuzzer target for the client's checks on outside text. The first byte
// picks the check; the rest is its input:
//   0: a proxy's CONNECT reply, read as the client reads it (up to the blank
//      line, at most the head limit); an opened tunnel must have a status
//      line of "HTTP/1.<digit> 200" and nothing else glued to the code.
//   1: a no_proxy list and a host (split at the first newline): the match
//      ignores case, and adding entries never turns a skip into a proxy use.
//   2: an API path: accepted exactly when it is under "/api/v1/", holds no
//      control character, backslash or "#", and no segment of its path
//      percent-decodes to "." or "..".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/controlclient/api_path.h"
#include "internal/controlclient/proxy.h"

// g++ traces floating-point comparisons with hooks that clang's libFuzzer
// runtime does not define.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

namespace {

using namespace kestramar::controlclient;

void Require(bool ok) {
  if (!ok) std::abort();
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void ConnectReply(std::string_view in) {
  std::string head;
  for (char c : in) {
    if (head.ends_with("\r\n\r\n") || head.size() >= kMaxConnectReplyHead) break;
    head.push_back(c);
  }
  auto st = CheckConnectReply(head);
  if (!st) {
    Require(!st.error().message().empty());
    return;
  }
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  Require(line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && IsDigit(line[7]) && line.substr(8, 4) == " 200");
  Require(line.size() == 12 || line[12] == ' ');
}

void NoProxy(std::string_view in) {
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return;
  const std::string_view list = in.substr(0, nl);
  const std::string_view host = in.substr(nl + 1);
  const bool skip = NoProxyMatches(list, host);
  Require(NoProxyMatches(Upper(list), host) == skip);
  Require(NoProxyMatches(list, Upper(host)) == skip);
  Require(NoProxyMatches(std::string(list) + ",*", host));
  if (skip) Require(NoProxyMatches(std::string(list) + ",other.example", host));
}

int Hex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent-decoding, as a server reads a path segment; an
// escape that is not one stays as it is.
std::string Decode(std::string_view seg) {
  std::string out;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%' && i + 2 < seg.size() && Hex(seg[i + 1]) >= 0 && Hex(seg[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(seg[i + 1]) * 16 + Hex(seg[i + 2])));
      i += 2;
    } else {
      out.push_back(seg[i]);
    }
  }
  return out;
}

bool Expected(std::string_view path) {
  if (path.substr(0, 8) != "/api/v1/") return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '#') return false;
  }
  std::string_view rest = path.substr(0, path.find('?'));
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string seg = Decode(rest.substr(0, slash));
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

void APIPath(std::string_view in) { Require(SafeAPIPath(in) == Expected(in)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: ConnectReply(in); break;
    case 1: NoProxy(in); break;
    default: APIPath(in); break;
  }
  return 0;
}
