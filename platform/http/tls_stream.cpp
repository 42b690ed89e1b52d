#include "platform/http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/http/kept_handlers.h"

namespace kestramar::http::internal {

namespace asio = boost::asio;
using boost::system::error_code;
using HandshakeHandler = asio::any_completion_handler<void(error_code)>;
using WaitHandler = ByteStream::WaitHandler;

namespace {

// A read from the stream below asks for a little unless the last one filled
// its buffer: a quiet connection waits with 4 KiB, a busy one reads whole
// records at a time, and one its user keeps busy (KeepBuffers) several
// records, which saves a system call per record on a bulk transfer.
constexpr std::size_t kSmallRead = 4 * 1024;
constexpr std::size_t kLargeRead = 17 * 1024;
constexpr std::size_t kKeptRead = 4 * kLargeRead;
// The most plaintext one write encrypts before it waits for the wire: a
// little over 64 KiB, so that a 64 KiB message with a few bytes of framing
// around it goes out in one write rather than a full one and a sliver.
constexpr std::size_t kMaxWriteChunk = 64 * 1024 + 256;
// Room for what a record adds to its plaintext (header, explicit nonce,
// tag, padding), for sizing a write's ciphertext buffer up front.
constexpr std::size_t kRecordOverhead = 96;
constexpr std::size_t kMaxRecordPlaintext = 16 * 1024;

}  // namespace

struct TlsServerStream::State final : KeepsHandlers {
  SSL* ssl = nullptr;
  // Null once the stream is destroyed; its executor is the stream's.
  ByteStream* raw = nullptr;

  // Ciphertext read from below and not yet taken by OpenSSL. The buffer
  // (in_size bytes) is kept from read to read while a reader goes on, and
  // released once none waits or a wait starts without a buffer.
  std::unique_ptr<unsigned char[]> in;
  std::size_t in_size = 0, in_begin = 0, in_end = 0;

  void ReleaseIn() {
    in.reset();
    in_size = in_begin = in_end = 0;
  }
  bool large_read = false;
  bool raw_reading = false;
  bool raw_waiting = false;  // the read below is a wait, which holds no buffer
  bool raw_writing = false;
  // The connection is busy (KeepBuffers): the buffers stay between
  // operations.
  bool keep = false;
  error_code read_ec;  // the stream below ended or failed; final

  // Ciphertext on its way down: `sending` is what the write in flight
  // points into and is not touched until it completes; OpenSSL appends to
  // `queued` meanwhile, and to `sending` itself while no write is in
  // flight and nothing is queued, which is how a write's ciphertext
  // usually goes: straight into the buffer it is sent from.
  std::vector<unsigned char> sending;
  std::size_t sent = 0;
  std::vector<unsigned char> queued;
  error_code write_ec;  // final

  std::vector<unsigned char>& WriteTarget() { return raw_writing || !queued.empty() ? queued : sending; }
  void ReleaseWrite() {
    std::vector<unsigned char>().swap(sending);
    std::vector<unsigned char>().swap(queued);
    sent = 0;
  }

  struct Read {
    asio::mutable_buffer buf;
    IoHandler handler;
  };
  struct Write {
    asio::const_buffer head;  // written before `buf`; may be empty
    asio::const_buffer buf;
    IoHandler handler;
    std::optional<std::size_t> taken;  // plaintext bytes encrypted so far
  };
  std::optional<HandshakeHandler> handshake;
  std::optional<WaitHandler> wait;  // in place of a read
  std::optional<Read> read;
  std::optional<Write> write;
  // Waits for the close_notify to reach the stream below, then ends that
  // stream's writing.
  std::optional<WaitHandler> shutdown;

  bool Flushed() const { return sent == sending.size() && queued.empty(); }

  void DropHandlers() override {
    std::optional<HandshakeHandler> h;
    std::optional<WaitHandler> w, d;
    std::optional<Read> r;
    std::optional<Write> wr;
    h.swap(handshake);
    w.swap(wait);
    d.swap(shutdown);
    r.swap(read);
    wr.swap(write);
  }

  ~State() { SSL_free(ssl); }
};

namespace {

using State = TlsServerStream::State;

int BioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* s = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // As unsigned bytes, so that the copy is one memmove rather than a loop
  // converting byte by byte.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  std::vector<unsigned char>& to = s->WriteTarget();
  to.insert(to.end(), bytes, bytes + len);
  *written = len;
  return 1;
}

int BioRead(BIO* bio, char* buf, size_t len, size_t* read) {
  auto* s = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t avail = s->in_end - s->in_begin;
  if (avail == 0) {
    if (!s->read_ec) BIO_set_retry_read(bio);  // else the end of the stream
    return 0;
  }
  const std::size_t n = std::min(len, avail);
  std::memcpy(buf, s->in.get() + s->in_begin, n);
  s->in_begin += n;
  if (s->in_begin == s->in_end) s->in_begin = s->in_end = 0;
  *read = n;
  return 1;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* s = static_cast<State*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return s->read_ec && s->in_begin == s->in_end ? 1 : 0;
    default:
      return 0;
  }
}

