#include "internal/controlproto/stream.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include <zstd.h>

#include <algorithm>
#include <string>

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "internal/controlproto/json_codec.h"
#include "platform/zstd/zstd.h"

namespace kestramar::controlproto {
namespace {

base::Status ZstdFailure(std::string_view what, std::size_t code) {
  return base::Fail(zstd::CodeFailure(code).Wrap(what));
}

}  // namespace

// ---- Writer ----

// The match finder's tables. They shape only the encoder's search, never
// the frame a decoder reads, and each page of them is cleared (and, in a
// fresh stream, faulted in) before the first message is compressed: with
// the many small maps of a large organisation that first touch costs more
// than the compression itself. A stream's tables are therefore sized when
// its frame starts, from its first message, as the encoder sizes them for
// a source of known size, and never above these: the table of 8-byte
// matches (hashLog at this level) at 2^12 entries and that of short
// matches (chainLog) at 2^14. A map's deltas find most of their matches in
// the map sent before them, so tables that fit the first map serve them.
constexpr int kStreamHashLog = 12;
constexpr int kStreamChainLog = 14;
// The smallest source the tables are sized for: a stream that happens to
// start with a keep-alive line still gets tables that serve a small map.
constexpr std::size_t kStreamTableFloor = 1024;
// Compressed bytes handed to the sink per pass; a message flushed at once
// is rarely larger, and a larger one takes several passes.
constexpr std::size_t kStreamOutChunk = 16 * 1024;

struct StreamWriter::Impl {
  ByteSink sink;
  std::function<void()> flush;
  zstd::Compressor cctx;
  bool closed = false;
  bool started = false;  // the frame has begun: its parameters are fixed

  // Sets the match tables for a frame whose first message is `first` bytes.
  base::Status SizeTables(std::size_t first) {
    const ZSTD_compressionParameters p =
        ZSTD_getCParams(ZSTD_CLEVEL_DEFAULT, std::max(first, kStreamTableFloor), 0);
    const int hash_log = std::min(static_cast<int>(p.hashLog), kStreamHashLog);
    const int chain_log = std::min(static_cast<int>(p.chainLog), kStreamChainLog);
    for (auto [param, value] : {std::pair{ZSTD_c_hashLog, hash_log}, std::pair{ZSTD_c_chainLog, chain_log}}) {
      if (const std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value); ZSTD_isError(rc))
        return ZstdFailure("compress", rc);
    }
    return base::Ok();
  }

  // Runs the compressor over `in` with the given directive until it has
  // taken all input and emitted everything the directive asks for. The
  // output buffer lives only for the call: a stream that waits between
  // messages, as most do, keeps none.
  base::Status Compress(std::string_view in, ZSTD_EndDirective mode) {
    if (!started) {
      KM_TRY(SizeTables(in.size()));
      started = true;
    }
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    char out[kStreamOutChunk];
    for (;;) {
      ZSTD_outBuffer output{out, sizeof out, 0};
      const std::size_t remaining = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
      if (ZSTD_isError(remaining)) return ZstdFailure("compress", remaining);
      if (output.pos > 0) KM_TRY(sink(std::string_view(out, output.pos)));
      if (remaining == 0 && input.pos == input.size) return base::Ok();
    }
  }
};

StreamWriter::StreamWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamWriter::~StreamWriter() = default;
StreamWriter::StreamWriter(StreamWriter&&) noexcept = default;
StreamWriter& StreamWriter::operator=(StreamWriter&&) noexcept = default;

base::Status StreamWriter::WriteLine(std::string& line) {
  if (!impl_ || impl_->closed) return base::Fail("stream writer is closed");
  line += '\n';
  KM_TRY(impl_->Compress(line, ZSTD_e_flush));
  if (impl_->flush) impl_->flush();
  return base::Ok();
}

base::Status StreamWriter::Write(const MapResponse& message) {
  std::string line = ToJSON(message);
  return WriteLine(line);
}

base::Status StreamWriter::Write(const AdmitUpdate& message) {
  std::string line = ToJSON(message);
  return WriteLine(line);
}

base::Status StreamWriter::Close() {
  if (!impl_ || impl_->closed) return base::Ok();
  impl_->closed = true;
  KM_TRY(impl_->Compress({}, ZSTD_e_end));
  if (impl_->flush) impl_->flush();
  return base::Ok();
}

base::Result<StreamWriter> NewStreamWriter(ByteSink sink, std::function<void()> flush) {
  auto impl = std::make_unique<StreamWriter::Impl>();
  impl->sink = std::move(sink);
  impl->flush = std::move(flush);
  KM_ASSIGN_OR_RETURN(impl->cctx, zstd::NewCompressor());
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT},
                              std::pair{ZSTD_c_windowLog, kStreamWindowLog}, std::pair{ZSTD_c_nbWorkers, 0}}) {
    if (const std::size_t rc = ZSTD_CCtx_setParameter(impl->cctx.get(), param, value); ZSTD_isError(rc))
      return base::Fail(zstd::CodeFailure(rc).Wrap("compress"));
  }
  return StreamWriter(std::move(impl));
}

