/*
 * Builds, signs and sends requests to an S3-style object store and turns the answers into results.
 * New checks the endpoint once and settles whether the bucket goes in the path or the host name;
 * the requests afterwards only read that state. They describe themselves as a Call and hand it to
 * Send, which has Build sign it anew on each attempt and decides between success, retry and
 * failure. For large bodies PutObject, like ListAll, runs the smaller public operations in a loop,
 * so retries happen per request, not per upload or listing.
 */
#include "platform/s3/client.h"

#include <algorithm>

#include "platform/base/encoding.h"
#include "platform/base/sleep.h"
#include "platform/s3/xml.h"

namespace kestramar::s3 {
namespace {

constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Tests the shape only: a leading bracket as in IPv6, or nothing but digits and dots. A bucket
// named "123" therefore counts as an address as well and is kept out of the host name.
bool IsIpLiteral(std::string_view host) {
  if (host.starts_with('[')) return true;
  if (host.empty()) return false;
  for (char c : host)
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  return true;
}

// Whether the bucket can stand as the first label of a host name.
bool HostCompatible(std::string_view bucket, bool https) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    const char c = bucket[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Capitals and underscores fail here, so "Upper_Case" is addressed in the path.
    if (!alnum && c != '-' && c != '.') return false;
    if ((i == 0 || i + 1 == bucket.size()) && !alnum) return false;
  }
  if (bucket.find("..") != std::string_view::npos) return false;
  // A dotted name would not match a wildcard certificate.
  if (https && bucket.find('.') != std::string_view::npos) return false;
  return !IsIpLiteral(bucket);
}

bool Retryable(int status) { return status == 429 || status >= 500; }

// Stops at the first character that is not a digit, so "12x" gives 12 and missing text gives 0
// instead of a failure.
std::uint64_t ParseU64(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  // Must come before the endpoint is chosen, because the default endpoint has the region in its
  // host name.
  if (options.region.empty()) options.region = std::string(kDefaultRegion);
  if (options.bucket.empty()) return base::Fail("s3: no bucket");
  // A zero part size would keep PutObject's part loop from advancing.
  if (options.part_size == 0) return base::Fail("s3: part size 0");
  std::string endpoint = options.endpoint.empty()
                             ? "https://s3." + options.region + ".amazonaws.com"
                             : options.endpoint;
  const auto sep = endpoint.find("://");
  if (sep == std::string::npos) return base::Fail("s3: endpoint " + base::Quote(endpoint) + " is not a URL");
  std::string scheme = base::ToLower(endpoint.substr(0, sep));
  if (scheme != "http" && scheme != "https")
    return base::Fail("s3: endpoint " + base::Quote(endpoint) + " is not an http or https URL");
  std::string rest = endpoint.substr(sep + 3);
  // The host ends at the first of these. In "h?q=1" that is the question mark, so the query lands
  // in `path`, where the check below refuses it.
  const auto cut = rest.find_first_of("/?#");
  std::string host = rest.substr(0, cut);
  std::string path = cut == std::string::npos ? "" : rest.substr(cut);
  if (path.find_first_of("?#") != std::string::npos)
    return base::Fail("s3: endpoint " + base::Quote(endpoint) + " has a query or fragment");
  if (host.empty() || host.find('@') != std::string::npos)
    return base::Fail("s3: endpoint " + base::Quote(endpoint) + " has no host");
  host = base::ToLower(host);
  // Drop a default port so the signed host is what curl would send.
  if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
  if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
  while (path.ends_with('/')) path.pop_back();
  std::string bare_host = host;
  // The port has to go, since its colon would fail the digits-and-dots test. A bracketed IPv6
  // address stays whole: its own colons do not mark a port, and the bracket alone decides.
  if (!bare_host.starts_with('[')) bare_host = bare_host.substr(0, bare_host.find(':'));
  // An IP address cannot take a bucket label in front, so it forces the path just as an unusable
  // bucket name does. "my.bucket" goes in the path over https but in the host name over http.
  const bool path_style = options.force_path_style || IsIpLiteral(bare_host) ||
                          !HostCompatible(options.bucket, scheme == "https");
  return std::unique_ptr<Client>(
      new Client(std::move(options), std::move(scheme), std::move(host), std::move(path), path_style));
}

Client::Client(ClientOptions options, std::string scheme, std::string host, std::string base_path,
               bool path_style)
    : options_(std::move(options)),
      scheme_(std::move(scheme)),
      host_(std::move(host)),
      base_path_(std::move(base_path)),
      path_style_(path_style) {
  // The defaults are set on the member, because the parameter has already been moved from by now.
  if (!options_.transport) options_.transport = NewCurlTransport();
  if (!options_.clock) options_.clock = std::make_shared<base::SystemClock>();
}

std::string Client::ObjectUrl(std::string_view key) const {
  Call call{.method = "GET", .key = std::string(key)};
  return Build(call).url;
}

// Uses the same host, path and query values for the URL and for the signature, since the service
// recomputes the signature from what it receives and refuses a mismatch.
HttpRequest Client::Build(const Call& call) const {
  const std::string host = path_style_ ? host_ : options_.bucket + "." + host_;
  std::string path = base_path_;
  if (path_style_) path += "/" + UriEncode(options_.bucket, false);
  // This slash is there even without a key: a listing goes to "/bkt/" in path style and to "/"
  // otherwise, after any base path.
  path += "/";
  path += UriEncode(call.key, true);

  HttpRequest req;
  req.method = call.method;
  req.url = scheme_ + "://" + host + path;
  const std::string query = CanonicalQuery(call.query);
  if (!query.empty()) req.url += "?" + query;
  req.body = std::string(call.body);

  const std::string amz_date = AmzDate(options_.clock->Now());
  const std::string payload_hash = call.body.empty() ? std::string(kEmptySha256) : Sha256Hex(call.body);
  HeaderList headers = call.headers;
  headers.emplace_back("Host", host);
  headers.emplace_back("x-amz-content-sha256", payload_hash);
  headers.emplace_back("x-amz-date", amz_date);
  // Host, hash and date are added before this point so that the signature covers them.
  // Authorization comes after, as it cannot cover itself.
  SignInput in{.method = call.method, .canonical_uri = path, .query = call.query,
               .headers = headers, .payload_hash = payload_hash};
  headers.emplace_back("Authorization", Authorization(in, options_.credentials, options_.region, "s3", amz_date));
  req.headers = std::move(headers);
  return req;
}

base::Result<HttpResponse> Client::Send(const base::Context& ctx, const Call& call) const {
  const std::string what = "s3: " + call.method + " " + options_.bucket +
                           (call.key.empty() ? "" : "/" + call.key);
  std::optional<base::Failure> last;
  const int attempts = std::max(1, options_.max_attempts);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      // Doubles per retry: with 200 ms the waits are 200, 400 and 800 ms over four attempts. The
      // cap on the shift holds the factor at 64 from the seventh retry on.
      const auto wait = options_.retry_backoff * (1 << std::min(attempt - 1, 6));
      // An interrupted wait ends the loop, and the failure of the attempt before it is what the
      // caller gets.
      if (!base::SleepFor(ctx, wait)) break;
    }
    // Signed afresh each time: the signature carries the time.
    auto resp = options_.transport->Do(ctx, Build(call));
    if (!resp) {
      if (ctx.Done()) return base::Fail(resp.error().Wrap(what));
      last = resp.error().Wrap(what);
      continue;
    }
    if (resp->status >= 200 && resp->status < 300) return std::move(*resp);

