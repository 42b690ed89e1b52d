#pragma once
// The Noise IK handshake of the control channel, both ends.
//
// The node (initiator) knows the server's machine key in advance and sends
// its own static key and the protocol version in message 1; the server
// (responder) answers with message 2. Each message is one frame. The whole
// handshake has kHandshakeTimeout, counted on the given clock from the given
// context; when it runs out the underlying stream is closed. Either way no
// deadline is left behind once the function returns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/controlproto/keys.h"
#include "internal/ctrlnoise/conn.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::ctrlnoise {

inline constexpr std::string_view kPrologue = "kestramar-ctrl-v1";
inline constexpr std::chrono::seconds kHandshakeTimeout{15};
// The protocol version this side speaks.
inline constexpr std::uint8_t kVersion = 1;

inline constexpr std::string_view kKeyChangedText =
    "noise handshake: the server closed the connection; its key may have changed (log in again with --server)";
inline constexpr std::string_view kPinnedMismatchText = "noise: server key does not match the pinned key";

// Coroutines: every argument is taken by value; what `clock`, `ephemeral`
// and `payload` point at must outlive the call.
struct HandshakeOptions {
  const base::Clock* clock = nullptr;  // required
  // For golden transcripts and test vectors only.
  const noise::Key* ephemeral = nullptr;
  // The payload of message 1 (the initiator's version), normally [1].
  std::span<const std::uint8_t> payload{};
  bool payload_set = false;
  // `priv`, prepared once by a caller answering many handshakes with it
  // (a server does): saves loading the key again for every handshake.
  std::shared_ptr<const noise::StaticKey> static_key{};
  // Where the channel borrows its frame buffers (see Conn); none: its own.
  std::shared_ptr<FramePool> pool{};
};

// Runs the initiator side over `conn`.
base::Task<base::Result<std::unique_ptr<Conn>>> Client(base::Context ctx, http::ByteStreamPtr conn,
                                                        controlproto::MachinePrivate priv,
                                                        controlproto::MachineKey server_key,
                                                        HandshakeOptions opts);

struct Accepted {
  std::unique_ptr<Conn> conn;
  // The version byte the client sent (0 when its payload was not one byte).
  std::uint8_t version = 0;
};

// Runs the responder side over `conn`.
base::Task<base::Result<Accepted>> Server(base::Context ctx, http::ByteStreamPtr conn,
                                          controlproto::MachinePrivate priv, HandshakeOptions opts);

}  // namespace kestramar::ctrlnoise
