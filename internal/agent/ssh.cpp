#include "internal/agent/ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/certcache.h"
#include "internal/agent/ssh_unix.h"
#include "platform/base/context.h"
#include "platform/base/timer.h"
#include "platform/http/byte_stream.h"
#include "platform/ssh/host_key.h"

namespace kestramar::agent {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

base::Result<std::string> loadHostKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  if (fd >= 0) {
    std::string text;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return base::Fail(fmt::format("read {}: {}", path, std::strerror(e)));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > (1 << 20)) break;
    }
    ::close(fd);
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || !key)
      return base::Fail(fmt::format("{}: not a private key the SSH library reads", path));
    ssh_key_free(key);
    return text;
  }
  std::string pem = ssh::GenerateHostKeyPEM(kSSHHostKeyComment);
  if (auto st = writePrivate(path, pem); !st) return base::Fail(st.error());
  return pem;
}

base::Result<std::shared_ptr<sshServer>> newSSHServerIn(sshDeps deps, const std::string& stateDir) {
  auto key = loadHostKey(stateDir + "/" + std::string(kSSHHostKeyFile));
  if (!key) return base::Fail(key.error());
  auto s = std::make_shared<sshServer>();
  s->deps = std::move(deps);
  if (!s->deps.euid) s->deps.euid = [] { return ::geteuid(); };
  s->host = std::move(*key);
  return s;
}

void sshServer::setRules(const std::vector<controlproto::SSHRule>& r) {
  rules.store(std::make_shared<const std::vector<controlproto::SSHRule>>(r));
}

bool sshServer::allowed(const netip::Addr& src, const std::string& user) const {
  auto r = rules.load();
  if (!r) return false;
  const netip::Addr a = src.Unmap();
  for (const auto& rule : *r) {
    bool inSrcs = false;
    for (const auto& p : rule.srcs)
      if (p.Contains(a)) inSrcs = true;
    if (!inSrcs) continue;
    for (const auto& u : rule.users)
      if (u == user) return true;
  }
  return false;
}

namespace {

constexpr std::size_t kChunk = 32 * 1024;

struct sshConn;

// One session channel and its process.
struct sshSession {
  sshConn* conn = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::vector<std::string> env;
  std::optional<ptyRequest> pty;
  bool started = false;
  std::unique_ptr<unixProc> proc;
  std::string pendingIn;  // channel bytes the process has not taken yet
  bool inEOF = false;     // the client ended its input
  bool exited = false;
  int code = 0;
  std::string startFailure;    // the process could not start: this text ends the session
  bool done = false;           // exit status sent or channel gone; no more output
  bool closed = false;         // our close sent
  bool released = false;       // no longer counted among the connection's sessions
  // Descriptors registered with the event, and with which events.
  struct watch {
    int fd = -1;
    short events = 0;
  };
  std::vector<watch> watched;
};

// One connection, served on its own thread.
struct sshConn {
  std::shared_ptr<sshServer> srv;
  int fd = -1;
  std::string src;  // address
  netip::Addr srcAddr;
  std::uint16_t srcPort = 0;
  std::string local;  // "address:port"
  std::string user;
  bool authed = false;
  // Set once logged in, for the handshake's limit on the other thread.
  std::shared_ptr<std::atomic<bool>> authedFlag = std::make_shared<std::atomic<bool>>(false);
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  ssh_server_callbacks_struct scb{};
  std::list<std::unique_ptr<sshSession>> sessions;
  int openSessions = 0;

  void log(const std::string& line) const {
    if (srv->deps.logf) srv->deps.logf(line);
  }
};

// The session no longer counts against the connection's bound: its channel
// is closed on either side.
void release(sshSession* s) {
  if (s->released) return;
  s->released = true;
  --s->conn->openSessions;
}

int onMessage(ssh_session, ssh_message, void*) { return 1; }  // the library's default reply

int onAuthNone(ssh_session, const char* user, void* ud) {
  auto* c = static_cast<sshConn*>(ud);
  if (user && c->srv->allowed(c->srcAddr, user)) {
    c->user = user;
    c->authed = true;
    return SSH_AUTH_SUCCESS;
  }
  // "access denied": the client sees its authentication fail.
  return SSH_AUTH_DENIED;
}

// ---- session requests ----

int onPty(ssh_session, ssh_channel, const char* term, int cols, int rows, int px, int py, void* ud) {
  auto* s = static_cast<sshSession*>(ud);
  ptyRequest p;
  p.Term = term ? term : "";
  p.Cols = static_cast<std::uint32_t>(cols);
  p.Rows = static_cast<std::uint32_t>(rows);
  p.Width = static_cast<std::uint32_t>(px);
  p.Height = static_cast<std::uint32_t>(py);
  s->pty = std::move(p);
  return 0;
}

int onWindow(ssh_session, ssh_channel, int cols, int rows, int, int, void* ud) {
  auto* s = static_cast<sshSession*>(ud);
  if (s->proc) s->proc->Resize(static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows));
  return 0;
}

