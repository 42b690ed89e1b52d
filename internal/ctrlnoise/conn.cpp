#include "internal/ctrlnoise/conn.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "internal/ctrlnoise/frame.h"

namespace kestramar::ctrlnoise {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class NoiseCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ctrlnoise"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kDecrypt:
        return "noise: message authentication failed";
      case Errc::kFrameTooLarge:
        return "noise: frame too large";
      case Errc::kUnexpectedEOF:
        return "unexpected EOF";
      case Errc::kNonce:
        return "noise: nonce exhausted";
    }
    return "noise: unknown error";
  }
};

}  // namespace

const boost::system::error_category& Category() {
  static const NoiseCategory cat;
  return cat;
}
error_code MakeError(Errc e) { return error_code(static_cast<int>(e), Category()); }

Conn::Conn(http::ByteStreamPtr under, controlproto::MachineKey peer, noise::CipherState send,
           noise::CipherState recv, std::shared_ptr<FramePool> pool)
    : under_(std::move(under)),
      peer_(peer),
      pool_(std::move(pool)),
      recv_(std::move(recv)),
      send_(std::move(send)) {}

Conn::~Conn() {
  Done(rraw_);
  Done(wraw_);
}

void Conn::KeepBuffers(bool keep) {
  if (!keep) {
    send_.ReleaseContext();
    recv_.ReleaseContext();
  }
  under_->KeepBuffers(keep);
}

void Conn::Ensure(std::vector<std::uint8_t>& v, std::size_t n) {
  if (v.size() >= n) return;
  if (pool_ && v.capacity() == 0 && n <= FramePool::kBufferSize) {
    v = n <= FramePool::kSmallBufferSize ? pool_->TakeSmall() : pool_->Take();
    return;
  }
  v.resize(n);
}

void Conn::Done(std::vector<std::uint8_t>& v) {
  if (pool_) {
    if (v.capacity() > 0) pool_->Give(std::move(v));
    v = {};
  } else if (v.capacity() > kKeepBuffer) {
    std::vector<std::uint8_t>().swap(v);
  }
}

// The operations below are plain completion handlers rather than a
// coroutine per call: a coroutine's frame and its spawn cost allocations
// on every frame. Each direction has one operation at a time, so its
// handler and buffer live in the Conn.

