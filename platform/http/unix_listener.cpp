// A listener on a Unix-domain stream socket, whose connections carry the
// peer's user id.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"

namespace kestramar::http {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

class UnixStream final : public ByteStream {
 public:
  UnixStream(local::socket s, std::string local_addr) : s_(std::move(s)), local_(std::move(local_addr)) {}
  executor_type get_executor() override { return s_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override { s_.async_read_some(buf, std::move(h)); }
  void AsyncWriteSome(asio::const_buffer buf, IoHandler h) override { s_.async_write_some(buf, std::move(h)); }
  void AsyncWaitRead(WaitHandler h) override { s_.async_wait(local::socket::wait_read, std::move(h)); }
  // The shutdown itself happens at once; only its result is posted, so the handler runs later from
  // the executor and not inside the caller's own stack.
  void AsyncShutdownWrite(WaitHandler h) override {
    boost::system::error_code ec;
    s_.shutdown(local::socket::shutdown_send, ec);
    asio::post(s_.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  // Pending reads, writes and waits finish with operation_aborted. The error of the close itself
  // is dropped, as there is no caller to hand it to.
  void Close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }
  std::string RemoteAddress() const override { return "unix"; }
  std::string LocalAddress() const override { return local_; }

 private:
  local::socket s_;
  std::string local_;
};

std::string Errno(int err) { return std::strerror(err); }

// The peer's user id, from the socket's peer credentials.
std::optional<std::uint32_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The length check refuses a partly filled structure. A nullopt doesn't refuse the connection:
  // AcceptNext still delivers it, with peer_uid empty.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return static_cast<std::uint32_t>(cred.uid);
}

// Accept and Close only post to the strand, and the posted handlers hold the State by shared_ptr,
// so they may run after the listener is gone. The acceptor and the closed flag are touched on that
// strand alone once the listener exists, so they need no lock.
class UnixListener final : public Listener {
 public:
  // state_ is declared before path_, so State gets its copy of path before the string is moved
  // away. Reordering the members would break that.
  UnixListener(asio::io_context& io, local::acceptor acceptor, std::string path, ino_t ino)
      : state_(std::make_shared<State>(io, std::move(acceptor), path)), path_(std::move(path)), ino_(ino) {}
  ~UnixListener() override {
    Close();
    // Removes the socket file, unless another server has replaced it.
    struct stat st {};
    // Close has only been posted here, so the file may go before the acceptor is closed. lstat
    // doesn't follow a symlink, and the inode must equal the one ListenUnix recorded after its
    // bind.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino_) ::unlink(path_.c_str());
  }

  void Accept(std::function<void(base::Result<Conn>)> done) override {
    asio::post(state_->strand, [state = state_, done = std::move(done)]() mutable {
      if (state->closed) {
        done(base::Fail(kListenerClosed));
        return;
      }
      AcceptNext(std::move(state), std::move(done));
    });
  }
  // May be called more than once. Closing the acceptor ends waiting accepts with
  // operation_aborted, and an Accept that reaches the strand later sees closed; both report
  // kListenerClosed.
  void Close() override {
    asio::post(state_->strand, [state = state_] {
      state->closed = true;
      boost::system::error_code ec;
      state->acceptor.close(ec);
    });
  }
  std::string Addr() const override { return path_; }

 private:
  struct State {
    State(asio::io_context& i, local::acceptor a, std::string p)
        : io(i), strand(a.get_executor()), acceptor(std::move(a)), path(std::move(p)) {}
    asio::io_context& io;
    // Must stay declared before acceptor: it is built from the executor of the parameter that
    // acceptor's initialiser then moves from.
    asio::strand<asio::any_io_executor> strand;
    local::acceptor acceptor;
    std::string path;
    bool closed = false;
  };

