#pragma once
// One HTTPS request to the running server with curl (HTTP/2 unless asked
// otherwise, certificate not checked, at most 20 s), and its answer: the
// status and the body as text and as JSON (null when it is not JSON).

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/shell.h"

namespace kestramar::testutil {

struct CurlReply {
  int status = 0;  // 0 when curl gave no status
  std::string raw;
  boost::json::value body;
  std::string text(std::string_view key) const {
    const auto* o = body.if_object();
    const auto* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }
};

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // whole fields, "Name: value"
  std::string body_file;             // sent as the body when set
  std::string jar;                   // cookie jar read and written when set
  std::string proto = "--http2";     // or "--http1.1"
  std::string head_file;             // the response head is written here when set
  std::string args;                  // further curl arguments, as shell text
  std::string prefix;                // put before curl, such as "ip netns exec NS"
};

inline CurlReply Curl(const CurlRequest& req) {
  std::string cmd = fmt::format("{} curl -sk {} --max-time 20 -X {}", req.prefix, req.proto, req.method);
  if (!req.head_file.empty()) cmd += fmt::format(" -D '{}'", req.head_file);
  if (!req.args.empty()) cmd += " " + req.args;
  for (const auto& h : req.headers) cmd += fmt::format(" -H '{}'", h);
  if (!req.jar.empty()) cmd += fmt::format(" -b '{}' -c '{}'", req.jar, req.jar);
  if (!req.body_file.empty()) cmd += fmt::format(" --data-binary '@{}'", req.body_file);
  cmd += fmt::format(" -w '\\n%{{http_code}}' '{}'", req.url);
  const auto r = base::testutil::Sh(cmd);
  CurlReply reply;
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.status = std::atoi(r.out.c_str() + nl + 1);
  reply.raw = r.out.substr(0, nl);
  boost::system::error_code ec;
  reply.body = boost::json::parse(reply.raw, ec);
  if (ec) reply.body = nullptr;
  return reply;
}

}  // namespace kestramar::testutil
