// The Unix-domain listener: what it makes on disk, what it finds there, and
// the peer credentials its connections carry.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <boost/asio/post.hpp>

#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"

namespace kestramar::http {
namespace {

int FileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
  // directly with 0755 or 0666.
  return static_cast<int>(st.st_mode & 07777);
}

bool IsSocketFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A connected client socket, or -1.
int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Succeeds once the kernel has queued the connection, so it doesn't need a pending Accept on the
  // other side.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(UnixListener, MakesItsPathAndCarriesThePeersUser) {
  base::testutil::TempDir dir;
  base::testutil::IoLoop loop;
  const std::string path = dir.File("run/nested/api.sock");
  // This umask would cut 0755 down to 0700, so the modes below hold only if the listener sets them
  // explicitly. It is process-wide, and is restored before the first assertion can leave the test.
  const mode_t old = ::umask(077);
  auto l = ListenUnix(loop.io, path);
  ::umask(old);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(FileMode(dir.File("run")), 0755);
  EXPECT_EQ(FileMode(dir.File("run/nested")), 0755);
  EXPECT_EQ(FileMode(path), 0666);
  EXPECT_EQ((*l)->Addr(), path);

  std::promise<base::Result<Conn>> accepted;
  (*l)->Accept([&](base::Result<Conn> c) { accepted.set_value(std::move(c)); });
  const int fd = ConnectUnix(path);
  ASSERT_GE(fd, 0);
  // Blocks this thread until the accept handler has run, so the loop must be running its handlers
  // on another one.
  auto c = accepted.get_future().get();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->peer_uid.has_value());
  // Client and server are the same process, so the peer is this user.
  EXPECT_EQ(*c->peer_uid, ::geteuid());
  ::close(fd);
  auto ex = c->stream->get_executor();
  // Closes the stream on its own executor. That executor is fetched beforehand because the
  // lambda's capture empties c->stream.
  boost::asio::post(ex, [s = std::move(c->stream)]() mutable { s->Close(); });

  // The destructor unlinks the file before it returns, so the check can follow without waiting for
  // the loop.
  l->reset();
  EXPECT_FALSE(IsSocketFile(path)) << "closing removes the socket it made";
}

TEST(UnixListener, WhatItFindsAtThePath) {
  base::testutil::TempDir dir;
  base::testutil::IoLoop loop;

  // A live server: refused, and its socket stays.
  const std::string live = dir.File("live.sock");
  // Stays in scope to the end of the test; dropping it would remove the socket the next checks
  // look at.
  auto first = ListenUnix(loop.io, live);
  ASSERT_TRUE(first) << first.error().message();
  auto second = ListenUnix(loop.io, live);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kUnixSocketInUse)) << second.error().message();
  EXPECT_EQ(second.error().message(), "listen unix " + live + ": a server is accepting on it");
  EXPECT_TRUE(IsSocketFile(live));
  int fd = ConnectUnix(live);
  EXPECT_GE(fd, 0) << "the first server still answers";
  if (fd >= 0) ::close(fd);

  // A stale socket (bound, nobody accepting): replaced.
  const std::string stale = dir.File("stale.sock");
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.data(), stale.size());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bound without listen, and closing the descriptor leaves the file behind. A connect then gets
    // ECONNREFUSED, which is what ListenUnix takes for a stale socket.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  ASSERT_TRUE(IsSocketFile(stale));
  auto replaced = ListenUnix(loop.io, stale);
  ASSERT_TRUE(replaced) << replaced.error().message();
  fd = ConnectUnix(stale);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  // Any other file: refused and left as it was.
  const std::string plain = dir.File("plain");
  std::ofstream(plain) << "keep me";
  auto refused = ListenUnix(loop.io, plain);
  ASSERT_FALSE(refused);
  // The failure must be told apart from a live server, so that a caller testing for
  // kUnixSocketInUse isn't misled.
  EXPECT_FALSE(refused.error().Is(kUnixSocketInUse));
  std::ifstream in(plain);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
}

}  // namespace
}  // namespace kestramar::http
