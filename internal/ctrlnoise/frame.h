#pragma once
// Frames of the control channel's byte stream: a 16-bit big-endian length
// and that many payload bytes, both during the handshake and after it.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/byte_stream.h"

namespace kestramar::ctrlnoise {

inline constexpr std::size_t kMaxPayload = 65535;
// Plaintext bytes one transport frame carries at most (payload less the tag).
inline constexpr std::size_t kMaxPlaintext = kMaxPayload - 16;

inline const base::FailureKind kFrameTooLarge{"noise: frame too large"};
// The stream ended between frames.
inline const base::FailureKind kEOF{"EOF"};
// The stream ended inside a frame.
inline const base::FailureKind kUnexpectedEOF{"unexpected EOF"};

// The completion condition that writes a whole frame of `size` bytes
// handing the stream all that is left each time: with asio::transfer_all a
// stream gets at most 64 KiB per write, which would cut a frame of 65,537
// bytes into two writes (two WebSocket messages).
struct WholeFrame {
  std::size_t size;
  std::size_t operator()(const boost::system::error_code& ec, std::size_t written) const {
    return ec ? 0 : size - written;
  }
};

// Writes `payload` as one frame with a single write; `buf` is reused for
// the length prefix and the payload.
base::Task<base::Status> writeFrame(http::ByteStream& s, std::span<const std::uint8_t> payload,
                                    std::vector<std::uint8_t>& buf);
// Reads one frame; its payload lands in `buf` (grown when it is too small)
// and the returned span points into it.
base::Task<base::Result<std::span<std::uint8_t>>> readFrame(http::ByteStream& s, std::vector<std::uint8_t>& buf);

// The failure of a stream operation that ended with `ec` after `got` of the
// bytes it wanted.
base::Failure StreamFailure(const boost::system::error_code& ec, std::size_t got);

}  // namespace kestramar::ctrlnoise