// The BIO method is built once and never changed afterwards.
const BIO_METHOD* StreamBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestramar stream");
    if (m) {
      BIO_meth_set_write_ex(m, BioWrite);
      BIO_meth_set_read_ex(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
    }
    return m;
  }();
  return method;
}

// What a failed OpenSSL call means to the caller, in the codes Asio's own
// TLS stream uses: eof after the peer's close_notify, the library's error
// for a protocol failure, the failure of the stream below as it is, and
// stream_truncated when that stream ended without a close_notify.
error_code Failure(const State& s, int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (ssl_error == SSL_ERROR_SSL && ERR_GET_REASON(err) != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return error_code(static_cast<int>(err), asio::error::get_ssl_category());
  }
  if (s.write_ec) return s.write_ec;
  if (s.read_ec && s.read_ec != asio::error::eof) return s.read_ec;
  return asio::ssl::error::stream_truncated;
}

void Pump(const std::shared_ptr<State>& sp, bool initiating);

// Lets go of the ciphertext buffers that no operation needs now: the write
// buffers once every byte is on the wire and no write is pending, the read
// buffer once it holds nothing and neither a read below (a wait below holds
// no buffer) nor a reader or handshake of ours will fill it.
void ReleaseIdleBuffers(State& s) {
  if (!s.write && !s.raw_writing && s.Flushed()) s.ReleaseWrite();
  if (s.in && s.in_begin == s.in_end && !s.read && !s.handshake && (!s.raw_reading || s.raw_waiting)) s.ReleaseIn();
}

// Empties the thread's error queue before an OpenSSL call whose failure is
// then read from it (SSL_get_error, Failure). Clearing walks every slot of
// the queue, a noticeable part of a small request, so an empty queue is
// left as it is: both readers find nothing in it either way.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

void StartRawRead(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  const std::size_t size = !s.large_read ? kSmallRead : s.keep ? kKeptRead : kLargeRead;
  if (s.in_size < size) {
    s.in = std::make_unique_for_overwrite<unsigned char[]>(size);
    s.in_size = size;
  }
  s.raw_reading = true;
  s.raw->AsyncReadSome(asio::buffer(s.in.get(), size), [sp, size](error_code ec, std::size_t n) {
    State& s = *sp;
    s.raw_reading = false;
    if (!s.raw) return;
    s.in_begin = 0;
    s.in_end = ec ? 0 : n;
    if (ec) s.read_ec = ec;
    // A kept stream's read that brought a record's worth counts as full.
    s.large_read = !ec && n >= std::min(size, kLargeRead);
    if (s.in_end == 0) s.ReleaseIn();
    Pump(sp, false);
  });
}

// For a reader that waits without a buffer of its own: the stream below is
// waited on without one too, unless the last read filled its buffer (then
// more is likely there already and is read at once).
void StartRawWait(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  if (!s.keep) s.ReleaseIn();
  s.raw_reading = true;
  s.raw_waiting = true;
  s.raw->AsyncWaitRead([sp](error_code ec) {
    State& s = *sp;
    s.raw_reading = false;
    s.raw_waiting = false;
    if (!s.raw) return;
    if (ec) {
      s.read_ec = ec;
      Pump(sp, false);
      return;
    }
    StartRawRead(sp);
  });
}

void StartRawWrite(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  if (s.sent == s.sending.size()) {
    s.sending.swap(s.queued);
    s.queued.clear();
    s.sent = 0;
  }
  s.raw_writing = true;
  s.raw->AsyncWriteSome(asio::buffer(s.sending.data() + s.sent, s.sending.size() - s.sent),
                        [sp](error_code ec, std::size_t n) {
                          State& s = *sp;
                          s.raw_writing = false;
                          if (!s.raw) return;
                          if (ec) {
                            s.write_ec = ec;
                          } else {
                            s.sent += n;
                            if (s.sent == s.sending.size()) {
                              // Kept for a write that follows at once; Pump
                              // gives it back when none does.
                              s.sending.clear();
                              s.sent = 0;
                            }
                          }
                          Pump(sp, false);
                        });
}

