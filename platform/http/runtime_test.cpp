#include "platform/http/runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <iterator>
#include <vector>

namespace kestramar::http {
namespace {

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// The records are made with as many descriptors open at once as the limit
// allows, less a spare share that the server's own connections and files
// may take meanwhile; every one is closed again, also when the limit cuts
// the making short, and the loops serve as before.
TEST(Runtime, ReservingSocketRecordsLeavesNoDescriptorOpen) {
  Runtime rt{2, 1};
  const std::size_t open = OpenDescriptors();
  const std::size_t made = rt.ReserveSocketRecords();
  EXPECT_GT(made, 0u);
  EXPECT_LE(made, 32768u);
  EXPECT_EQ(OpenDescriptors(), open);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for 100 more, 64 of which stay spare: each loop's share (half the
  // limit) is more than the rest, so both loops stop at the ceiling.
  rlimit tight = saved;
  tight.rlim_cur = open + 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::size_t cut_short = rt.ReserveSocketRecords();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(cut_short, 0u);
  // `open` counted the listing's own descriptor: one more is free.
  EXPECT_LE(cut_short, 2 * (100u + 1u - 64u));
  EXPECT_EQ(OpenDescriptors(), open);

  for (unsigned i = 0; i < rt.ConnectionLoops(); ++i) {
    std::promise<void> ran;
    boost::asio::post(rt.ConnectionLoop(i), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

// Every loop's reactor is open once the runtime is made: the first socket
// on any loop, the shared one included, opens no descriptor of its own.
TEST(Runtime, FirstSocketsOnTheLoopsOpenNoMoreDescriptors) {
  Runtime rt{2, 1};
  const std::size_t open = OpenDescriptors();
  {
    boost::asio::ip::udp::socket shared(rt.io());
    std::vector<boost::asio::ip::udp::socket> loops;
    for (unsigned i = 0; i < rt.ConnectionLoops(); ++i) loops.emplace_back(rt.ConnectionLoop(i));
    EXPECT_EQ(OpenDescriptors(), open);
  }
  EXPECT_EQ(OpenDescriptors(), open);
}

}  // namespace
}  // namespace kestramar::http
