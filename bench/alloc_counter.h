#pragma once
// Counts every allocation of a benchmark program, so that a benchmark can
// report how many its loop made. Include it from the one source file of a
// benchmark program: it replaces the global operator new and delete.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kestramar::benchutil {
inline std::atomic<std::uint64_t> allocations{0};
}  // namespace kestramar::benchutil

void* operator new(std::size_t n) {
  kestramar::benchutil::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