// Moves every operation as far as OpenSSL and the buffers allow, starts the
// reads and writes below that they wait for, and completes those that are
// done: posted when called from an initiating function, else directly.
void Pump(const std::shared_ptr<State>& sp, bool initiating) {
  State& s = *sp;
  std::optional<std::pair<HandshakeHandler, error_code>> handshake_done;
  std::optional<WaitHandler> wait_done;
  struct Done {
    ByteStream::IoHandler handler;
    error_code ec;
    std::size_t n;
  };
  std::optional<Done> read_done, write_done;
  bool want_read = false;
  bool wait_wants_read = false;  // only a wait, which needs no buffer yet
  bool handshake_finished = false;

  if (s.handshake) {
    ClearErrors();
    const int r = SSL_do_handshake(s.ssl);
    if (r == 1) {
      handshake_finished = true;
    } else if (const int e = SSL_get_error(s.ssl, r); e == SSL_ERROR_WANT_READ) {
      want_read = true;
    } else {
      handshake_done.emplace(std::move(*s.handshake), Failure(s, e));
      s.handshake.reset();
    }
  }
  if (s.read && !s.handshake) {
    State::Read& op = *s.read;
    std::size_t n = 0;
    error_code ec;
    bool done = true;
    if (op.buf.size() > 0) {
      ClearErrors();
      if (SSL_read_ex(s.ssl, op.buf.data(), op.buf.size(), &n) != 1) {
        const int e = SSL_get_error(s.ssl, 0);
        if (e == SSL_ERROR_WANT_READ) {
          want_read = true;
          done = false;
        } else {
          ec = Failure(s, e);
        }
      }
    }
    if (done) {
      read_done.emplace(Done{std::move(op.handler), ec, n});
      s.read.reset();
    }
  }
  if (s.wait && !s.handshake) {
    // Ready once a read would not wait: plaintext or ciphertext at hand, or
    // the stream below has ended (the read then tells how).
    if (s.in_begin < s.in_end || s.read_ec || SSL_has_pending(s.ssl)) {
      wait_done.emplace(std::move(*s.wait));
      s.wait.reset();
    } else {
      wait_wants_read = true;
    }
  }
  if (s.write && !s.handshake && !s.write->taken && !s.write_ec) {
    // The head, then as much of the buffer as one write takes; what was
    // taken before a failure is reported, and the failure comes again with
    // the next write.
    State::Write& op = *s.write;
    std::size_t taken = 0;
    // The ciphertext's room in one allocation rather than in doublings
    // that copy it over and over.
    const std::size_t plain =
        std::min(op.head.size(), kMaxWriteChunk) + std::min(op.buf.size(), kMaxWriteChunk);
    std::vector<unsigned char>& to = s.WriteTarget();
    to.reserve(to.size() + plain + (plain / kMaxRecordPlaintext + 2) * kRecordOverhead);
    for (const asio::const_buffer part : {op.head, op.buf}) {
      if (part.size() == 0) continue;
      ClearErrors();
      std::size_t n = 0;
      const std::size_t want = std::min(part.size(), kMaxWriteChunk);
      if (SSL_write_ex(s.ssl, part.data(), want, &n) == 1) {
        taken += n;
        if (n < want) break;
        continue;
      }
      if (taken > 0) break;
      if (const int e = SSL_get_error(s.ssl, 0); e == SSL_ERROR_WANT_READ) {
        want_read = true;
      } else {
        write_done.emplace(Done{std::move(op.handler), Failure(s, e), 0});
        s.write.reset();
      }
      break;
    }
    if (s.write && (taken > 0 || (op.head.size() == 0 && op.buf.size() == 0))) op.taken = taken;
  }

  if (!s.Flushed() && !s.raw_writing && !s.write_ec) StartRawWrite(sp);
  if ((want_read || wait_wants_read) && !s.raw_reading && !s.read_ec && s.in_begin == s.in_end) {
    if (want_read || s.large_read) {
      StartRawRead(sp);
    } else {
      StartRawWait(sp);
    }
  }

  if (handshake_finished && (s.Flushed() || s.write_ec)) {
    handshake_done.emplace(std::move(*s.handshake), s.write_ec);
    s.handshake.reset();
  }
  if (s.write && (s.write_ec || (s.write->taken && s.Flushed()))) {
    const std::size_t n = s.write_ec ? 0 : *s.write->taken;
    write_done.emplace(Done{std::move(s.write->handler), s.write_ec, n});
    s.write.reset();
  }

  auto complete = [&](auto handler, auto... args) {
    if (initiating) {
      // An initiating call comes from the stream, which is still there.
      asio::post(s.raw->get_executor(), asio::append(std::move(handler), args...));
    } else {
      std::move(handler)(args...);
    }
  };
  if (s.shutdown && !s.write && (s.write_ec || s.Flushed())) {
    WaitHandler h = std::move(*s.shutdown);
    s.shutdown.reset();
    if (s.write_ec) {
      complete(std::move(h), s.write_ec);
    } else {
      s.raw->AsyncShutdownWrite(std::move(h));  // completes on its own
    }
  }

  if (handshake_done) complete(std::move(handshake_done->first), handshake_done->second);
  if (wait_done) complete(std::move(*wait_done), error_code());
  if (read_done) complete(std::move(read_done->handler), read_done->ec, read_done->n);
  if (write_done) complete(std::move(write_done->handler), write_done->ec, write_done->n);
  // A reader or writer that goes on from its completion has found the
  // buffers of its last operation and reused them; once none does, an idle
  // connection keeps no ciphertext buffer.
  if (!s.keep) ReleaseIdleBuffers(s);
}

}  // namespace

