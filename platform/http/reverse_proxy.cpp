/*
 * Relays an inbound request to an upstream over a Transport and streams the answer back. The
 * request is copied without its hop-by-hop fields, passed through the rewrite hook and sent; a
 * failure up to the answer's head goes to the error hook, while a body that breaks off later
 * aborts the client's exchange, since the status is already fixed by then. An upstream 101 leaves
 * this path: both connections are taken over and spliced. A running request holds its own
 * reference to the shared, constant options.
 */
#include "platform/http/reverse_proxy.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/splice.h"

namespace kestramar::http {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailer",          "Transfer-Encoding", "Upgrade"};

std::vector<std::string> Tokens(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (auto v : h.Values(name)) {
    std::size_t i = 0;
    // For "a, b" (size 4) the comma at 1 gives "a", the search from 2 finds none and gives "b",
    // and i becomes 5, which ends the loop.
    while (i <= v.size()) {
      auto comma = v.find(',', i);
      if (comma == std::string_view::npos) comma = v.size();
      auto item = v.substr(i, comma - i);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      i = comma + 1;
    }
  }
  return out;
}

bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& t : Tokens(h, name)) {
    if (EqualFold(t, token)) return true;
  }
  return false;
}

// A request that asks to switch protocols over HTTP/1.1.
bool IsUpgrade(const Request& r) {
  return r.Proto() == "HTTP/1.1" && r.Header().Has("Upgrade") && HasToken(r.Header(), "Connection", "upgrade");
}

std::string Head101(const InboundResponse& resp) {
  std::string out = "HTTP/1.1 101 " + (resp.reason.empty() ? std::string("Switching Protocols") : resp.reason);
  out += "\r\n";
  for (const auto& [name, value] : resp.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

void RemoveHopByHop(Headers& h) {
  // Must come before the fixed names, which include Connection itself. Tokens returns copies, so
  // deleting fields here leaves the remaining names intact.
  for (const auto& name : Tokens(h, "Connection")) h.Del(name);
  for (auto name : kHopByHop) h.Del(name);
}

struct ReverseProxy::Impl {
  ReverseProxyOptions o;
};

ReverseProxy::ReverseProxy(ReverseProxyOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->o = std::move(options);
  if (!impl->o.error) {
    impl->o.error = [](ResponseWriter& w, Request&, const base::Failure&) { WriteError(w, 502, "bad gateway"); };
  }
  impl_ = std::move(impl);
}

Task<void> ReverseProxy::operator()(ResponseWriter& w, Request& r) const {
  auto impl = impl_;  // the proxy may be replaced while a request runs
  const bool upgrade = IsUpgrade(r);
  OutboundRequest out;
  out.method = r.Method();
  out.target = r.RawPath().empty() ? "/" : r.RawPath();
  if (!r.RawQuery().empty()) out.target += "?" + r.RawQuery();
  out.host = r.Host();
  out.headers = r.Header();
  out.headers.Del("Host");
  out.headers.Del("Content-Length");
  RemoveHopByHop(out.headers);
  // RemoveHopByHop has just taken both fields out; an upgrade needs them again, with Connection
  // reduced to that one token.
  if (upgrade) {
    out.headers.Set("Connection", "Upgrade");
    out.headers.Set("Upgrade", r.Header().Get("Upgrade"));
  }
  if (r.HasBody()) {
    out.content_length = r.DeclaredBodyLength();
    // The body is pulled from `r` piece by piece as the transport asks for it, so `r` must outlive
    // the sending.
    out.body = [&r](char* buf, std::size_t n) { return r.ReadSomeBody(buf, n); };
  } else if (r.Method() == "POST" || r.Method() == "PUT" || r.Method() == "PATCH") {
    out.content_length = 0;
  }
  impl->o.rewrite(out, r);

  auto got = co_await impl->o.transport->RoundTrip(r.Context(), std::move(out));
  if (!got) {
    impl->o.error(w, r, got.error());
    co_return;
  }
  auto& resp = *got;

  if (resp->status == 101) {
    if (!upgrade) {
      impl->o.error(w, r, base::Failure("http: the upstream switched protocols unasked"));
      co_return;
    }
    // The upstream side is taken first: if that fails, the client has not been hijacked and can
    // still get an error answer.
    auto upstream = resp->TakeConnection();
    if (!upstream) {
      impl->o.error(w, r, upstream.error());
      co_return;
    }
    auto client = w.Hijack();
    if (!client) {
      impl->o.error(w, r, client.error());
      co_return;
    }
    // Bytes the upstream sent right behind its 101 were already read with the head, so they must
    // follow it before anything newly read.
    std::string to_client = Head101(*resp) + upstream->buffered;
    co_await Splice(std::move(client->stream), std::move(upstream->stream), std::move(client->buffered),
                    std::move(to_client));
    co_return;
  }

  Headers& h = w.Header();
  if (h.empty()) {
    h = std::move(resp->headers);  // nothing set before: the answer's fields are taken, not copied
  } else {
    for (const auto& [name, value] : resp->headers) h.Add(name, value);
  }
  // Runs on the merged fields, so it also strips hop-by-hop ones that were set on `w` beforehand;
  // after WriteHeader it would be too late.
  RemoveHopByHop(h);
  w.WriteHeader(resp->status);
  if (!resp->has_body) co_return;

  // A body of a known small length gets a buffer of its size: most answers
  // are small, and a large buffer per request (zeroed, its pages faulted
  // in anew once the allocator gave them back) cost more than the proxying.
  constexpr std::uint64_t kMaxPiece = 32 * 1024;
  // A length of 500 gives 500 bytes, 100000 or an unknown length gives 32768, and 0 is raised to
  // 1.
  const std::size_t piece = static_cast<std::size_t>(
      resp->content_length ? std::clamp<std::uint64_t>(*resp->content_length, 1, kMaxPiece) : kMaxPiece);
  std::unique_ptr<char[]> buf(new char[piece]);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await resp->ReadSome(buf.get(), piece);
    if (!n) throw AbortResponse();  // the client must not take a cut body as whole
    if (*n == 0) break;
    w.Write(std::string_view(buf.get(), *n));
    total += *n;
    // Skipping the flush after the last piece lets a body that came in one read stay unflushed, so
    // it leaves whole when the handler returns.
    if (resp->content_length && total >= *resp->content_length) continue;  // the end comes with the next read
    if (auto st = co_await w.FlushAsync(); !st) throw AbortResponse();
  }
}

}  // namespace kestramar::http