// ---- Decoder ----

struct StreamDecoder::Impl {
  base::Result<zstd::Decoder> zd;
  std::string text;       // decompressed bytes not yet parsed
  std::size_t pos = 0;    // first unparsed byte of `text`
  boost::json::stream_parser parser;
  bool in_message = false;  // the parser holds part of a message
  std::size_t message_bytes = 0;

  Impl() : zd(zstd::Decoder::New(kStreamMaxWindowLog)) {}

  // Parses from `text` until one message is complete or the bytes run out.
  base::Result<bool> NextValue(boost::json::value& out) {
    if (!in_message) {
      while (pos < text.size() && (text[pos] == '\n' || text[pos] == ' ' || text[pos] == '\r' || text[pos] == '\t'))
        ++pos;
      if (pos == text.size()) {
        Compact();
        return false;
      }
      parser.reset();
      in_message = true;
      message_bytes = 0;
    }
    boost::system::error_code ec;
    const std::size_t n = parser.write_some(text.data() + pos, text.size() - pos, ec);
    pos += n;
    message_bytes += n;
    if (ec) {
      // The rest of the buffered text cannot be trusted to start a message.
      in_message = false;
      text.clear();
      pos = 0;
      return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
    }
    if (!parser.done()) {
      Compact();
      if (message_bytes > kStreamMaxMessage)
        return base::Fail(fmt::format("stream message exceeds {} bytes", kStreamMaxMessage));
      return false;
    }
    in_message = false;
    out = parser.release();
    Compact();
    return true;
  }

  void Compact() {
    if (pos == text.size()) {
      text.clear();
      pos = 0;
    } else if (pos > (1u << 16) && pos > text.size() / 2) {
      text.erase(0, pos);
      pos = 0;
    }
  }

  template <class T>
  base::Result<bool> Next(T& out) {
    boost::json::value v;
    KM_ASSIGN_OR_RETURN(bool got, NextValue(v));
    if (!got) return false;
    KM_TRY(FromJSONValue(v, out));
    return true;
  }
};

StreamDecoder::StreamDecoder() : impl_(std::make_unique<Impl>()) {}

StreamDecoder::~StreamDecoder() = default;
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

base::Status StreamDecoder::Feed(std::string_view compressed) {
  Impl& d = *impl_;
  if (!d.zd) return base::Fail(d.zd.error().Wrap("decompress"));
  // What is parsed already does not count against a message's size.
  auto fed = d.zd->Append(compressed, d.text, d.pos + kStreamMaxMessage + (1u << 16));
  if (!fed) return base::Fail(fed.error().Wrap("decompress"));
  return base::Ok();
}

base::Result<bool> StreamDecoder::Next(MapResponse& out) { return impl_->Next(out); }
base::Result<bool> StreamDecoder::Next(AdmitUpdate& out) { return impl_->Next(out); }

bool StreamDecoder::HasPartial() const {
  if (impl_->in_message) return true;
  for (std::size_t i = impl_->pos; i < impl_->text.size(); ++i) {
    const char c = impl_->text[i];
    if (c != '\n' && c != ' ' && c != '\r' && c != '\t') return true;
  }
  return false;
}

// ---- Reader ----

StreamReader::StreamReader(ByteSource source)
    : source_(std::move(source)), decoder_(std::make_unique<StreamDecoder>()) {}
StreamReader::~StreamReader() = default;
StreamReader::StreamReader(StreamReader&&) noexcept = default;
StreamReader& StreamReader::operator=(StreamReader&&) noexcept = default;

template <class T>
base::Status StreamReader::ReadMessage(T& out) {
  if (!decoder_) return base::Fail("stream reader is closed");
  char buf[16 * 1024];
  for (;;) {
    KM_ASSIGN_OR_RETURN(bool got, decoder_->Next(out));
    if (got) return base::Ok();
    KM_ASSIGN_OR_RETURN(std::size_t n, source_(buf, sizeof buf));
    if (n == 0) {
      if (decoder_->HasPartial()) return base::Fail("unexpected end of stream");
      return base::Fail(kEndOfStream);
    }
    KM_TRY(decoder_->Feed(std::string_view(buf, n)));
  }
}

base::Status StreamReader::Read(MapResponse& out) { return ReadMessage(out); }
base::Status StreamReader::Read(AdmitUpdate& out) { return ReadMessage(out); }
void StreamReader::Close() { decoder_.reset(); }

base::Result<StreamReader> NewStreamReader(ByteSource source) { return StreamReader(std::move(source)); }

}  // namespace kestramar::controlproto
