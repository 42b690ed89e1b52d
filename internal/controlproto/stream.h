#pragma once
// The stream format of map and relay admission replies: one Zstandard frame
// whose content is a sequence of JSON messages, each followed by a newline.
// The compressor is flushed after every message, so the bytes written so far
// always decode to complete messages.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/controlproto/proto.h"
#include "platform/base/result.h"

namespace kestramar::controlproto {

inline constexpr std::string_view kMapContentType = "application/x-kestramar-map";
inline constexpr std::string_view kAdmitContentType = "application/x-kestramar-admit";

// Window of the compressor (2^20 bytes) and the largest window a reader
// accepts (2^23 bytes); a stream that declares a larger one is refused.
inline constexpr int kStreamWindowLog = 20;
inline constexpr int kStreamMaxWindowLog = 23;
// The largest decompressed message a reader buffers.
inline constexpr std::size_t kStreamMaxMessage = 64u << 20;

// What reading reports when the source ended after a complete message.
inline const base::FailureKind kEndOfStream{"end of stream"};

// Receives compressed bytes; a failure ends the write that produced them.
using ByteSink = std::function<base::Status(std::string_view)>;
// Produces up to `size` bytes into `data`; 0 means the source has ended.
using ByteSource = std::function<base::Result<std::size_t>(char* data, std::size_t size)>;

class StreamWriter {
 public:
  ~StreamWriter();
  StreamWriter(StreamWriter&&) noexcept;
  StreamWriter& operator=(StreamWriter&&) noexcept;

  // Encodes the message and a newline, flushes the compressor into the sink,
  // then calls the flush callback. Returns the sink's failure, if any.
  base::Status Write(const MapResponse& message);
  base::Status Write(const AdmitUpdate& message);
  // Completes the Zstandard frame. Further writes fail.
  base::Status Close();

 private:
  friend base::Result<StreamWriter> NewStreamWriter(ByteSink sink, std::function<void()> flush);
  struct Impl;
  explicit StreamWriter(std::unique_ptr<Impl> impl);
  base::Status WriteLine(std::string& line);
  std::unique_ptr<Impl> impl_;
};

// `flush` (may be empty) is called after each message, once its bytes are
// in the sink. Fails when the compressor cannot be made, so that only the
// stream that wanted it fails.
base::Result<StreamWriter> NewStreamWriter(ByteSink sink, std::function<void()> flush = {});

// Push-style decoding: feed compressed bytes as they arrive, take complete
// messages out.
class StreamDecoder {
 public:
  StreamDecoder();
  ~StreamDecoder();
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;

  // Decompresses `compressed`. Fails on a corrupt stream, a window above the
  // limit, or a message larger than kStreamMaxMessage; and every time when
  // the decompressor could not be made.
  base::Status Feed(std::string_view compressed);
  // Takes the next complete message: true when one was decoded, false when
  // more bytes are needed. A message that does not decode is a failure.
  base::Result<bool> Next(MapResponse& out);
  base::Result<bool> Next(AdmitUpdate& out);
  // Whether part of a message is buffered.
  bool HasPartial() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Pull-style decoding over a byte source.
class StreamReader {
 public:
  explicit StreamReader(ByteSource source);
  ~StreamReader();
  StreamReader(StreamReader&&) noexcept;
  StreamReader& operator=(StreamReader&&) noexcept;

  // Reads the next message. At the end of the source: kEndOfStream after a
  // complete message, "unexpected end of stream" inside one.
  base::Status Read(MapResponse& out);
  base::Status Read(AdmitUpdate& out);
  // Releases the decompressor.
  void Close();

 private:
  template <class T>
  base::Status ReadMessage(T& out);
  ByteSource source_;
  std::unique_ptr<StreamDecoder> decoder_;
};

base::Result<StreamReader> NewStreamReader(ByteSource source);

}  // namespace kestramar::controlproto
