#pragma once
// Congestion windows: NewReno and CUBIC, both counting acknowledged bytes
// rather than acknowledgements. Pure arithmetic on the times given.

#include <chrono>
#include <cstdint>

namespace kestramar::ustack {

enum class CongestionControl : std::uint8_t { kCubic, kNewReno };

namespace internal {

class Congestion {
 public:
  using Duration = std::chrono::nanoseconds;
  using Time = std::chrono::nanoseconds;  // since any fixed origin

  Congestion(CongestionControl kind, std::uint32_t mss);

  std::uint32_t cwnd() const { return cwnd_; }
  std::uint32_t ssthresh() const { return ssthresh_; }
  void SetMss(std::uint32_t mss);

  // `acked` new bytes acknowledged outside recovery, with `in_flight`
  // before the acknowledgement.
  void OnAck(std::uint32_t acked, std::uint32_t in_flight, Time now, Duration srtt);
  // Loss found by duplicate acknowledgements or SACK: the window drops
  // and recovery starts.
  void OnLoss(std::uint32_t in_flight, Time now);
  // Recovery ended: the window is the threshold.
  void OnRecoveryEnd();
  // A retransmission timeout: back to one segment.
  void OnTimeout(std::uint32_t in_flight);
  // Recovery (RFC 6582): the window grows by what each partial
  // acknowledgement covered, less what was retransmitted.
  void SetWindow(std::uint32_t cwnd) { cwnd_ = cwnd; }

 private:
  void CubicAvoid(std::uint32_t acked, Time now, Duration srtt);

  CongestionControl kind_;
  std::uint32_t mss_;
  std::uint32_t cwnd_;
  std::uint32_t ssthresh_ = 0x7fffffff;
  std::uint32_t bytes_acked_ = 0;  // avoidance: bytes towards the next segment of growth
  // CUBIC
  double w_max_ = 0;  // in segments
  double k_ = 0;      // seconds
  double w_est_ = 0;  // segments, the Reno-friendly estimate
  bool epoch_ = false;
  Time epoch_start_{};
};

}  // namespace internal
}  // namespace kestramar::ustack
