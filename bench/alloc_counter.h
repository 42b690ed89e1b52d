#pragma once
// Counts every allocation of a benchmark program, so that a benchmark can
// report how many its loop made. Include it from the one source file of a
// benchmark program: it replaces the global operator new and delete, and
// aligned_alloc, through which Asio takes the memory of the handlers it
// cannot recycle (those posted from threads outside its own).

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
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  kestramar::benchutil::allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// posix_memalign's memory is freed with free, as aligned_alloc's is.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
  kestramar::benchutil::allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  return posix_memalign(&p, alignment, n ? n : 1) == 0 ? p : nullptr;
}
