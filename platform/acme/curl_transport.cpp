/*
 * Carries out one HTTP exchange per call through libcurl and turns the outcome into an
 * HttpResponse or a failure described by the method and URL. Do derives its time budget from the
 * context and the options, configures a fresh handle, lets a collector gather the answer and
 * blocks in Perform. Calls share nothing but the options, which stay as constructed.
 */
#include <fmt/format.h>

#include "platform/acme/transport.h"
#include "platform/base/encoding.h"
#include "platform/curl/curl.h"

namespace kestramar::acme {

namespace {

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions o) : opts_(std::move(o)) { curl::GlobalInit(); }

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    const std::string what = fmt::format("{} {}", req.method, req.url);
    if (auto err = ctx.Err()) return base::Fail(err->Wrap(what));
    KM_ASSIGN_OR_RETURN(auto timeout, curl::Budget(ctx, opts_.timeout, what));
    curl::Easy easy;
    if (!easy.valid()) return base::Fail(what + ": out of memory");
    curl::Collector collector(kMaxResponseBytes);

    curl::HeaderList headers;
    for (const auto& [k, v] : req.headers) {
      if (!headers.Add(k, v, /*keep_empty=*/false)) return base::Fail(what + ": out of memory");
    }

    easy.Set(CURLOPT_URL, req.url.c_str());
    easy.Restrict("https");
    easy.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    easy.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    easy.Set(CURLOPT_USERAGENT, opts_.user_agent.c_str());
    // The first limit is capped at ten seconds, the second is the whole budget: 30 s gives 10 s
    // and 30 s, while 4 s gives 4 s for both.
    easy.Limit(std::min(timeout, std::chrono::milliseconds(10'000)), timeout);
    collector.Attach(easy);
    easy.StopWhen(ctx);
    curl_blob roots{};
    if (!opts_.ca_roots_pem.empty()) {
      roots.data = const_cast<char*>(opts_.ca_roots_pem.data());
      roots.len = opts_.ca_roots_pem.size();
      // libcurl reads the PEM text in place, so opts_ must stay unchanged until Perform returns.
      roots.flags = CURL_BLOB_NOCOPY;
      easy.Set(CURLOPT_CAINFO_BLOB, &roots);
    }
    if (!headers.empty()) easy.Set(CURLOPT_HTTPHEADER, headers.get());
    if (req.method == "HEAD") {
      easy.Set(CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
      // The explicit size lets the body hold zero bytes or be empty. libcurl does not copy the
      // bytes, so req.body has to outlive the transfer.
      easy.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      easy.Set(CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method != "GET") {
      return base::Fail(what + ": unsupported method");
    }

    CURLcode rc = easy.Perform();
    if (rc != CURLE_OK) {
      // Tested before the general transfer error, so that an oversized answer is reported with its
      // limit.
      if (collector.truncated()) {
        return base::Fail(fmt::format("{}: response larger than {} bytes", what, kMaxResponseBytes));
      }
      return base::Fail(easy.TransferFailure(rc, ctx, what));
    }
    return curl::MoveInto<HttpResponse>(collector.Take(easy));
  }

 private:
  CurlTransportOptions opts_;
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const { return curl::FirstHeader(headers, name); }

// Names match in any letter case and repeats keep their order: "Link: a" and "link: b" give {a,
// b}. An absent header gives an empty vector.
std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  const std::string want = base::ToLower(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (base::ToLower(k) == want) out.push_back(v);
  }
  return out;
}

std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace kestramar::acme
