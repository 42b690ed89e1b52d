#include "platform/ustack/tcp_congestion.h"

#include <algorithm>
#include <cmath>

namespace kestramar::ustack::internal {

namespace {
constexpr double kBeta = 0.7, kC = 0.4;
std::uint32_t InitialWindow(std::uint32_t mss) {
  // RFC 5681: at most 4 segments for small ones, 3 or 2 above.
  if (mss > 2190) return 2 * mss;
  if (mss > 1095) return 3 * mss;
  return 4 * mss;
}
}  // namespace

Congestion::Congestion(CongestionControl kind, std::uint32_t mss) : kind_(kind), mss_(mss), cwnd_(InitialWindow(mss)) {}

void Congestion::SetMss(std::uint32_t mss) {
  mss_ = mss;
  cwnd_ = InitialWindow(mss);
}

void Congestion::OnAck(std::uint32_t acked, std::uint32_t in_flight, Time now, Duration srtt) {
  // A window the sender does not fill is not grown (RFC 7661's rule,
  // kept simple: only when at least half of it was in use).
  if (in_flight + 2 * mss_ < cwnd_ / 2 && cwnd_ > InitialWindow(mss_)) return;
  if (cwnd_ < ssthresh_) {
    // Slow start with byte counting, at most two segments per
    // acknowledgement (RFC 3465, L = 2).
    cwnd_ += std::min(acked, 2 * mss_);
    if (cwnd_ > ssthresh_ && kind_ == CongestionControl::kCubic && !epoch_) {
      // Leaving slow start: the cubic curve starts here.
      w_max_ = static_cast<double>(cwnd_) / mss_;
    }
    return;
  }
  if (kind_ == CongestionControl::kNewReno) {
    bytes_acked_ += acked;
    if (bytes_acked_ >= cwnd_) {
      bytes_acked_ -= cwnd_;
      cwnd_ += mss_;
    }
    return;
  }
  CubicAvoid(acked, now, srtt);
}

void Congestion::CubicAvoid(std::uint32_t acked, Time now, Duration srtt) {
  const double cwnd_seg = static_cast<double>(cwnd_) / mss_;
  if (!epoch_) {
    epoch_ = true;
    epoch_start_ = now;
    if (w_max_ < cwnd_seg) w_max_ = cwnd_seg;
    k_ = std::cbrt((w_max_ - cwnd_seg) / kC);
    w_est_ = cwnd_seg;
  }
  const double t = std::chrono::duration<double>(now - epoch_start_ + srtt).count();
  const double target_raw = kC * std::pow(t - k_, 3) + w_max_;
  // The target for one round trip ahead, within [cwnd, 1.5 cwnd].
  const double target = std::clamp(target_raw, cwnd_seg, 1.5 * cwnd_seg);
  // The Reno-friendly region (RFC 9438 4.3).
  const double alpha = 3 * (1 - kBeta) / (1 + kBeta);
  w_est_ += alpha * static_cast<double>(acked) / static_cast<double>(cwnd_);
  double grow_seg;
  if (w_est_ > target) {
    grow_seg = (w_est_ - cwnd_seg) * static_cast<double>(acked) / mss_ / std::max(cwnd_seg, 1.0);
  } else {
    grow_seg = (target - cwnd_seg) / cwnd_seg * static_cast<double>(acked) / mss_;
  }
  bytes_acked_ += static_cast<std::uint32_t>(std::max(0.0, grow_seg) * mss_);
  if (bytes_acked_ >= mss_) {
    const std::uint32_t add = bytes_acked_ / mss_ * mss_;
    cwnd_ += add;
    bytes_acked_ -= add;
  }
}

void Congestion::OnLoss(std::uint32_t in_flight, Time /*now*/) {
  const std::uint32_t flight = std::max(in_flight, 2 * mss_);
  if (kind_ == CongestionControl::kNewReno) {
    ssthresh_ = std::max(flight / 2, 2 * mss_);
  } else {
    const double cwnd_seg = static_cast<double>(cwnd_) / mss_;
    // Fast convergence (RFC 9438 4.7).
    w_max_ = cwnd_seg < w_max_ ? cwnd_seg * (1 + kBeta) / 2 : cwnd_seg;
    ssthresh_ = std::max(static_cast<std::uint32_t>(static_cast<double>(flight) * kBeta), 2 * mss_);
    epoch_ = false;
  }
  cwnd_ = ssthresh_ + 3 * mss_;
  bytes_acked_ = 0;
}

void Congestion::OnRecoveryEnd() {
  cwnd_ = ssthresh_;
  bytes_acked_ = 0;
}

void Congestion::OnTimeout(std::uint32_t in_flight) {
  const std::uint32_t flight = std::max(in_flight, 2 * mss_);
  if (kind_ == CongestionControl::kNewReno) {
    ssthresh_ = std::max(flight / 2, 2 * mss_);
  } else {
    w_max_ = static_cast<double>(cwnd_) / mss_;
    ssthresh_ = std::max(static_cast<std::uint32_t>(static_cast<double>(flight) * kBeta), 2 * mss_);
    epoch_ = false;
  }
  cwnd_ = mss_;
  bytes_acked_ = 0;
}

}  // namespace kestramar::ustack::internal