TlsServerStream::TlsServerStream(ByteStreamPtr raw, SSL* ssl, bool connect)
    : raw_(std::move(raw)), state_(std::make_shared<State>()) {
  state_->ssl = ssl;
  state_->raw = raw_.get();
  DropHandlersOnShutdown(raw_->get_executor(), state_);
  if (BIO* bio = BIO_new(StreamBioMethod())) {
    BIO_set_data(bio, state_.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
  }
  if (connect) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
}

TlsServerStream::~TlsServerStream() { state_->raw = nullptr; }

void TlsServerStream::AsyncHandshake(HandshakeHandler handler) {
  if (!SSL_get_rbio(state_->ssl)) {
    asio::post(raw_->get_executor(), asio::append(std::move(handler), error_code(asio::error::no_memory)));
    return;
  }
  state_->handshake.emplace(std::move(handler));
  Pump(state_, true);
}

SSL* TlsServerStream::native_handle() const { return state_->ssl; }

std::size_t TlsServerStream::BufferBytes() const {
  return state_->in_size + state_->sending.capacity() + state_->queued.capacity();
}

ByteStream::executor_type TlsServerStream::get_executor() { return raw_->get_executor(); }

void TlsServerStream::AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) {
  state_->read.emplace(State::Read{buf, std::move(handler)});
  Pump(state_, true);
}

void TlsServerStream::AsyncWaitRead(WaitHandler handler) {
  state_->wait.emplace(std::move(handler));
  Pump(state_, true);
}

void TlsServerStream::AsyncWriteSome(asio::const_buffer buf, IoHandler handler) {
  AsyncWriteSome(asio::const_buffer(), buf, std::move(handler));
}

void TlsServerStream::AsyncWriteSome(asio::const_buffer head, asio::const_buffer body, IoHandler handler) {
  state_->write.emplace(State::Write{head, body, std::move(handler), std::nullopt});
  Pump(state_, true);
}

void TlsServerStream::KeepBuffers(bool keep) {
  State& s = *state_;
  if (s.keep == keep) return;
  s.keep = keep;
  if (keep) {
    // OpenSSL keeps its record buffers too.
    SSL_clear_mode(s.ssl, SSL_MODE_RELEASE_BUFFERS);
    return;
  }
  SSL_set_mode(s.ssl, SSL_MODE_RELEASE_BUFFERS);
  // Buffers still holding bytes go with the operation that empties them.
  SSL_free_buffers(s.ssl);
  ReleaseIdleBuffers(s);
}

void TlsServerStream::AsyncShutdownWrite(WaitHandler handler) {
  State& s = *state_;
  if (s.handshake || !SSL_is_init_finished(s.ssl)) {
    asio::post(raw_->get_executor(), asio::append(std::move(handler), error_code(asio::error::not_connected)));
    return;
  }
  // Queues the close_notify; reads go on, and SSL_read still returns what
  // the peer sends until its own close_notify.
  ClearErrors();
  if (SSL_shutdown(s.ssl) < 0) {
    const int e = SSL_get_error(s.ssl, -1);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      asio::post(raw_->get_executor(), asio::append(std::move(handler), Failure(s, e)));
      return;
    }
  }
  s.shutdown.emplace(std::move(handler));
  Pump(state_, true);
}

void TlsServerStream::Close() { raw_->Close(); }

std::string TlsServerStream::RemoteAddress() const { return raw_->RemoteAddress(); }
std::string TlsServerStream::LocalAddress() const { return raw_->LocalAddress(); }

}  // namespace kestramar::http::internal
