#include "internal/tlspeek/replay_conn.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstring>

namespace kestramar::tlspeek {

namespace asio = boost::asio;

replayConn::replayConn(http::ByteStreamPtr under, Recorded recorded)
    : under_(std::move(under)), rec_(std::move(recorded)) {}

void replayConn::AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) {
  if (at_ >= rec_.size) {
    under_->AsyncReadSome(buf, std::move(handler));
    return;
  }
  const std::size_t n = std::min(buf.size(), rec_.size - at_);
  std::memcpy(buf.data(), rec_.data.get() + at_, n);
  at_ += n;
  if (at_ == rec_.size) {
    rec_ = Recorded{};
    at_ = 0;
  }
  asio::post(under_->get_executor(),
             [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code(), n); });
}

void replayConn::AsyncWaitRead(WaitHandler handler) {
  if (at_ >= rec_.size) {
    under_->AsyncWaitRead(std::move(handler));
    return;
  }
  asio::post(under_->get_executor(), [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
}

}  // namespace kestramar::tlspeek
