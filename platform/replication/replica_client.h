#pragma once
// Where a replica is stored: a flat namespace of objects under one root.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::s3 {
class Client;
}

namespace kestramar::replication {

inline const base::FailureKind kNotFound{"replica object not found"};

struct ReplicaObject {
  std::string key;  // relative to the root
  std::uint64_t size = 0;
};

class ReplicaClient {
 public:
  virtual ~ReplicaClient() = default;
  virtual base::Status Put(const base::Context& ctx, std::string_view key, std::string_view data) = 0;
  // kNotFound when absent.
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view key) = 0;
  // Every object whose key starts with `prefix`, in key order.
  virtual base::Result<std::vector<ReplicaObject>> List(const base::Context& ctx, std::string_view prefix) = 0;
  // Deleting an absent object succeeds.
  virtual base::Status Delete(const base::Context& ctx, std::string_view key) = 0;
  // For log records: where the replica is ("s3://bucket/path").
  virtual std::string Describe() const = 0;
};

// A replica in an S3-compatible bucket, under the key prefix `path`
// (leading and trailing slashes are ignored; empty is the bucket's root).
std::shared_ptr<ReplicaClient> NewS3ReplicaClient(std::shared_ptr<const s3::Client> client, std::string_view path);

}  // namespace kestramar::replication