int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* ud) {
  auto* s = static_cast<sshSession*>(ud);
  if (!name || !value) return -1;
  std::string_view n(name);
  if (n == "LANG" || n == "TERM" || (n.size() > 3 && n.starts_with("LC_"))) {
    s->env.push_back(fmt::format("{}={}", n, value));
    return 0;
  }
  return -1;
}

int startProcess(sshSession* s, const std::string& command) {
  if (s->started) return -1;
  sshConn* c = s->conn;
  std::vector<std::string> env = s->env;
  env.push_back(fmt::format("SSH_CONNECTION={} {} {}", c->src, c->srcPort, c->local));
  auto p = startSSHCommand(c->user, command, env, s->pty, c->srv->deps.euid());
  if (!p) {
    // The text, then the session's end, go out once this request's reply
    // has: OpenSSH's client drops standard-error text that it reads together
    // with a request's failure, so the request is answered with success and
    // the session ends as a command that failed (status 255).
    s->startFailure = fmt::format("kestramar: {}\r\n", p.error().message());
    s->started = true;
    return 0;
  }
  s->proc = std::move(*p);
  s->started = true;
  return 0;
}

int onShell(ssh_session, ssh_channel, void* ud) { return startProcess(static_cast<sshSession*>(ud), ""); }

int onExec(ssh_session, ssh_channel, const char* command, void* ud) {
  if (!command) return -1;
  auto* s = static_cast<sshSession*>(ud);
  if (s->started) return -1;
  return startProcess(s, command);
}

int onSubsystem(ssh_session, ssh_channel, const char*, void*) { return -1; }

// Bytes from the client for the process's input. Bytes not taken stay
// with the library (and hold back the client's window) until the process
// reads again.
int onData(ssh_session, ssh_channel, void* data, std::uint32_t len, int isStderr, void* ud) {
  auto* s = static_cast<sshSession*>(ud);
  if (isStderr) return static_cast<int>(len);
  int fd = s->proc ? (s->proc->tty >= 0 ? s->proc->tty : s->proc->in) : -1;
  if (fd < 0) return static_cast<int>(len);  // nobody reads: dropped
  if (!s->pendingIn.empty()) return 0;
  ssize_t n = ::write(fd, data, len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) n = 0;
    else return static_cast<int>(len);  // the process stopped reading for good
  }
  if (static_cast<std::uint32_t>(n) < len)
    s->pendingIn.assign(static_cast<const char*>(data) + n, len - static_cast<std::size_t>(n));
  return static_cast<int>(len);
}

void onEOF(ssh_session, ssh_channel, void* ud) { static_cast<sshSession*>(ud)->inEOF = true; }

void onClose(ssh_session, ssh_channel, void* ud) {
  auto* s = static_cast<sshSession*>(ud);
  s->done = true;
  release(s);
  // The client is gone from this session: its process sees the terminal
  // hang up, or the end of its input.
  if (s->proc) s->proc->CloseIO();
}

ssh_channel onSessionOpen(ssh_session session, void* ud) {
  auto* c = static_cast<sshConn*>(ud);
  if (c->openSessions >= kSSHMaxSessions) return nullptr;
  auto s = std::make_unique<sshSession>();
  s->conn = c;
  s->ch = ssh_channel_new(session);
  if (!s->ch) return nullptr;
  ssh_callbacks_init(&s->cb);
  s->cb.userdata = s.get();
  s->cb.channel_data_function = onData;
  s->cb.channel_eof_function = onEOF;
  s->cb.channel_close_function = onClose;
  s->cb.channel_pty_request_function = onPty;
  s->cb.channel_shell_request_function = onShell;
  s->cb.channel_exec_request_function = onExec;
  s->cb.channel_env_request_function = onEnv;
  s->cb.channel_pty_window_change_function = onWindow;
  s->cb.channel_subsystem_request_function = onSubsystem;
  ssh_set_channel_callbacks(s->ch, &s->cb);
  ssh_channel ch = s->ch;
  ++c->openSessions;
  c->sessions.push_back(std::move(s));
  return ch;
}

