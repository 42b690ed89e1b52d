#pragma once
// A set of IP addresses in one flat open-addressing table: building it from
// the tens of thousands of addresses of a large organisation costs no
// allocation per address, which a node-based set would.

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "platform/netip/netip.h"

namespace kestramar::core {

class AddrSet {
 public:
  AddrSet() = default;
  // Room for `expected` addresses without growing.
  explicit AddrSet(std::size_t expected);
  AddrSet(std::initializer_list<netip::Addr> addrs);

  // Adds `addr`; the zero value (no address) is never added.
  void Insert(const netip::Addr& addr);
  bool Contains(const netip::Addr& addr) const;
  std::size_t Size() const { return size_; }
  // The members in ascending order.
  std::vector<netip::Addr> Sorted() const;

 private:
  std::size_t SlotOf(const netip::Addr& addr) const;
  void Grow();

  // Empty slots hold the zero value; the length is zero or a power of two,
  // at least twice the number of members.
  std::vector<netip::Addr> slots_;
  std::size_t size_ = 0;
};

}  // namespace kestramar::core
