#pragma once
// An owning pointer to a byte stream that compiles without Asio: the stream
// type itself is declared in byte_stream.h.

#include <memory>

namespace kestramar::http {

class ByteStream;
struct ByteStreamDeleter {
  void operator()(ByteStream* s) const;
};
using ByteStreamPtr = std::unique_ptr<ByteStream, ByteStreamDeleter>;

}  // namespace kestramar::http
