#include <algorithm>
#include <mutex>

#include "platform/base/encoding.h"
#include "platform/curl/curl.h"
#include "platform/s3/transport.h"

namespace kestramar::s3 {

std::string HttpResponse::Header(std::string_view name) const { return curl::FirstHeader(headers, name); }

namespace {

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions options) : options_(std::move(options)) {
    curl::GlobalInit();
    for (const auto& r : options_.resolve) resolve_.Append(r);
  }

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    curl::Easy easy(handles_.Take());
    if (!easy.valid()) return base::Fail(req.method + " " + req.url + ": out of memory");
    curl::Collector collector;
    curl::HeaderList headers;
    for (const auto& [k, v] : req.headers) headers.Add(k, v, /*keep_empty=*/true);
    // curl would add these on its own for request bodies.
    headers.Append("Expect:");
    bool has_type = false;
    for (const auto& [k, v] : req.headers) has_type |= base::ToLower(k) == "content-type";
    if (!has_type) headers.Append("Content-Type:");

    easy.Set(CURLOPT_URL, req.url.c_str());
    easy.Restrict("http,https");
    easy.Set(CURLOPT_PATH_AS_IS, 1L);
    easy.Set(CURLOPT_SHARE, share_.get());
    if (!resolve_.empty()) easy.Set(CURLOPT_RESOLVE, resolve_.get());
    easy.Limit(options_.connect_timeout, curl::TimeLeft(ctx));
    easy.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    easy.Set(CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options_.stall_timeout.count() / 1000)));
    easy.StopWhen(ctx);
    easy.Set(CURLOPT_HTTPHEADER, headers.get());
    collector.Attach(easy);
    if (req.method == "HEAD") {
      easy.Set(CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET") {
      easy.Set(CURLOPT_HTTPGET, 1L);
    } else {
      easy.Set(CURLOPT_POSTFIELDS, req.body.data());
      easy.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      easy.Set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    const CURLcode rc = easy.Perform();
    if (rc != CURLE_OK) {
      // The handle of a failed transfer is not reused: it goes with `easy`.
      if (auto err = ctx.Err()) return base::Fail(*err);
      return base::Fail(req.method + " " + req.url + ": " + easy.ErrorText(rc));
    }
    auto resp = curl::MoveInto<HttpResponse>(collector.Take(easy));
    handles_.Give(easy.release());
    return resp;
  }

 private:
  CurlOptions options_;
  curl::Share share_{CURL_LOCK_DATA_DNS};
  curl::HeaderList resolve_;
  curl::HandlePool handles_{8};
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace kestramar::s3
