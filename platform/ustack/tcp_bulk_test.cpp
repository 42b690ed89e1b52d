// 64 MiB each way over one connection between two stacks under loss,
// reordering and duplication with each congestion control. This program is
// compiled optimised and without sanitizers, which would take the rows past
// any sensible time limit; ustack_test runs the same rows at 8 MiB with them.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/ustack/transfer_testing.h"

namespace kestramar::ustack::testutil {
namespace {

class TcpBulk : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TcpBulk, SixtyFourMebibytesEachWayArriveWholeAndInOrder) { RunTransfer(GetParam()); }

constexpr std::size_t kBytes = 64u << 20;

INSTANTIATE_TEST_SUITE_P(
    Impaired, TcpBulk,
    ::testing::Values(TransferCase{"clean newreno", 0, 0, 0, CongestionControl::kNewReno, kBytes},
                      TransferCase{"1% loss cubic", 0.01, 0, 0, CongestionControl::kCubic, kBytes},
                      TransferCase{"1% loss newreno", 0.01, 0, 0, CongestionControl::kNewReno, kBytes},
                      TransferCase{"5% loss cubic", 0.05, 0, 0, CongestionControl::kCubic, kBytes},
                      TransferCase{"5% loss newreno", 0.05, 0, 0, CongestionControl::kNewReno, kBytes},
                      TransferCase{"10% reordering, 1% duplication cubic", 0, 0.10, 0.01, CongestionControl::kCubic,
                                   kBytes},
                      TransferCase{"10% reordering, 1% duplication newreno", 0, 0.10, 0.01,
                                   CongestionControl::kNewReno, kBytes}),
    [](const ::testing::TestParamInfo<TransferCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

}  // namespace
}  // namespace kestramar::ustack::testutil
