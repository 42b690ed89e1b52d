#include "internal/ctrlnoise/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <tuple>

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

void Release(std::vector<std::uint8_t>& v) {
  if (v.capacity() > kKeepBuffer) std::vector<std::uint8_t>().swap(v);
}

}  // namespace

const boost::system::error_category& Category() {
  static const NoiseCategory cat;
  return cat;
}
error_code MakeError(Errc e) { return error_code(static_cast<int>(e), Category()); }

struct Conn::Ops {
  static asio::awaitable<std::tuple<error_code, std::size_t>> Read(Conn* c, asio::mutable_buffer out) {
    while (c->roff_ == c->rend_) {
      Release(c->rraw_);
      std::uint8_t hdr[2];
      auto [ec, n] = co_await asio::async_read(*c->under_, asio::buffer(hdr), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        c->read_failure_ = StreamFailure(ec, n);
        if (ec == asio::error::eof && n > 0) co_return std::tuple{MakeError(Errc::kUnexpectedEOF), std::size_t{0}};
        co_return std::tuple{ec, std::size_t{0}};
      }
      const std::size_t len = (std::size_t{hdr[0]} << 8) | hdr[1];
      if (c->rraw_.size() < len) c->rraw_.resize(len);
      if (len > 0) {
        auto [ec2, m] = co_await asio::async_read(*c->under_, asio::buffer(c->rraw_.data(), len),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec2) {
          if (ec2 == asio::error::eof) {
            c->read_failure_ = base::Failure::Of(kUnexpectedEOF);
            co_return std::tuple{MakeError(Errc::kUnexpectedEOF), std::size_t{0}};
          }
          c->read_failure_ = StreamFailure(ec2, m);
          co_return std::tuple{ec2, std::size_t{0}};
        }
      }
      auto pt = c->recv_.DecryptWithAd({}, std::span<const std::uint8_t>(c->rraw_.data(), len), c->rraw_.data());
      if (!pt) {
        c->read_failure_ = pt.error().Wrap("noise");
        co_return std::tuple{MakeError(Errc::kDecrypt), std::size_t{0}};
      }
      c->roff_ = 0;
      c->rend_ = *pt;  // empty plaintext: skipped by the loop
    }
    const std::size_t n = std::min(out.size(), c->rend_ - c->roff_);
    std::memcpy(out.data(), c->rraw_.data() + c->roff_, n);
    c->roff_ += n;
    if (c->roff_ == c->rend_) {
      c->roff_ = c->rend_ = 0;
      Release(c->rraw_);
    }
    co_return std::tuple{error_code(), n};
  }

  static asio::awaitable<std::tuple<error_code, std::size_t>> Write(Conn* c, asio::const_buffer in) {
    const std::size_t n = std::min(in.size(), kMaxPlaintext);
    c->wraw_.resize(2 + n + noise::kTagSize);
    auto ct = c->send_.EncryptWithAd({}, std::span(static_cast<const std::uint8_t*>(in.data()), n),
                                     c->wraw_.data() + 2);
    if (!ct) co_return std::tuple{MakeError(Errc::kNonce), std::size_t{0}};
    c->wraw_[0] = static_cast<std::uint8_t>(*ct >> 8);
    c->wraw_[1] = static_cast<std::uint8_t>(*ct);
    auto [ec, w] = co_await asio::async_write(*c->under_, asio::buffer(c->wraw_.data(), 2 + *ct),
                                              asio::as_tuple(asio::use_awaitable));
    Release(c->wraw_);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    co_return std::tuple{error_code(), n};
  }
};

Conn::Conn(http::ByteStreamPtr under, controlproto::MachineKey peer, noise::CipherState send,
           noise::CipherState recv)
    : under_(std::move(under)), peer_(peer), recv_(std::move(recv)), send_(std::move(send)) {}

Conn::~Conn() = default;

void Conn::AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) {
  if (buf.size() == 0) {
    asio::post(get_executor(), [h = std::move(handler)]() mutable { std::move(h)(error_code(), 0); });
    return;
  }
  asio::co_spawn(get_executor(), Ops::Read(this, buf),
                 [h = std::move(handler)](std::exception_ptr e, std::tuple<error_code, std::size_t> r) mutable {
                   if (e) r = {asio::error::operation_aborted, 0};
                   std::move(h)(std::get<0>(r), std::get<1>(r));
                 });
}

void Conn::AsyncWriteSome(asio::const_buffer buf, IoHandler handler) {
  if (buf.size() == 0) {
    // An empty write sends nothing.
    asio::post(get_executor(), [h = std::move(handler)]() mutable { std::move(h)(error_code(), 0); });
    return;
  }
  asio::co_spawn(get_executor(), Ops::Write(this, buf),
                 [h = std::move(handler)](std::exception_ptr e, std::tuple<error_code, std::size_t> r) mutable {
                   if (e) r = {asio::error::operation_aborted, 0};
                   std::move(h)(std::get<0>(r), std::get<1>(r));
                 });
}

}  // namespace kestramar::ctrlnoise
