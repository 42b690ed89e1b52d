/*
 * Sends and receives length-prefixed frames over an async byte stream and turns asio errors into
 * failures callers can test for. A write joins prefix and payload in one buffer; a read takes the
 * two length bytes, then as many bytes as they name.
 */
#include "internal/ctrlnoise/frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace kestramar::ctrlnoise {

namespace asio = boost::asio;

base::Failure StreamFailure(const boost::system::error_code& ec, std::size_t got) {
  if (ec == asio::error::eof) return got == 0 ? base::Failure::Of(kEOF) : base::Failure::Of(kUnexpectedEOF);
  return base::Failure(ec.message());
}

base::Task<base::Status> writeFrame(http::ByteStream& s, std::span<const std::uint8_t> payload,
                                    std::vector<std::uint8_t>& buf) {
  // The prefix has 16 bits: a length of 65536 would go out as 00 00.
  if (payload.size() > kMaxPayload) co_return base::Fail(kFrameTooLarge);
  // Resized to the exact frame, since the write below sends the whole vector; 300 payload bytes
  // give 302, starting 01 2C.
  buf.resize(2 + payload.size());
  buf[0] = static_cast<std::uint8_t>(payload.size() >> 8);
  buf[1] = static_cast<std::uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(buf.data() + 2, payload.data(), payload.size());
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), WholeFrame{buf.size()},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail(StreamFailure(ec, n));
  co_return base::Ok();
}

base::Task<base::Result<std::span<std::uint8_t>>> readFrame(http::ByteStream& s, std::vector<std::uint8_t>& buf) {
  std::uint8_t hdr[2];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(hdr), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail(StreamFailure(ec, n));
  const std::size_t len = (std::size_t{hdr[0]} << 8) | hdr[1];
  if (buf.size() < len) buf.resize(len);
  if (len > 0) {
    auto [ec2, m] = co_await asio::async_read(s, asio::buffer(buf.data(), len), asio::as_tuple(asio::use_awaitable));
    // The header is already in, so an end here is inside a frame even when m is 0, which
    // StreamFailure would report as kEOF.
    if (ec2) co_return base::Fail(ec2 == asio::error::eof ? base::Failure::Of(kUnexpectedEOF) : StreamFailure(ec2, m));
  }
  co_return std::span<std::uint8_t>(buf.data(), len);
}

}  // namespace kestramar::ctrlnoise
