#include "platform/http/testing/recorder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace kestramar::http {

void Recorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Recorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

Task<base::Status> Recorder::FlushAsync() {
  ++flushes_;
  co_return base::Ok();
}

void ServeRecorded(const Handler& h, Request& r, Recorder& w) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, h(w, r), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestramar::http
