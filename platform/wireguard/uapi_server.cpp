#include "platform/wireguard/uapi_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <fmt/format.h>

#include "platform/base/task_group.h"
#include "platform/base/watched_count.h"

namespace kestramar::wireguard {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

std::string UapiSocketPath(std::string_view name, std::string_view dir) {
  return fmt::format("{}/{}.sock", dir, name);
}

struct UapiServer::Impl {
  Impl(asio::any_io_executor e, Device& d, std::string p, const base::Clock& c, base::Logger l)
      : ex(std::move(e)), device(d), path(std::move(p)), clock(c), log(std::move(l)), group(ex, log) {}

  asio::any_io_executor ex;
  Device& device;
  std::string path;
  const base::Clock& clock;
  base::Logger log;
  base::TaskGroup group;
  std::unique_ptr<local::acceptor> acceptor;
  base::WatchedCount connections;
  bool listening = false;

  base::Task<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec != asio::error::operation_aborted) log.Error("control socket: accepting", {{"cause", ec.message()}});
        co_return;
      }
      if (!connections.TryAdd(kUapiMaxConnections)) {
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      auto st = group.Spawn("uapi connection", Serve(std::make_shared<local::socket>(std::move(sock))));
      if (!st) connections.Sub();
    }
  }

  base::Task<void> Serve(std::shared_ptr<local::socket> sock) {
    struct Leave {
      base::WatchedCount& n;
      ~Leave() { n.Sub(); }
    } leave{connections};
    asio::streambuf in(kUapiMaxRequest);
    auto strand = group.executor();
    // Silence closes the connection: the timer closes the socket on the
    // group's strand, which ends the read. It is armed again before each
    // answer goes out, so a client that has its answer knows it runs.
    auto arm = [&] {
      return clock.After(kUapiIdle, [sock, strand] {
        asio::post(strand, [sock] {
          boost::system::error_code ignored;
          sock->close(ignored);
        });
      });
    };
    auto timer = arm();
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*sock, in, "\n\n", asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string request(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
      in.consume(n);
      const std::size_t nl = request.find('\n');
      const std::string op = request.substr(0, nl);
      std::string answer;
      if (op == "get=1") {
        answer = device.IpcGet() + "errno=0\n\n";
      } else if (op == "set=1") {
        auto st = device.IpcSet(std::string_view(request).substr(nl + 1));
        answer = fmt::format("errno={}\n\n", st ? 0 : IpcErrnoOf(st.error()));
      } else {
        answer = fmt::format("errno={}\n\n", EINVAL);
        timer = arm();
        auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        static_cast<void>(wn);
        co_return;
      }
      timer = arm();
      auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      static_cast<void>(wn);
      if (wec) co_return;
    }
  }
};

UapiServer::UapiServer(asio::any_io_executor ex, Device& device, std::string path, const base::Clock& clock,
                       base::Logger log)
    : impl_(std::make_shared<Impl>(std::move(ex), device, std::move(path), clock, std::move(log))) {}

UapiServer::~UapiServer() { Close(); }

base::Status UapiServer::Start(base::Context) {
  auto& im = *impl_;
  const std::string dir = im.path.substr(0, im.path.rfind('/'));
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(fmt::format("control socket: making {}: {}", dir, std::strerror(errno)));
  }
  ::unlink(im.path.c_str());
  im.acceptor = std::make_unique<local::acceptor>(im.group.executor());
  boost::system::error_code ec;
  im.acceptor->open(local(), ec);
  if (!ec) im.acceptor->bind(local::endpoint(im.path), ec);
  if (!ec) im.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(fmt::format("control socket: listen {}: {}", im.path, ec.message()));
  ::chmod(im.path.c_str(), 0700);
  im.listening = true;
  return im.group.Spawn("uapi accept", im.Accept());
}

std::size_t UapiServer::Connections() const { return impl_->connections.Load(); }
bool UapiServer::WaitConnections(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->connections.WaitFor(n, limit);
}

void UapiServer::Close() {
  auto& im = *impl_;
  im.group.Close();
  if (im.listening) {
    im.listening = false;
    ::unlink(im.path.c_str());
  }
}

}  // namespace kestramar::wireguard
