#include "internal/ctrlnoise/conn.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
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
      std::memcpy(buf.data(), rraw_.data() + roff_, n);
      roff_ += n;
      if (roff_ == rend_) {
        roff_ = rend_ = 0;
        Done(rraw_);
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

void Conn::ReadFrame() {
  Done(rraw_);
  asio::async_read(*under_, asio::buffer(rlen_), [this](const error_code& ec, std::size_t n) { OnLength(ec, n); });
}

void Conn::OnLength(const error_code& ec, std::size_t n) {
  if (ec) {
    read_failure_ = StreamFailure(ec, n);
    FailRead(ec == asio::error::eof && n > 0 ? MakeError(Errc::kUnexpectedEOF) : ec);
    return;
  }
  const std::size_t len = (std::size_t{rlen_[0]} << 8) | rlen_[1];
  if (len == 0) {
    OnBody(error_code(), 0, 0);
    return;
  }
  Ensure(rraw_, len);
  asio::async_read(*under_, asio::buffer(rraw_.data(), len),
                   [this, len](const error_code& ec2, std::size_t m) { OnBody(ec2, m, len); });
}

void Conn::OnBody(const error_code& ec, std::size_t n, std::size_t len) {
  if (ec) {
    if (ec == asio::error::eof) {
      read_failure_ = base::Failure::Of(kUnexpectedEOF);
      FailRead(MakeError(Errc::kUnexpectedEOF));
    } else {
      read_failure_ = StreamFailure(ec, n);
      FailRead(ec);
    }
    return;
  }
  // A waiting read with room for the whole plaintext gets it decrypted
  // straight into its buffer, saving the copy out of the frame buffer.
  if (!waiting_ && len > noise::kTagSize && rout_.size() >= len - noise::kTagSize) {
    auto pt = recv_.DecryptWithAd({}, std::span<const std::uint8_t>(rraw_.data(), len),
                                  static_cast<std::uint8_t*>(rout_.data()));
    Done(rraw_);
    if (!pt) {
      read_failure_ = pt.error().Wrap("noise");
      FailRead(MakeError(Errc::kDecrypt));
      return;
    }
    rout_ = {};
    auto h = std::move(rh_);
    std::move(h)(error_code(), *pt);
    return;
  }
  auto pt = recv_.DecryptWithAd({}, std::span<const std::uint8_t>(rraw_.data(), len), rraw_.data());
  if (!pt) {
    read_failure_ = pt.error().Wrap("noise");
    FailRead(MakeError(Errc::kDecrypt));
    return;
  }
  roff_ = 0;
  rend_ = *pt;
  if (rend_ == 0) {
    ReadFrame();  // a frame holding only a tag is skipped
    return;
  }
  Deliver();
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
  std::memcpy(rout_.data(), rraw_.data() + roff_, n);
  roff_ += n;
  if (roff_ == rend_) {
    roff_ = rend_ = 0;
    Done(rraw_);
  }
  rout_ = {};
  auto h = std::move(rh_);
  std::move(h)(error_code(), n);
}

void Conn::FailRead(const error_code& ec) {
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
  auto ct = send_.EncryptWithAd({}, std::span(static_cast<const std::uint8_t*>(buf.data()), n), wraw_.data() + 2);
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
