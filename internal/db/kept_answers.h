#pragma once
// Values made of reads (answers as written, rows), kept while the database
// has seen no write through this handle since they were read
// (DB::WriteGeneration) and the public URL they name is the same, so that
// a repeated request is answered without the reads, and an answer kept as
// written without a hop to the worker pool. The caller takes the
// generation and the URL before its read begins, so that a write made
// meanwhile leaves what it read unkept.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestramar::db {

template <class T>
class KeptUntilWrite {
 public:
  // The value kept under `key` when `generation` is the database's write
  // generation now and `url` the public URL now, or null.
  std::shared_ptr<const T> Find(std::string_view key, std::uint64_t generation, std::string_view url) const {
    std::lock_guard lock(mu_);
    if (generation != generation_ || url != url_) return nullptr;
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second;
  }

  // Keeps `value` under `key`, read with the write generation `generation`
  // and public URL `url` in force when the read began. A value older than
  // those kept is dropped; a newer one drops every value kept before.
  void Keep(std::string key, std::uint64_t generation, std::string url, T value) {
    std::lock_guard lock(mu_);
    if (generation < generation_) return;
    // Keys come from requests: the set stays bounded.
    if (generation != generation_ || url != url_ || values_.size() >= kMaxValues) {
      values_.clear();
      generation_ = generation;
      url_ = std::move(url);
    }
    values_.insert_or_assign(std::move(key), std::make_shared<const T>(std::move(value)));
  }

 private:
  static constexpr std::size_t kMaxValues = 4096;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::string url_;
  std::unordered_map<std::string, std::shared_ptr<const T>, Hash, std::equal_to<>> values_;
};

// Answers as written.
using KeptAnswers = KeptUntilWrite<std::string>;

}  // namespace kestramar::db
