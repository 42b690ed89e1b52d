#pragma once
// Closes a stream when a context ends while something waits on the stream
// (a TLS or WebSocket handshake, the Noise handshake, the HTTP/2 set-up),
// so that the wait ends at once. Made and destroyed on the stream's
// executor; the stream must outlive the guard. Internal to the package.

#include <boost/asio/post.hpp>
#include <memory>

#include "platform/base/context.h"
#include "platform/http/byte_stream.h"

namespace kestramar::controlclient {

class closeOnCancel {
 public:
  closeOnCancel(const base::Context& ctx, http::ByteStream* s) : state_(std::make_shared<state>()) {
    state_->s = s;
    reg_ = ctx.OnCancel([st = state_, ex = s->get_executor()] {
      boost::asio::post(ex, [st] {
        if (st->s) st->s->Close();
      });
    });
  }
  ~closeOnCancel() { state_->s = nullptr; }
  closeOnCancel(const closeOnCancel&) = delete;
  closeOnCancel& operator=(const closeOnCancel&) = delete;

 private:
  struct state {
    http::ByteStream* s = nullptr;
  };
  std::shared_ptr<state> state_;
  base::Context::Registration reg_;
};

}  // namespace kestramar::controlclient
