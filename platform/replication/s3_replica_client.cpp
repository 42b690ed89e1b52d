/*
 * Stores replica objects in an S3 bucket under one root prefix. Each operation puts the root in
 * front of the key before it reaches the shared client, and List takes it off again, so callers
 * deal in keys relative to the root. The factory at the end brings the path into the form the
 * class relies on.
 */
#include "platform/replication/replica_client.h"
#include "platform/s3/client.h"

namespace kestramar::replication {
namespace {

class S3ReplicaClient final : public ReplicaClient {
 public:
  S3ReplicaClient(std::shared_ptr<const s3::Client> client, std::string root)
      : client_(std::move(client)), root_(std::move(root)) {}

  base::Status Put(const base::Context& ctx, std::string_view key, std::string_view data) override {
    return client_->PutObject(ctx, root_ + std::string(key), data);
  }
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key) override {
    auto r = client_->GetObject(ctx, root_ + std::string(key));
    // Turns the S3 kind for a missing object into the replication one, so callers need not know S3
    // kinds; other failures pass through unchanged.
    if (!r && r.error().Is(s3::kNoSuchKey)) {
      return base::Fail(base::Failure::Of(kNotFound).Wrap(r.error().message()));
    }
    return r;
  }
  base::Result<std::vector<ReplicaObject>> List(const base::Context& ctx, std::string_view prefix) override {
    KM_ASSIGN_OR_RETURN(auto objects, client_->ListAll(ctx, root_ + std::string(prefix)));
    std::vector<ReplicaObject> out;
    out.reserve(objects.size());
    for (auto& o : objects) {
      if (!o.key.starts_with(root_)) continue;
      out.push_back(ReplicaObject{o.key.substr(root_.size()), o.size});
    }
    return out;
  }
  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    return client_->DeleteObject(ctx, root_ + std::string(key));
  }
  std::string Describe() const override {
    std::string root = root_;
    // A root that is not empty ends in a slash, so "db/" is shown as "db".
    if (!root.empty()) root.pop_back();
    return "s3://" + client_->options().bucket + "/" + root;
  }

 private:
  std::shared_ptr<const s3::Client> client_;
  std::string root_;  // "" or "path/"
};

}  // namespace

std::shared_ptr<ReplicaClient> NewS3ReplicaClient(std::shared_ptr<const s3::Client> client, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // With the outer slashes gone, "/a/b//" is "a/b" here and becomes the root "a/b/"; "/" leaves
  // nothing and stays the empty root.
  std::string root(path);
  if (!root.empty()) root += '/';
  return std::make_shared<S3ReplicaClient>(std::move(client), std::move(root));
}

}  // namespace kestramar::replication