  // accept4, so that the socket is close-on-exec from its first moment;
  // waits in the reactor only when nothing is pending.
  static void AcceptNext(std::shared_ptr<State> state, std::function<void(base::Result<Conn>)> done) {
    // The listening descriptor is non-blocking, so an empty queue gives EAGAIN here instead of
    // holding up an io thread.
    const int fd = ::accept4(state->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      // An interrupted call or a connection dropped while queued isn't a failure of the listener.
      // Both take the wait path too, which ends at once if another connection is pending.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        // The lambda copies state and doesn't move it, because the same call expression also reads
        // state->acceptor and state->strand.
        state->acceptor.async_wait(
            local::acceptor::wait_read,
            asio::bind_executor(state->strand, [state, done = std::move(done)](boost::system::error_code ec) mutable {
              // The flag is needed besides the error code: a wait may have succeeded just before
              // Close ran, and accept4 would then be called on a closed acceptor.
              if (state->closed || ec == asio::error::operation_aborted) {
                done(base::Fail(kListenerClosed));
                return;
              }
              if (ec) {
                done(base::Fail("accept: " + ec.message()));
                return;
              }
              // Readiness is only a hint, since another outstanding Accept may have taken the
              // connection; the new round then finds EAGAIN and waits again.
              AcceptNext(std::move(state), std::move(done));
            }));
        return;
      }
      done(base::Fail("accept: " + Errno(err)));
      return;
    }
    Conn c;
    c.peer_uid = PeerUID(fd);
    boost::system::error_code ec;
    // Each connection gets a strand of its own, so its handlers are serialised with each other but
    // not with the listener or other connections.
    local::socket socket(asio::make_strand(state->io));
    // On success the socket owns fd. On failure it is still ours and must be closed by hand.
    socket.assign(local(), fd, ec);
    if (ec) {
      ::close(fd);
      done(base::Fail("accept: " + ec.message()));
      return;
    }
    c.remote_addr = "unix";
    c.local_addr = state->path;
    c.stream = ByteStreamPtr(new UnixStream(std::move(socket), state->path));
    done(std::move(c));
  }

  std::shared_ptr<State> state_;
  std::string path_;
  ino_t ino_;
};

// Makes the missing directories above `path` with mode 0755.
base::Status MakeParents(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return base::Ok();
  std::filesystem::path at;
  // For /run/a/b.sock this tries /, /run and /run/a in turn. A directory that already exists gives
  // EEXIST and keeps its mode; only those made here are set to 0755.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) {
      // Not narrowed by the umask.
      if (::chmod(at.c_str(), 0755) != 0) return base::Fail(fmt::format("chmod {}: {}", at.string(), Errno(errno)));
    } else if (errno != EEXIST) {
      return base::Fail(fmt::format("mkdir {}: {}", at.string(), Errno(errno)));
    }
  }
  return base::Ok();
}

// Whether a server accepts on the socket at `addr`: true, false (nobody
// does: the file is stale) or a failure that says neither.
base::Result<bool> Answers(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", Errno(errno)));
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc == 0 || err == EAGAIN) return true;  // EAGAIN: accepting, its queue full
  if (err == ECONNREFUSED) return false;
  // A permission error, for example, ends here, and the caller then leaves the file in place.
  return base::Fail(fmt::format("connect: {}", Errno(err)));
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenUnix(asio::io_context& io, std::string_view path_view) {
  const std::string path(path_view);
  auto fail = [&](std::string cause) { return base::Fail(fmt::format("listen unix {}: {}", path, cause)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed addr already holds: with a 108-byte
  // sun_path, 107 bytes pass and 108 are refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail("path empty or too long");
  std::memcpy(addr.sun_path, path.data(), path.size());

  if (base::Status made = MakeParents(path); !made) return fail(made.error().message());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("a file that is not a socket is in the way");
    auto answers = Answers(addr);
    if (!answers) return fail(answers.error().message());
    if (*answers) return std::unexpected(base::Failure::Of(kUnixSocketInUse).Wrap(fmt::format("listen unix {}", path)));
    // ENOENT is fine: somebody else removed the stale file first.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(fmt::format("remove stale socket: {}", Errno(errno)));
  } else if (errno != ENOENT) {
    return fail(Errno(errno));
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", Errno(errno)));
  // bind creates the file and fails if one exists, so a server that took the path since the check
  // above shows up as EADDRINUSE and is reported as the same kind of failure.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return std::unexpected(base::Failure::Of(kUnixSocketInUse).Wrap(fmt::format("listen unix {}", path)));
    return fail(fmt::format("bind: {}", Errno(err)));
  }
  // For use only between bind and a successful assign: before that the file isn't ours, and
  // afterwards the acceptor owns fd. The callers format errno before the call, so close can't
  // spoil it.
  auto undo = [&](std::string cause) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::move(cause));
  };
  // bind applied the umask, and connecting needs write permission on the file. This comes before
  // listen, so the mode is in place when the first client can be queued.
  if (::chmod(path.c_str(), 0666) != 0) return undo(fmt::format("chmod: {}", Errno(errno)));
  // Overwrites what st held about an earlier file; the new inode is what the destructor compares.
  if (::lstat(path.c_str(), &st) != 0) return undo(fmt::format("stat: {}", Errno(errno)));
  if (::listen(fd, SOMAXCONN) != 0) return undo(fmt::format("listen: {}", Errno(errno)));
  boost::system::error_code ec;
  local::acceptor acceptor(asio::make_strand(io));
  acceptor.assign(local(), fd, ec);
  if (ec) return undo(ec.message());
  return std::unique_ptr<Listener>(new UnixListener(io, std::move(acceptor), path, st.st_ino));
}

}  // namespace kestramar::http
