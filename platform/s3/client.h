#pragma once
// A client for S3-compatible object storage: requests signed with
// Signature Version 4, path-style or virtual-host addressing, a custom
// endpoint and region, single and multipart uploads, downloads, listing
// (version 2) and deletion. Requests block the calling thread; a Client may
// be used from many threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/s3/sigv4.h"
#include "platform/s3/transport.h"

namespace kestramar::s3 {

// The object (or the multipart upload) does not exist.
inline const base::FailureKind kNoSuchKey{"the object does not exist"};

inline constexpr std::string_view kDefaultRegion = "us-east-1";

struct ClientOptions {
  // Base URL of the service ("https://host[:port][/base]"); empty means the
  // regional endpoint of the public service for `region`.
  std::string endpoint{};
  std::string region{};  // empty means kDefaultRegion
  std::string bucket{};
  Credentials credentials{};
  // Address the bucket in the path ("endpoint/bucket/key") instead of the
  // host name ("bucket.host/key"). Buckets whose names are not usable as a
  // host label, and endpoints given as IP addresses, always use the path.
  bool force_path_style = false;

  // Objects larger than this are uploaded in parts of `part_size` bytes.
  std::size_t multipart_threshold = 64u << 20;
  std::size_t part_size = 16u << 20;
  // Attempts per request for transport failures and 5xx/429 answers.
  int max_attempts = 4;
  std::chrono::milliseconds retry_backoff{200};

  std::shared_ptr<Transport> transport{};      // null: libcurl
  std::shared_ptr<const base::Clock> clock{};  // null: the system clock
};

struct ObjectInfo {
  std::string key{};
  std::uint64_t size = 0;
  std::string etag{};
  std::string last_modified{};  // as the service wrote it (ISO 8601)
};

struct ListOptions {
  std::string prefix{};
  std::string delimiter{};
  std::string continuation_token{};
  std::string start_after{};
  int max_keys = 0;  // 0: the service's default (1000)
};

struct ListPage {
  std::vector<ObjectInfo> objects{};
  std::vector<std::string> common_prefixes{};
  bool truncated = false;
  std::string next_continuation_token{};
};

struct CompletedPart {
  int number = 0;
  std::string etag{};
};

class Client {
 public:
  // Fails on an endpoint that is not an http or https URL with a host, and
  // on an empty bucket.
  static base::Result<std::unique_ptr<Client>> New(ClientOptions options);

  const ClientOptions& options() const { return options_; }
  // Whether requests name the bucket in the path.
  bool path_style() const { return path_style_; }
  // The URL of an object, as requests address it.
  std::string ObjectUrl(std::string_view key) const;

  // Uploads in one request, or in parts above the multipart threshold.
  base::Status PutObject(const base::Context& ctx, std::string_view key, std::string_view body,
                         std::string_view content_type = "application/octet-stream") const;
  // kNoSuchKey when absent.
  base::Result<std::string> GetObject(const base::Context& ctx, std::string_view key) const;
  // Deleting an absent key succeeds, as the service answers.
  base::Status DeleteObject(const base::Context& ctx, std::string_view key) const;
  base::Result<ListPage> ListObjectsV2(const base::Context& ctx, const ListOptions& opts) const;
  // Every object under the prefix, following continuation tokens.
  base::Result<std::vector<ObjectInfo>> ListAll(const base::Context& ctx, std::string_view prefix) const;

  base::Result<std::string> CreateMultipartUpload(const base::Context& ctx, std::string_view key,
                                                  std::string_view content_type) const;
  // The part's ETag.
  base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view key,
                                       std::string_view upload_id, int part_number,
                                       std::string_view data) const;
  base::Status CompleteMultipartUpload(const base::Context& ctx, std::string_view key,
                                       std::string_view upload_id,
                                       const std::vector<CompletedPart>& parts) const;
  base::Status AbortMultipartUpload(const base::Context& ctx, std::string_view key,
                                    std::string_view upload_id) const;

 private:
  struct Call {
    std::string method{};
    std::string key{};  // empty for bucket-level requests
    HeaderList query{};
    HeaderList headers{};
    std::string_view body{};
  };
  Client(ClientOptions options, std::string scheme, std::string host, std::string base_path,
         bool path_style);
  // Signs and sends with retries; an answer outside 2xx becomes a failure
  // "s3: METHOD bucket/key: STATUS Code: Message" (kNoSuchKey for 404
  // NoSuchKey/NoSuchUpload).
  base::Result<HttpResponse> Send(const base::Context& ctx, const Call& call) const;
  HttpRequest Build(const Call& call) const;

  ClientOptions options_;
  std::string scheme_{};
  std::string host_{};       // host[:port] of the endpoint
  std::string base_path_{};  // "" or "/base" without trailing slash
  bool path_style_;
};

}  // namespace kestramar::s3
