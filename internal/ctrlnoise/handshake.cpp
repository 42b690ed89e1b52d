/*
 * Runs either side of a Noise handshake over a byte stream and hands the stream on to a Conn that
 * holds the resulting keys. The client sends one message and reads one back; the server reads
 * first, then answers with an empty payload. A Deadline closes the stream when time runs out or
 * the caller cancels, which makes a pending read or write fail, so each stream failure is checked
 * against the deadline before it is reported as its own.
 */
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "internal/ctrlnoise/ctrlnoise.h"
#include "internal/ctrlnoise/frame.h"
#include "platform/http/byte_stream.h"

namespace kestramar::ctrlnoise {

namespace asio = boost::asio;

namespace {

// Both sides must feed in the same prologue: Noise hashes it into the handshake, and messages made
// under different ones fail to authenticate.
std::span<const std::uint8_t> PrologueBytes() {
  return {reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size()};
}

// The handshake's deadline: a child context with the time-out, which closes
// the stream when it ends. Dropping it (on every way out) clears it.
class Deadline {
 public:
  Deadline(const base::Context& parent, const base::Clock& clock, http::ByteStream& s)
      : ctx_(parent.WithTimeout(kHandshakeTimeout, clock)), alive_(std::make_shared<bool>(true)) {
    auto ex = s.get_executor();
    // The callback may run on another thread, so it only posts the close to the stream's executor.
    // It holds a share of the flag, not the Deadline: a close still queued when the Deadline is
    // gone finds false and leaves sp alone.
    reg_ = ctx_.OnCancel([ex, alive = alive_, sp = &s] {
      asio::post(ex, [alive, sp] {
        if (*alive) sp->Close();
      });
    });
  }
  // The flag goes false first, so that a callback set off by the Cancel below could not close a
  // stream that now belongs to a finished handshake.
  ~Deadline() {
    *alive_ = false;
    reg_ = {};
    ctx_.Cancel();
  }
  // The context's failure when it ended (the time ran out or the caller gave up).
  std::optional<base::Failure> Err() const { return ctx_.Err(); }

 private:
  base::Context ctx_;
  std::shared_ptr<bool> alive_;
  base::Context::Registration reg_;
};

bool IsEnd(const base::Failure& f) { return f.Is(kEOF) || f.Is(kUnexpectedEOF); }

}  // namespace

base::Task<base::Result<std::unique_ptr<Conn>>> Client(base::Context ctx, http::ByteStreamPtr conn,
                                                        controlproto::MachinePrivate priv,
                                                        controlproto::MachineKey server_key,
                                                        HandshakeOptions opts) {
  noise::Config cfg{.initiator = true,
                    .static_private = priv.bytes(),
                    .remote_static = server_key.bytes(),
                    .prologue = PrologueBytes(),
                    .static_key = opts.static_key.get()};
  auto hs = opts.ephemeral ? noise::HandshakeState::NewWithEphemeral(cfg, *opts.ephemeral)
                           : noise::HandshakeState::New(cfg);
  if (!hs) co_return base::Fail(hs.error());
  Deadline deadline(ctx, *opts.clock, *conn);
  const std::uint8_t version[] = {kVersion};
  std::vector<std::uint8_t> msg, buf;
  // payload_set decides, not the payload's size, so a caller can send an empty payload; otherwise
  // the message carries the single version byte.
  if (auto st = hs->WriteMessage(opts.payload_set ? opts.payload : std::span<const std::uint8_t>(version), msg); !st) {
    co_return base::Fail(st.error());
  }
  if (auto st = co_await writeFrame(*conn, msg, buf); !st) {
    if (auto err = deadline.Err()) co_return base::Fail(err->Wrap("noise handshake"));
    co_return base::Fail(st.error());
  }
  auto frame = co_await readFrame(*conn, buf);
  if (!frame) {
    if (auto err = deadline.Err()) co_return base::Fail(err->Wrap("noise handshake"));
    // The deadline was ruled out above, so here the server ended the stream instead of answering,
    // and the text for a changed key is put before the failure.
    if (IsEnd(frame.error())) co_return base::Fail(frame.error().Wrap(kKeyChangedText));
    co_return base::Fail(frame.error().Wrap("noise handshake"));
  }
  std::vector<std::uint8_t> payload;
  if (!hs->ReadMessage(*frame, payload)) co_return base::Fail(std::string(kPinnedMismatchText));
  auto [send, recv] = hs->Split();
  co_return std::make_unique<Conn>(std::move(conn), server_key, std::move(send), std::move(recv), opts.pool);
}

base::Task<base::Result<Accepted>> Server(base::Context ctx, http::ByteStreamPtr conn,
                                          controlproto::MachinePrivate priv, HandshakeOptions opts) {
  // The server starts without the client's static key and learns it from the first message.
  noise::Config cfg{.initiator = false,
                    .static_private = priv.bytes(),
                    .remote_static = {},
                    .prologue = PrologueBytes(),
                    .static_key = opts.static_key.get()};
  auto hs = opts.ephemeral ? noise::HandshakeState::NewWithEphemeral(cfg, *opts.ephemeral)
                           : noise::HandshakeState::New(cfg);
  if (!hs) co_return base::Fail(hs.error());
  Deadline deadline(ctx, *opts.clock, *conn);
  std::vector<std::uint8_t> buf;
  auto frame = co_await readFrame(*conn, buf);
  if (!frame) {
    if (auto err = deadline.Err()) co_return base::Fail(err->Wrap("noise handshake"));
    co_return base::Fail(frame.error());
  }
  std::vector<std::uint8_t> payload;
  // The frame points into buf, so it must be read before writeFrame reuses buf for the answer.
  if (auto st = hs->ReadMessage(*frame, payload); !st) co_return base::Fail(st.error().Wrap("noise handshake"));
  // A one-byte payload is the version, so {5} gives 5; an empty or longer one gives 0, and the
  // handshake goes on.
  const std::uint8_t version = payload.size() == 1 ? payload[0] : 0;
  std::vector<std::uint8_t> msg;
  if (auto st = hs->WriteMessage({}, msg); !st) co_return base::Fail(st.error());
  if (auto st = co_await writeFrame(*conn, msg, buf); !st) {
    if (auto err = deadline.Err()) co_return base::Fail(err->Wrap("noise handshake"));
    co_return base::Fail(st.error());
  }
  controlproto::KeyBytes peer{};
  std::copy_n(hs->RemoteStatic().begin(), peer.size(), peer.begin());
  // Split gives the initiator's sending state first, so the server takes the pair in the opposite
  // order to Client: what one side sends with, the other receives with.
  auto [recv, send] = hs->Split();
  Accepted out;
  out.conn = std::make_unique<Conn>(std::move(conn), controlproto::MachineKey::FromBytes(peer), std::move(send),
                                    std::move(recv), opts.pool);
  out.version = version;
  co_return out;
}

}  // namespace kestramar::ctrlnoise