    std::string code, message;
    if (!resp->body.empty()) {
      if (auto doc = ParseXml(resp->body); doc && doc->name == "Error") {
        code = doc->ChildText("Code");
        message = doc->ChildText("Message");
      }
    }
    // Only a missing object or upload gets the special kind; a 404 with another code, such as
    // NoSuchBucket, stays an ordinary failure. HEAD answers have no body, so there the status has
    // to do.
    if (resp->status == 404 && (code == "NoSuchKey" || code == "NoSuchUpload" ||
                                (code.empty() && call.method == "HEAD"))) {
      return base::Fail(base::Failure::Of(kNoSuchKey).Wrap(what));
    }
    std::string text = what + ": " + std::to_string(resp->status);
    if (!code.empty()) text += " " + code;
    if (!message.empty()) text += ": " + message;
    last = base::Failure(text);
    if (!Retryable(resp->status)) break;
  }
  if (!last) last = base::Failure(what + ": " + std::string(base::kCanceled.text));
  return base::Fail(*last);
}

base::Status Client::PutObject(const base::Context& ctx, std::string_view key, std::string_view body,
                               std::string_view content_type) const {
  if (body.size() > options_.multipart_threshold) {
    KM_ASSIGN_OR_RETURN(std::string upload_id, CreateMultipartUpload(ctx, key, content_type));
    std::vector<CompletedPart> parts;
    base::Status st = base::Ok();
    // S3 part numbers start at 1. The last substr is cut at the end of the body: 12 MiB + 1 byte
    // in 5 MiB parts gives 5 MiB, 5 MiB and 2 MiB + 1 byte.
    for (std::size_t off = 0, n = 1; off < body.size(); off += options_.part_size, ++n) {
      auto etag = UploadPart(ctx, key, upload_id, static_cast<int>(n), body.substr(off, options_.part_size));
      if (!etag) {
        st = base::Fail(etag.error());
        break;
      }
      // Parts are sent one after another, so the list is already in the rising number order that
      // completion requires.
      parts.push_back({static_cast<int>(n), *etag});
    }
    // Completion runs only when every part arrived, and its own failure leads to the abort below
    // just like a failed part.
    if (st) st = CompleteMultipartUpload(ctx, key, upload_id, parts);
    // If the caller's context is done, the abort gets the background context, as the cancellation
    // that stopped the upload could stop the cleanup too.
    if (!st) {
      // Parts left behind would be stored (and billed) until aborted: the
      // caller learns when they stay.
      if (auto aborted = AbortMultipartUpload(ctx.Done() ? base::Context::Background() : ctx, key, upload_id);
          !aborted) {
        st = base::Fail(st.error().Wrap("abort of multipart upload " + upload_id + " failed too (" +
                                        aborted.error().message() + "), its parts stay"));
      }
    }
    return st;
  }
  Call call{.method = "PUT", .key = std::string(key),
            .headers = {{"Content-Type", std::string(content_type)}}, .body = body};
  KM_TRY(Send(ctx, call));
  return base::Ok();
}

