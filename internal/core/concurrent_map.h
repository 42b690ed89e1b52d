#pragma once
// ConcurrentMap: text keys to immutable values shared by pointer. A writer
// replaces the whole value under its key and never changes a stored value
// in place, so a reader keeps a consistent value for as long as it holds
// the pointer, whatever writers do meanwhile.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestramar::core {

template <class V>
class ConcurrentMap {
 public:
  using Ptr = std::shared_ptr<const V>;

  // The value under `key`, or null.
  Ptr Load(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  // Replaces the value under `key`; a null value deletes the entry.
  void Store(std::string key, Ptr value) {
    std::unique_lock lock(mu_);
    if (!value) {
      EraseLocked(key);
      return;
    }
    m_.insert_or_assign(std::move(key), std::move(value));
  }
  void Store(std::string key, V value) { Store(std::move(key), std::make_shared<const V>(std::move(value))); }
  void Delete(std::string_view key) {
    std::unique_lock lock(mu_);
    EraseLocked(key);
  }
  // Deletes every entry whose key `drop` selects.
  void DeleteIf(const std::function<bool(std::string_view key)>& drop) {
    std::unique_lock lock(mu_);
    std::erase_if(m_, [&](const auto& entry) { return drop(entry.first); });
  }
  // Every entry as it is now, in no defined order.
  std::vector<std::pair<std::string, Ptr>> Snapshot() const {
    std::shared_lock lock(mu_);
    return {m_.begin(), m_.end()};
  }
  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return m_.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void EraseLocked(std::string_view key) {
    if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Ptr, Hash, std::equal_to<>> m_;
};

}  // namespace kestramar::core
