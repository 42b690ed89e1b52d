#include "platform/packet/buffer.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/alloc_counter.h"

namespace kestramar::packet {
namespace {

TEST(BufferPool, EveryHandleGivesItsBufferBack) {
  BufferPool pool;
  {
    Buffer a = pool.Get();
    EXPECT_EQ(a.capacity(), kBufferSize);
    EXPECT_EQ(pool.FreeCount(), 0u);
  }
  EXPECT_EQ(pool.FreeCount(), 1u);  // destroyed
  Buffer b = pool.Get();
  Buffer c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(pool.FreeCount(), 0u);
  Buffer d = pool.Get();
  d = std::move(c);  // the buffer d held goes back
  EXPECT_EQ(pool.FreeCount(), 1u);
  d.Reset();
  d.Reset();  // once only
  EXPECT_EQ(pool.FreeCount(), 2u);
  Buffer big = pool.Get(9000);  // larger than a pooled buffer: a plain one of its size
  EXPECT_EQ(big.capacity(), 9000u);
  EXPECT_EQ(pool.FreeCount(), 2u);
  big.Reset();
  EXPECT_EQ(pool.FreeCount(), 2u);  // outside this pool's rule: freed
}

TEST(BufferPool, ReturnRules) {
  struct Case {
    std::size_t size;
    bool shared_keeps, exact_keeps;
  };
  const Case cases[] = {{2048, true, true}, {4096, true, false}, {131070, true, false},
                        {131071, false, false}, {200000, false, false}};
  BufferPool exact;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::size_t shared_before = SharedPool().FreeCount(), exact_before = exact.FreeCount();
    SharedPool().Get(c.size).Reset();
    exact.Get(c.size).Reset();
    EXPECT_EQ(SharedPool().FreeCount() - shared_before, c.shared_keeps ? 1u : 0u);
    EXPECT_EQ(exact.FreeCount() - exact_before, c.exact_keeps ? 1u : 0u);
  }
}

TEST(BufferPool, KeepsAtMostItsBoundAfterManyWereOut) {
  BufferPool pool;
  std::vector<Buffer> out;
  out.reserve(100000);
  for (int i = 0; i < 100000; ++i) out.push_back(pool.Get());
  out.clear();
  EXPECT_EQ(pool.FreeCount(), 4096u);
  BufferPool none(BufferPoolOptions{.max_free = 0});
  none.Get().Reset();
  EXPECT_EQ(none.FreeCount(), 0u);
}

TEST(BufferPool, SteadyGetAndPutAllocatesNothing) {
  BufferPool pool;
  pool.Get().Reset();
  const auto before = benchutil::allocations.load();
  for (int i = 0; i < 10000; ++i) {
    Buffer b = pool.Get();
    b.data()[kHeadroom] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(benchutil::allocations.load() - before, 0u);
  // Segment buffers too: a pool whose return rule starts above 2,048 bytes
  // hands back what it keeps for any size up to that rule.
  SegmentPool().Get(kSegmentBufferSize).Reset();
  const auto segments_before = benchutil::allocations.load();
  for (int i = 0; i < 1000; ++i) {
    Buffer b = SegmentPool().Get(i % 2 ? kSegmentBufferSize : 100);
    ASSERT_EQ(b.capacity(), kSegmentBufferSize);
  }
  EXPECT_EQ(benchutil::allocations.load() - segments_before, 0u);
}

TEST(BufferPool, ManyThreadsShareOnePool) {
  BufferPool pool(BufferPoolOptions{.max_free = 64});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool, t] {
      std::vector<Buffer> held;
      for (int i = 0; i < 20000; ++i) {
        Buffer b = pool.Get();
        b.data()[0] = static_cast<std::uint8_t>(t);
        b.data()[kBufferSize - 1] = static_cast<std::uint8_t>(i);
        held.push_back(std::move(b));
        if (held.size() > static_cast<std::size_t>(i % 16)) {
          for (auto& h : held) ASSERT_EQ(h.data()[0], t);  // nobody else holds it
          held.clear();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(pool.FreeCount(), 64u);
}

}  // namespace
}  // namespace kestramar::packet