// ---- the process's side ----

void flushInput(sshSession* s) {
  if (!s->proc) return;
  int fd = s->proc->tty >= 0 ? s->proc->tty : s->proc->in;
  if (fd < 0) {
    s->pendingIn.clear();
    return;
  }
  while (!s->pendingIn.empty()) {
    ssize_t n = ::write(fd, s->pendingIn.data(), s->pendingIn.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      s->pendingIn.clear();
      return;
    }
    s->pendingIn.erase(0, static_cast<std::size_t>(n));
  }
  // What the library kept meanwhile.
  char buf[kChunk];
  while (s->pendingIn.empty() && s->ch && ssh_channel_is_open(s->ch)) {
    int n = ssh_channel_read_nonblocking(s->ch, buf, sizeof buf, 0);
    if (n <= 0) break;
    ssize_t w = ::write(fd, buf, static_cast<std::size_t>(n));
    if (w < 0) w = (errno == EAGAIN || errno == EINTR) ? 0 : n;
    if (w < n) s->pendingIn.assign(buf + w, static_cast<std::size_t>(n - w));
  }
}

// Moves what the process wrote on `fd` to the channel, as far as the
// client's window allows.
void pumpOutput(sshSession* s, int& fd, bool isStderr) {
  char buf[kChunk];
  while (fd >= 0) {
    std::uint32_t room = s->done ? kChunk : ssh_channel_window_size(s->ch);
    if (room == 0) return;
    ssize_t n = ::read(fd, buf, std::min<std::size_t>(room, sizeof buf));
    if (n > 0) {
      if (!s->done) {
        if (isStderr) ssh_channel_write_stderr(s->ch, buf, static_cast<std::uint32_t>(n));
        else ssh_channel_write(s->ch, buf, static_cast<std::uint32_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A terminal whose process has ended has given all it will.
      if (s->exited && fd == s->proc->tty) s->proc->CloseOutput(fd);
      return;
    }
    s->proc->CloseOutput(fd);  // end of output, or the terminal's EIO once the process is gone
  }
}

int onProcFd(socket_t fd, int revents, void* ud) {
  auto* s = static_cast<sshSession*>(ud);
  if (!s->proc) return 0;
  unixProc& p = *s->proc;
  if (fd == p.pidfd) {
    if (!s->exited) {
      s->exited = true;
      // What the terminal still holds, then the process is reaped (which
      // closes the terminal).
      if (p.tty >= 0) pumpOutput(s, p.tty, false);
      s->code = p.Wait();
    }
    return 0;
  }
  if (fd == p.tty || fd == p.in) {
    if (revents & POLLOUT) flushInput(s);
  }
  if (fd == p.tty && (revents & (POLLIN | POLLHUP | POLLERR))) pumpOutput(s, p.tty, false);
  else if (fd == p.out) pumpOutput(s, p.out, false);
  else if (fd == p.err) pumpOutput(s, p.err, true);
  return 0;
}

// Brings the event's descriptors of a session in line with what it waits for.
void syncWatches(sshConn* c, sshSession* s) {
  std::vector<sshSession::watch> want;
  if (s->proc) {
    unixProc& p = *s->proc;
    const bool room = s->done || (s->ch && ssh_channel_window_size(s->ch) > 0);
    if (p.pidfd >= 0 && !s->exited) want.push_back({p.pidfd, POLLIN});
    if (p.tty >= 0) {
      short ev = 0;
      if (room) ev |= POLLIN;
      if (!s->pendingIn.empty()) ev |= POLLOUT;
      if (ev) want.push_back({p.tty, ev});
    }
    if (p.in >= 0 && !s->pendingIn.empty()) want.push_back({p.in, POLLOUT});
    if (p.out >= 0 && room) want.push_back({p.out, POLLIN});
    if (p.err >= 0 && room) want.push_back({p.err, POLLIN});
  }
  auto same = [](const sshSession::watch& a, const sshSession::watch& b) {
    return a.fd == b.fd && a.events == b.events;
  };
  if (want.size() == s->watched.size() && std::equal(want.begin(), want.end(), s->watched.begin(), same)) return;
  for (const auto& w : s->watched) ssh_event_remove_fd(c->event, w.fd);
  s->watched.clear();
  for (const auto& w : want)
    if (ssh_event_add_fd(c->event, w.fd, w.events, onProcFd, s) == SSH_OK) s->watched.push_back(w);
}

void unwatchAll(sshConn* c, sshSession* s) {
  for (const auto& w : s->watched) ssh_event_remove_fd(c->event, w.fd);
  s->watched.clear();
}

// One turn of a session's state after the loop's events.
void step(sshConn* c, sshSession* s) {
  if (s->closed) return;
  if (!s->startFailure.empty()) {
    ssh_channel_write_stderr(s->ch, s->startFailure.data(), static_cast<std::uint32_t>(s->startFailure.size()));
    ssh_channel_request_send_exit_status(s->ch, 255);
    ssh_channel_send_eof(s->ch);
    ssh_channel_close(s->ch);
    s->closed = s->done = true;
    return;
  }
  if (s->proc) {
    unixProc& p = *s->proc;
    if (!s->pendingIn.empty()) flushInput(s);
    if (s->inEOF && s->pendingIn.empty() && p.in >= 0) p.CloseStdin();
    if (s->exited && p.tty >= 0) pumpOutput(s, p.tty, false);
    if (s->exited && p.tty < 0 && p.out < 0 && p.err < 0 && !s->done) {
      ssh_channel_request_send_exit_status(s->ch, s->code);
      ssh_channel_send_eof(s->ch);
      ssh_channel_close(s->ch);
      s->closed = s->done = true;
      return;
    }
  }
  if (s->done && !s->closed) {
    // The client closed the channel: answer it. The process, when one
    // still runs, has had its terminal and pipes closed.
    ssh_channel_close(s->ch);
    s->closed = true;
  }
  (void)c;
}

// The connection's whole life on its thread.
void serve(sshConn* c) {
  ssh_bind bind = ssh_bind_new();
  c->session = ssh_new();
  ssh_key key = nullptr;
  auto cleanup = [&] {
    if (c->event) ssh_event_free(c->event);
    c->event = nullptr;
    for (auto& s : c->sessions) {
      if (s->proc) {
        s->proc->CloseIO();
        s->proc->Wait();
      }
      if (s->ch) {
        ssh_remove_channel_callbacks(s->ch, &s->cb);
        ssh_channel_free(s->ch);
      }
      s->ch = nullptr;
    }
    c->sessions.clear();
    if (c->session) {
      ssh_disconnect(c->session);
      ssh_free(c->session);
    }
    c->session = nullptr;
    if (bind) ssh_bind_free(bind);
  };
  if (!bind || !c->session ||
      ssh_pki_import_privkey_base64(c->srv->host.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    if (key) ssh_key_free(key);
    ::close(c->fd);
    cleanup();
    return;
  }
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BANNER, "kestramar");
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns it now
  if (ssh_bind_accept_fd(bind, c->session, c->fd) != SSH_OK) {
    if (ssh_get_fd(c->session) != c->fd) ::close(c->fd);
    cleanup();
    return;
  }
  // The session owns the descriptor from here on.
  ssh_callbacks_init(&c->scb);
  c->scb.userdata = c;
  c->scb.auth_none_function = onAuthNone;
  c->scb.channel_open_request_session_function = onSessionOpen;
  ssh_set_server_callbacks(c->session, &c->scb);
  ssh_set_message_callback(c->session, onMessage, c);
  ssh_set_auth_methods(c->session, SSH_AUTH_METHOD_PUBLICKEY);

  if (ssh_handle_key_exchange(c->session) != SSH_OK) {
    cleanup();
    return;
  }
  c->event = ssh_event_new();
  if (!c->event || ssh_event_add_session(c->event, c->session) != SSH_OK) {
    cleanup();
    return;
  }
  while (!c->authed) {
    if (ssh_event_dopoll(c->event, 1000) == SSH_ERROR || !ssh_is_connected(c->session)) {
      cleanup();
      return;
    }
  }
  c->authedFlag->store(true);
  c->log(fmt::format("ssh: {} logged in as {}", c->src, c->user));
  while (ssh_is_connected(c->session)) {
    for (auto& s : c->sessions) syncWatches(c, s.get());
    if (ssh_event_dopoll(c->event, 1000) == SSH_ERROR) break;
    for (auto it = c->sessions.begin(); it != c->sessions.end();) {
      sshSession* s = it->get();
      step(c, s);
      if (s->closed) release(s);
      // A closed session stays until its process has ended and been reaped.
      if (s->closed && (!s->proc || s->exited)) {
        unwatchAll(c, s);
        if (s->proc) s->proc->CloseIO();
        // The library may keep the channel until the client's close comes.
        ssh_remove_channel_callbacks(s->ch, &s->cb);
        ssh_channel_free(s->ch);
        s->ch = nullptr;
        it = c->sessions.erase(it);
        continue;
      }
      ++it;
    }
  }
  for (auto& s : c->sessions) unwatchAll(c, s.get());
  cleanup();
}

// Copies one direction until it ends.
base::Task<void> copyToSocket(http::ByteStream& from, asio::local::stream_protocol::socket& to) {
  std::vector<char> buf(kChunk);
  boost::system::error_code ec;
  while (true) {
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  to.shutdown(asio::socket_base::shutdown_send, ec);
}

base::Task<void> copyFromSocket(asio::local::stream_protocol::socket& from, http::ByteStream& to) {
  std::vector<char> buf(kChunk);
  boost::system::error_code ec;
  while (true) {
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    std::size_t off = 0;
    while (off < n) {
      std::size_t w = co_await to.async_write_some(asio::buffer(buf.data() + off, n - off),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      off += w;
    }
    if (ec) break;
  }
  // The SSH side is over: so is the connection.
  to.Close();
}

}  // namespace

base::Task<void> sshServer::handle(http::ByteStreamPtr conn, netip::Addr src, std::uint16_t srcPort) {
  auto self = shared_from_this();
  if (conns.fetch_add(1) >= kSSHMaxConns) {
    conns.fetch_sub(1);
    {
      std::lock_guard lock(logMu);
      const base::TimePoint now = deps.clock->Now();
      if (lastTooMany == base::TimePoint{} || now - lastTooMany >= kSSHTooManyLogEvery) {
        lastTooMany = now;
        if (deps.logf) deps.logf("ssh: too many connections");
      }
    }
    conn->Close();
    co_return;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    conns.fetch_sub(1);
    if (deps.logf) deps.logf(fmt::format("ssh: socketpair: {}", std::strerror(errno)));
    conn->Close();
    co_return;
  }
  auto ex = conn->get_executor();
  asio::local::stream_protocol::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), sv[0], ec);

  auto c = std::make_unique<sshConn>();
  c->srv = self;
  c->fd = sv[1];
  c->srcAddr = src.Unmap();
  c->src = c->srcAddr.ToString();
  c->srcPort = srcPort;
  c->local = conn->LocalAddress();

  // The handshake's limit: the pair is shut down, which ends the library's
  // reads. An established connection has no limit. The timer is cancelled
  // before the socket closes, so the descriptor is still ours when it runs.
  base::Timer limit = deps.clock->After(kSSHHandshakeLimit, [authed = c->authedFlag, fd = sv[0]] {
    if (!authed->load()) ::shutdown(fd, SHUT_RDWR);
  });
  // The loop's thread owns the connection, holds the server and counts as
  // one of its connections until it ends. It is not joined: the task ends
  // with the splice (the SSH side closing its end ends the splice), and
  // what the thread still does then (reaping the sessions' processes)
  // needs nothing of the task.
  std::thread([c = std::move(c)]() mutable {
    serve(c.get());
    sshServer* s = c->srv.get();
    auto keep = c->srv;
    c.reset();
    s->conns.fetch_sub(1);
  }).detach();

  co_await (copyToSocket(*conn, sock) && copyFromSocket(sock, *conn));
  limit.Cancel();
  sock.close(ec);
  conn->Close();
}

}  // namespace kestramar::agent
