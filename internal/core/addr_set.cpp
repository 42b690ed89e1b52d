#include "internal/core/addr_set.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace kestramar::core {

using netip::Addr;

AddrSet::AddrSet(std::size_t expected) : slots_(std::bit_ceil(std::max<std::size_t>(2 * expected, 16))) {}

AddrSet::AddrSet(std::initializer_list<Addr> addrs) : AddrSet(addrs.size()) {
  for (const Addr& a : addrs) Insert(a);
}

namespace {

// Addr::Hash mixed once more (the splitmix64 finaliser): its low bits follow
// the address closely, and a run of consecutive addresses would otherwise
// fill one stretch of the table.
std::uint64_t Spread(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

}  // namespace

// The slot that holds `addr`, or the empty slot where it would go (linear
// probing). The table is never full.
std::size_t AddrSet::SlotOf(const Addr& addr) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Spread(addr.Hash()) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == addr || !slots_[i].IsValid()) return i;
  }
}

void AddrSet::Grow() {
  std::vector<Addr> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(2 * old.size(), 16), Addr());
  for (const Addr& a : old) {
    if (a.IsValid()) slots_[SlotOf(a)] = a;
  }
}

void AddrSet::Insert(const Addr& addr) {
  if (!addr.IsValid()) return;
  if (2 * (size_ + 1) > slots_.size()) Grow();
  Addr& slot = slots_[SlotOf(addr)];
  if (slot.IsValid()) return;
  slot = addr;
  ++size_;
}

bool AddrSet::Contains(const Addr& addr) const {
  if (slots_.empty() || !addr.IsValid()) return false;
  return slots_[SlotOf(addr)].IsValid();
}

std::vector<Addr> AddrSet::Sorted() const {
  std::vector<Addr> out;
  out.reserve(size_);
  for (const Addr& a : slots_) {
    if (a.IsValid()) out.push_back(a);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestramar::core
