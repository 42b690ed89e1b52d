// The byte stream's deleter and the defaults of its optional operations.

#include "platform/http/byte_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace kestramar::http {

namespace asio = boost::asio;

void ByteStreamDeleter::operator()(ByteStream* s) const { delete s; }

void ByteStream::AsyncWaitRead(WaitHandler handler) {
  asio::post(get_executor(), [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
}

void ByteStream::AsyncShutdownWrite(WaitHandler handler) {
  asio::post(get_executor(), [h = std::move(handler)]() mutable {
    std::move(h)(boost::system::error_code(asio::error::operation_not_supported));
  });
}

}  // namespace kestramar::http
