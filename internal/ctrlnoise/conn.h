#pragma once
// An established control channel: Noise transport messages in frames over
// an underlying byte stream, itself a byte stream (so the HTTP/2 server
// serves it like any connection).
//
// Reading and writing are independent: one read and one write may be under
// way at once, each direction with its own cipher state, whose nonce moves
// only in that direction's operations. A write is cut into frames of at most
// kMaxPlaintext bytes (one frame per AsyncWriteSome; asio::async_write loops);
// a read returns bytes of at most one frame. A frame holding only a tag is
// skipped. Reading takes what the stream below has at hand, up to the room
// of the buffer it reads into, so that a frame that came whole (a small
// call's, usually one WebSocket message) costs one read below rather than
// one for its length and one for its body; bytes of the frames after it
// wait in the Conn for the reads that follow.
//
// Memory: reads start in a few hundred bytes inside the Conn, which hold a
// small call's frame whole. With a FramePool, each direction borrows a
// buffer from it (a small one for a small frame) when a frame needs more
// (for a read: once its length has arrived) and gives it back when no
// bytes wait in it, so an idle Conn holds no frame buffer whatever it
// carried before, and a busy one allocates none.
// Without a pool each direction reuses its own buffer while frames stay at
// most kKeepBuffer bytes and gives a larger one back after its frame: an
// idle Conn then keeps at most about 2 * kKeepBuffer.
// Either way, once its user says it went quiet (KeepBuffers(false)), it
// holds no cipher context either.

#include <array>
#include <boost/system/error_category.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/controlproto/keys.h"
#include "internal/ctrlnoise/frame_pool.h"
#include "platform/base/failure.h"
#include "platform/http/byte_stream.h"
#include "platform/noise/noise.h"

namespace kestramar::ctrlnoise {

inline constexpr std::size_t kKeepBuffer = 16 * 1024;

// Error codes of a Conn's operations ("noise: ..." texts).
enum class Errc { kDecrypt = 1, kFrameTooLarge, kUnexpectedEOF, kNonce };
const boost::system::error_category& Category();
boost::system::error_code MakeError(Errc e);

class Conn final : public http::ByteStream {
 public:
  Conn(http::ByteStreamPtr under, controlproto::MachineKey peer, noise::CipherState send, noise::CipherState recv,
       std::shared_ptr<FramePool> pool = nullptr);
  ~Conn() override;

  // The other end's machine key, proven by the handshake.
  const controlproto::MachineKey& Peer() const { return peer_; }

  executor_type get_executor() override { return under_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override;
  // Reads and decrypts the next frame without a buffer of the caller's: it
  // completes once plaintext waits (or the read failed), so an idle reader
  // holds nothing until a frame has come.
  void AsyncWaitRead(WaitHandler handler) override;
  void AsyncWriteSome(boost::asio::const_buffer buf, IoHandler handler) override;
  // A quiet channel also gives back its two cipher contexts (the next
  // frame makes one anew); a busy one keeps them from frame to frame.
  void KeepBuffers(bool keep) override;
  void Close() override { under_->Close(); }
  std::string RemoteAddress() const override { return under_->RemoteAddress(); }
  std::string LocalAddress() const override { return under_->LocalAddress(); }

  // The failure behind the last read error ("noise: ..." with its cause, or
  // the stream's own), for logs.
  const std::optional<base::Failure>& ReadFailure() const { return read_failure_; }

  // Bytes of buffers held now (for the memory figures).
  std::size_t BufferBytes() const { return rraw_.capacity() + wraw_.capacity(); }

 private:
  // Reading: bytes from the stream below until a whole frame is at hand,
  // which is then decrypted in place (or straight into the waiting read's
  // buffer). ReadFrame starts that from an initiating function, Advance
  // goes on from a completion.
  void ReadFrame();
  void Advance();
  // Reads more bytes below, into room for at least the frame begun.
  void Fill();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  // The frame at rhead_ is whole in the bytes read.
  bool FrameAtHand() const;
  std::size_t FrameLength() const;
  // Where the bytes read are: the frame buffer when one is held, else the
  // Conn's own few bytes.
  std::uint8_t* ReadBuffer() { return rraw_.empty() ? rinline_.data() : rraw_.data(); }
  const std::uint8_t* ReadBuffer() const { return rraw_.empty() ? rinline_.data() : rraw_.data(); }
  std::size_t ReadRoom() const { return rraw_.empty() ? rinline_.size() : rraw_.size(); }
  // Gives the frame buffer back once no bytes wait in it.
  void ReleaseRead();
  // Hands what fits of the undelivered plaintext to the waiting read (a
  // waiting AsyncWaitRead leaves it all for the next read).
  void Deliver();
  void FailRead(const boost::system::error_code& ec);
  // Completes a waiting AsyncWaitRead with `ec`; false when none waits.
  bool EndWait(const boost::system::error_code& ec);
  // A buffer of at least `n` bytes in `v` (from the pool when there is one).
  void Ensure(std::vector<std::uint8_t>& v, std::size_t n);
  // Gives `v` back once its frame is done (see Memory above).
  void Done(std::vector<std::uint8_t>& v);

  http::ByteStreamPtr under_;
  controlproto::MachineKey peer_;
  std::shared_ptr<FramePool> pool_;
  // Reading side (one read at a time: the role of the read lock).
  noise::CipherState recv_;
  // Bytes read: ReadBuffer()[rhead_, rtail_) are still to be decrypted;
  // ReadBuffer()[roff_, rend_), before them, is the last frame's plaintext
  // not yet delivered.
  std::vector<std::uint8_t> rraw_;
  std::array<std::uint8_t, 256> rinline_;
  std::size_t rhead_ = 0, rtail_ = 0;
  std::size_t roff_ = 0, rend_ = 0;
  boost::asio::mutable_buffer rout_;  // the waiting read's buffer
  IoHandler rh_;
  WaitHandler rw_;  // a waiting AsyncWaitRead, in place of rout_ and rh_
  bool waiting_ = false;
  std::optional<base::Failure> read_failure_;
  // Held while the Conn lives: a frame read ahead is handled from a posted
  // call, which must not run once the Conn is gone (the streams below drop
  // their pending completions with them).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Writing side.
  noise::CipherState send_;
  std::vector<std::uint8_t> wraw_;
  IoHandler wh_;
};

}  // namespace kestramar::ctrlnoise
