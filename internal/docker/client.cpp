#include "internal/docker/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "internal/docker/escape.h"
#include "internal/docker/records.h"
#include "platform/curl/curl.h"
#include "platform/curl/multi.h"

namespace kestramar::docker {

using base::Fail;
using base::Failure;
using base::Result;
using base::Status;

namespace {

constexpr long kKeptConnections = 2;
constexpr long kIdleSeconds = 30;
constexpr char kServiceLabel[] = "com.docker.compose.service";
constexpr char kNoContainer[] = "no running container with this name or compose service";

std::string FirstName(const summary& s) {
  if (s.Names.empty()) return {};
  std::string_view n = s.Names.front();
  if (n.starts_with('/')) n.remove_prefix(1);
  return std::string(n);
}

}  // namespace

struct Client::Transport {
  Transport(std::string path, const base::Clock& c) : socket_path(std::move(path)), clock(c) {}

  const std::string socket_path;
  const base::Clock& clock;
  // Its connection caches change with every call, whatever the client's constness.
  mutable curl::Multi multi{kKeptConnections, 1};

  // One GET of `path`: the body of a 200 reply, kNotFound for a 404, or
  // "docker: ..." for anything else.
  base::Task<Result<std::string>> Fetch(base::Context caller, std::string path) const {
    curl::GlobalInit();
    const base::Context ctx = caller.WithTimeout(kCallTimeout, clock);
    curl::Easy easy;
    if (!easy.valid()) co_return Fail("docker: out of memory");
    const std::string url = "http://docker" + path;
    easy.Set(CURLOPT_URL, url.c_str());
    easy.Set(CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
    easy.Set(CURLOPT_PATH_AS_IS, 1L);
    easy.Restrict("http");
    easy.Set(CURLOPT_MAXCONNECTS, kKeptConnections);
    easy.Set(CURLOPT_MAXAGE_CONN, kIdleSeconds);
    easy.StopWhen(ctx);
    curl::Collector collector(kMaxReplyBytes);
    collector.Attach(easy);
    const CURLcode rc = co_await multi.Perform(ctx, easy.get());
    if (rc == CURLE_WRITE_ERROR && collector.truncated()) co_return Fail("docker: reply larger than 8 MiB");
    if (rc != CURLE_OK) {
      if (auto err = caller.Err()) co_return Fail(err->Wrap("docker"));
      if (ctx.Err()) co_return Fail(fmt::format("docker: timed out after {}s", kCallTimeout.count()));
      long os_errno = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
      if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
        co_return Fail(fmt::format("docker: dial unix {}: {}", socket_path,
                                   std::system_category().message(static_cast<int>(os_errno))));
      }
      co_return Fail("docker: " + easy.ErrorText(rc));
    }
    curl::Response got = collector.Take(easy);
    if (got.status == 404) co_return Fail(kNotFound);
    if (got.status != 200) {
      std::string line = std::to_string(got.status);
      if (!got.reason.empty()) line += " " + got.reason;
      co_return Fail("docker: " + line);
    }
    co_return std::move(got.body);
  }
};

namespace {

Status Decode(std::string_view body, std::vector<summary>& out) {
  KM_ASSIGN_OR_RETURN(out, DecodeSummaries(body));
  return base::Ok();
}
Status Decode(std::string_view body, inspect& out) {
  KM_ASSIGN_OR_RETURN(out, DecodeInspect(body));
  return base::Ok();
}

}  // namespace

template <class Reply>
base::Task<Status> Client::get(base::Context ctx, std::string path, Reply& reply) const {
  auto body = co_await hc_->Fetch(std::move(ctx), std::move(path));
  if (!body) co_return Fail(std::move(body).error());
  co_return Decode(*body, reply);
}

Client::Client(std::string socket_path, const base::Clock& clock)
    : hc_(std::make_unique<Transport>(std::move(socket_path), clock)) {}
Client::~Client() = default;

base::Task<Result<std::vector<Container>>> Client::List(base::Context ctx) const {
  std::vector<summary> summaries;
  if (auto st = co_await get(ctx, "/containers/json", summaries); !st) co_return Fail(std::move(st).error());
  std::vector<Container> out;
  out.reserve(summaries.size());
  for (summary& s : summaries) {
    Container c;
    c.Name = FirstName(s);
    if (auto it = s.Labels.find(kServiceLabel); it != s.Labels.end()) c.Service = it->second;
    for (const auto& [name, net] : s.NetworkSettings) c.Networks.push_back(name);  // in name order
    for (const auto& p : s.Ports) {
      if (p.PrivatePort == 0 || (p.Type != "tcp" && p.Type != "udp")) continue;
      c.Ports.push_back(Port{p.Type, p.PrivatePort});
    }
    std::sort(c.Ports.begin(), c.Ports.end(),
              [](const Port& a, const Port& b) { return std::tie(a.Port, a.Proto) < std::tie(b.Port, b.Proto); });
    c.Ports.erase(std::unique(c.Ports.begin(), c.Ports.end()), c.Ports.end());
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Container& a, const Container& b) { return a.Name < b.Name; });
  co_return out;
}

base::Task<Result<netip::Addr>> Client::Lookup(base::Context ctx, std::string name, std::string network) const {
  inspect details;
  auto found = co_await get(ctx, "/containers/" + EscapeSegment(name) + "/json", details);
  if (found) {
    if (!details.Running) co_return Fail(kNoContainer);
    co_return pickAddr(details.NetworkSettings, network);
  }
  if (!found.error().Is(kNotFound)) co_return Fail(std::move(found).error());

  std::vector<summary> summaries;
  auto listed = co_await get(ctx, "/containers/json?filters=" + EscapeQuery(ServiceFilter(name)), summaries);
  if (!listed) co_return Fail(std::move(listed).error());
  if (summaries.empty()) co_return Fail(kNoContainer);
  // The first name in sort order; the earliest in the reply among equals.
  auto first = std::min_element(summaries.begin(), summaries.end(),
                                [](const summary& a, const summary& b) { return FirstName(a) < FirstName(b); });
  co_return pickAddr(first->NetworkSettings, network);
}

}  // namespace kestramar::docker
