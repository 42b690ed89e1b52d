#pragma once
// The public pages' answers as written, kept while the database has seen no
// write since they were read and the public URL they name is the same, so
// that a repeated request is answered on the network thread, without a
// read or a hop to the worker pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestramar::api {

class PublicAnswers {
 public:
  // The body kept under `key` when `generation` is the database's write
  // generation now and `url` the public URL now, or null.
  std::shared_ptr<const std::string> Find(std::string_view key, std::uint64_t generation,
                                          std::string_view url) const {
    std::lock_guard lock(mu_);
    if (generation != generation_ || url != url_) return nullptr;
    auto it = bodies_.find(key);
    return it == bodies_.end() ? nullptr : it->second;
  }

  // Keeps `body` under `key`, read with the write generation `generation`
  // and public URL `url` in force when the read began. A body older than
  // those kept is dropped; a newer one drops every body kept before.
  void Keep(std::string key, std::uint64_t generation, std::string url, std::string body) {
    std::lock_guard lock(mu_);
    if (generation < generation_) return;
    // Keys come from request paths: the set stays bounded.
    if (generation != generation_ || url != url_ || bodies_.size() >= kMaxBodies) {
      bodies_.clear();
      generation_ = generation;
      url_ = std::move(url);
    }
    bodies_.insert_or_assign(std::move(key), std::make_shared<const std::string>(std::move(body)));
  }

 private:
  static constexpr std::size_t kMaxBodies = 4096;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::string url_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>, Hash, std::equal_to<>> bodies_;
};

}  // namespace kestramar::api