base::Result<std::string> Client::GetObject(const base::Context& ctx, std::string_view key) const {
  KM_ASSIGN_OR_RETURN(HttpResponse resp, Send(ctx, Call{.method = "GET", .key = std::string(key)}));
  return std::move(resp.body);
}

base::Status Client::DeleteObject(const base::Context& ctx, std::string_view key) const {
  KM_TRY(Send(ctx, Call{.method = "DELETE", .key = std::string(key)}));
  return base::Ok();
}

base::Result<ListPage> Client::ListObjectsV2(const base::Context& ctx, const ListOptions& opts) const {
  Call call{.method = "GET", .query = {{"list-type", "2"}}};
  if (!opts.prefix.empty()) call.query.emplace_back("prefix", opts.prefix);
  if (!opts.delimiter.empty()) call.query.emplace_back("delimiter", opts.delimiter);
  if (!opts.continuation_token.empty()) call.query.emplace_back("continuation-token", opts.continuation_token);
  if (!opts.start_after.empty()) call.query.emplace_back("start-after", opts.start_after);
  if (opts.max_keys > 0) call.query.emplace_back("max-keys", std::to_string(opts.max_keys));
  KM_ASSIGN_OR_RETURN(HttpResponse resp, Send(ctx, call));
  auto doc = ParseXml(resp.body);
  if (!doc) return base::Fail(doc.error().Wrap("s3: list " + options_.bucket));
  if (doc->name != "ListBucketResult")
    return base::Fail("s3: list " + options_.bucket + ": unexpected answer <" + doc->name + ">");
  ListPage page;
  for (const auto& c : doc->children) {
    if (c.name == "Contents") {
      page.objects.push_back(ObjectInfo{.key = c.ChildText("Key"),
                                        .size = ParseU64(c.ChildText("Size")),
                                        .etag = c.ChildText("ETag"),
                                        .last_modified = c.ChildText("LastModified")});
    } else if (c.name == "CommonPrefixes") {
      page.common_prefixes.push_back(c.ChildText("Prefix"));
    }
  }
  page.truncated = doc->ChildText("IsTruncated") == "true";
  page.next_continuation_token = doc->ChildText("NextContinuationToken");
  // ListAll relies on this check: an empty token is left out of the next query, so the listing
  // would start over at the first page and never end.
  if (page.truncated && page.next_continuation_token.empty())
    return base::Fail("s3: list " + options_.bucket + ": truncated answer without a continuation token");
  return page;
}