void Conn::AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) {
  if (buf.size() == 0 || roff_ < rend_) {
    // Bytes already decrypted (or nothing wanted): answered from here.
    const std::size_t n = std::min(buf.size(), rend_ - roff_);
    if (n > 0) {
      std::memcpy(buf.data(), ReadBuffer() + roff_, n);
      roff_ += n;
      if (roff_ == rend_) {
        roff_ = rend_ = 0;
        ReleaseRead();
      }
    }
    asio::post(get_executor(), [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
    return;
  }
  rout_ = buf;
  rh_.swap(handler);  // (Boost 1.81's move assignment of a handler recurses)
  ReadFrame();
}

void Conn::AsyncWaitRead(WaitHandler handler) {
  if (roff_ < rend_) {
    asio::post(get_executor(), [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
    return;
  }
  rw_.swap(handler);
  waiting_ = true;
  ReadFrame();
}

std::size_t Conn::FrameLength() const {
  const std::uint8_t* p = ReadBuffer() + rhead_;
  return (std::size_t{p[0]} << 8) | p[1];
}

bool Conn::FrameAtHand() const {
  const std::size_t have = rtail_ - rhead_;
  return have >= 2 && have >= 2 + FrameLength();
}

void Conn::ReleaseRead() {
  if (rhead_ != rtail_ || roff_ != rend_) return;
  rhead_ = rtail_ = roff_ = rend_ = 0;
  Done(rraw_);
}

void Conn::ReadFrame() {
  if (FrameAtHand()) {
    // Read before, with an earlier frame: handled once this call returned.
    asio::post(get_executor(), [this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired()) Advance();
    });
    return;
  }
  Fill();
}

void Conn::Fill() {
  // Reads start only once the last frame's plaintext has been delivered,
  // so what is left moves to the front.
  const std::size_t have = rtail_ - rhead_;
  if (rhead_ > 0) {
    std::memmove(ReadBuffer(), ReadBuffer() + rhead_, have);
    rhead_ = 0;
    rtail_ = have;
  }
  const std::size_t need = have >= 2 ? 2 + FrameLength() : 2;
  if (need > ReadRoom()) {
    if (rraw_.empty()) {
      Ensure(rraw_, need);
      std::memcpy(rraw_.data(), rinline_.data(), have);
    } else if (pool_) {
      // From a small pooled buffer to a whole-frame one.
      std::vector<std::uint8_t> old = std::move(rraw_);
      rraw_ = {};
      Ensure(rraw_, need);
      std::memcpy(rraw_.data(), old.data(), have);
      pool_->Give(std::move(old));
    } else {
      rraw_.resize(need);
    }
  }
  under_->AsyncReadSome(asio::buffer(ReadBuffer() + rtail_, ReadRoom() - rtail_),
                        [this](const error_code& ec, std::size_t n) { OnRead(ec, n); });
}

void Conn::OnRead(const error_code& ec, std::size_t n) {
  if (ec) {
    const std::size_t have = rtail_ - rhead_;
    read_failure_ = StreamFailure(ec, have);
    FailRead(ec == asio::error::eof && have > 0 ? MakeError(Errc::kUnexpectedEOF) : ec);
    return;
  }
  rtail_ += n;
  Advance();
}

void Conn::Advance() {
  for (;;) {
    if (!FrameAtHand()) {
      Fill();
      return;
    }
    const std::size_t len = FrameLength();
    std::uint8_t* const ct = ReadBuffer() + rhead_ + 2;
    rhead_ += 2 + len;
    // A waiting read with room for the whole plaintext gets it decrypted
    // straight into its buffer, saving the copy out of the frame buffer;
    // otherwise the frame is decrypted in place.
    const bool direct = !waiting_ && len > noise::kTagSize && rout_.size() >= len - noise::kTagSize;
    auto pt = recv_.DecryptWithAd({}, std::span<const std::uint8_t>(ct, len),
                                  direct ? static_cast<std::uint8_t*>(rout_.data()) : ct);
    if (!pt) {
      read_failure_ = pt.error().Wrap("noise");
      FailRead(MakeError(Errc::kDecrypt));
      return;
    }
    if (direct) {
      ReleaseRead();
      rout_ = {};
      auto h = std::move(rh_);
      std::move(h)(error_code(), *pt);
      return;
    }
    if (*pt == 0) {
      ReleaseRead();  // a frame holding only a tag is skipped
      continue;
    }
    roff_ = static_cast<std::size_t>(ct - ReadBuffer());
    rend_ = roff_ + *pt;
    Deliver();
    return;
  }
}

bool Conn::EndWait(const error_code& ec) {
  if (!waiting_) return false;
  waiting_ = false;
  auto h = std::move(rw_);
  std::move(h)(ec);
  return true;
}

void Conn::Deliver() {
  if (EndWait(error_code())) return;
  const std::size_t n = std::min(rout_.size(), rend_ - roff_);
  std::memcpy(rout_.data(), ReadBuffer() + roff_, n);
  roff_ += n;
  if (roff_ == rend_) {
    roff_ = rend_ = 0;
    ReleaseRead();
  }
  rout_ = {};
  auto h = std::move(rh_);
  std::move(h)(error_code(), n);
}

void Conn::FailRead(const error_code& ec) {
  // What was read past the failure is of no use.
  rhead_ = rtail_ = roff_ = rend_ = 0;
  Done(rraw_);
  if (EndWait(ec)) return;
  rout_ = {};
  auto h = std::move(rh_);
  std::move(h)(ec, 0);
}

void Conn::AsyncWriteSome(asio::const_buffer buf, IoHandler handler) {
  if (buf.size() == 0) {
    // An empty write sends nothing.
    asio::post(get_executor(), [h = std::move(handler)]() mutable { std::move(h)(error_code(), 0); });
    return;
  }
  const std::size_t n = std::min(buf.size(), kMaxPlaintext);
  Ensure(wraw_, 2 + n + noise::kTagSize);
  auto ct =
      send_.EncryptWithAd({}, std::span(static_cast<const std::uint8_t*>(buf.data()), n), wraw_.data() + 2);
  if (!ct) {
    Done(wraw_);
    asio::post(get_executor(),
               [h = std::move(handler)]() mutable { std::move(h)(MakeError(Errc::kNonce), 0); });
    return;
  }
  wraw_[0] = static_cast<std::uint8_t>(*ct >> 8);
  wraw_[1] = static_cast<std::uint8_t>(*ct);
  wh_.swap(handler);
  asio::async_write(*under_, asio::buffer(wraw_.data(), 2 + *ct), WholeFrame{2 + *ct},
                    [this, n](const error_code& ec, std::size_t) {
                      Done(wraw_);
                      auto h = std::move(wh_);
                      std::move(h)(ec, ec ? 0 : n);
                    });
}

}  // namespace kestramar::ctrlnoise
