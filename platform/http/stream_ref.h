#pragma once
// Lets a layered Asio stream (an SSL stream, for one) run over a type-erased
// byte stream. `Ptr` decides who owns the stream underneath: ByteStreamPtr
// hands it to the layer, a plain ByteStream* leaves it with the caller.
#include <utility>

#include "platform/http/byte_stream.h"

namespace kestramar::http {

template <class Ptr>
class StreamRef {
 public:
  using executor_type = ByteStream::executor_type;
  using lowest_layer_type = StreamRef;

  explicit StreamRef(Ptr s) : s_(std::move(s)) {}

  executor_type get_executor() { return s_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return s_->async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return s_->async_write_some(b, std::forward<Token>(t));
  }

  ByteStream& get() { return *s_; }
  const ByteStream& get() const { return *s_; }

 private:
  Ptr s_;
};

}  // namespace kestramar::http