// A failed page fails the whole listing and the objects gathered so far are dropped, so a caller
// does not get a partial list as a success.
base::Result<std::vector<ObjectInfo>> Client::ListAll(const base::Context& ctx, std::string_view prefix) const {
  std::vector<ObjectInfo> all;
  ListOptions opts{.prefix = std::string(prefix)};
  for (;;) {
    KM_ASSIGN_OR_RETURN(ListPage page, ListObjectsV2(ctx, opts));
    for (auto& o : page.objects) all.push_back(std::move(o));
    if (!page.truncated) break;
    opts.continuation_token = page.next_continuation_token;
  }
  return all;
}

base::Result<std::string> Client::CreateMultipartUpload(const base::Context& ctx, std::string_view key,
                                                        std::string_view content_type) const {
  Call call{.method = "POST", .key = std::string(key), .query = {{"uploads", ""}},
            .headers = {{"Content-Type", std::string(content_type)}}};
  KM_ASSIGN_OR_RETURN(HttpResponse resp, Send(ctx, call));
  auto doc = ParseXml(resp.body);
  if (!doc) return base::Fail(doc.error().Wrap("s3: start upload of " + std::string(key)));
  std::string id = doc->ChildText("UploadId");
  if (id.empty()) return base::Fail("s3: start upload of " + std::string(key) + ": no upload id in the answer");
  return id;
}

base::Result<std::string> Client::UploadPart(const base::Context& ctx, std::string_view key,
                                             std::string_view upload_id, int part_number,
                                             std::string_view data) const {
  Call call{.method = "PUT", .key = std::string(key),
            .query = {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}},
            .body = data};
  KM_ASSIGN_OR_RETURN(HttpResponse resp, Send(ctx, call));
  std::string etag = resp.Header("ETag");
  if (etag.empty()) return base::Fail("s3: part " + std::to_string(part_number) + " of " + std::string(key) + ": no ETag in the answer");
  return etag;
}

base::Status Client::CompleteMultipartUpload(const base::Context& ctx, std::string_view key,
                                             std::string_view upload_id,
                                             const std::vector<CompletedPart>& parts) const {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    xml += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" +
           XmlEscape(p.etag) + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  // The Call only views `xml`, so the string has to live until Send returns.
  Call call{.method = "POST", .key = std::string(key), .query = {{"uploadId", std::string(upload_id)}},
            .headers = {{"Content-Type", "application/xml"}}, .body = xml};
  // Send judges by the status alone, so an error inside a 200 answer is neither noticed nor
  // retried there.
  KM_ASSIGN_OR_RETURN(HttpResponse resp, Send(ctx, call));
  // The service may answer 200 and still report a failure in the body.
  if (auto doc = ParseXml(resp.body); doc && doc->name == "Error") {
    return base::Fail("s3: complete upload of " + std::string(key) + ": " + doc->ChildText("Code") + ": " +
                      doc->ChildText("Message"));
  }
  return base::Ok();
}

base::Status Client::AbortMultipartUpload(const base::Context& ctx, std::string_view key,
                                          std::string_view upload_id) const {
  // If the upload is already gone, the service's NoSuchUpload comes back from Send as a kNoSuchKey
  // failure, not as success.
  Call call{.method = "DELETE", .key = std::string(key), .query = {{"uploadId", std::string(upload_id)}}};
  KM_TRY(Send(ctx, call));
  return base::Ok();
}

}  // namespace kestramar::s3
