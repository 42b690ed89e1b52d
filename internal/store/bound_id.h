#pragma once
// BoundID: the organisation id an OrgQ is bound to. It owns its text, so a
// scope may outlive the string it was made from, and keeps ids of up to 47
// bytes (every row id is 36) inside the value, so taking a scope allocates
// nothing.

#include <cstring>
#include <string>
#include <string_view>

namespace kestramar::store {

class BoundID {
 public:
  explicit BoundID(std::string_view id) : size_(id.size()) {
    if (size_ <= kInline) {
      std::memcpy(inline_, id.data(), size_);
    } else {
      heap_.assign(id);
    }
  }
  std::string_view view() const {
    return size_ <= kInline ? std::string_view(inline_, size_) : std::string_view(heap_);
  }

 private:
  static constexpr std::size_t kInline = 47;
  std::size_t size_;
  char inline_[kInline];
  std::string heap_;
};

}  // namespace kestramar::store
