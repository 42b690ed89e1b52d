#include "platform/zstd/zstd.h"

#include <fmt/format.h>

namespace kestramar::zstd {

base::Result<Compressor> NewCompressor() {
  Compressor c(ZSTD_createCCtx());
  if (!c) return base::Fail("zstd: cannot create a compression context");
  return c;
}

base::Failure CodeFailure(std::size_t code) { return base::Failure(fmt::format("zstd: {}", ZSTD_getErrorName(code))); }

base::Result<Decoder> Decoder::New(int window_log_max) {
  Decoder d;
  d.dctx_.reset(ZSTD_createDCtx());
  if (!d.dctx_) return base::Fail("zstd: cannot create a decompression context");
  if (window_log_max != 0) {
    if (const std::size_t rc = ZSTD_DCtx_setParameter(d.dctx_.get(), ZSTD_d_windowLogMax, window_log_max);
        ZSTD_isError(rc))
      return base::Fail(CodeFailure(rc));
  }
  d.chunk_.resize(ZSTD_DStreamOutSize());
  return d;
}

base::Result<bool> Decoder::Append(std::string_view input, std::string& out, std::size_t limit) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob{chunk_.data(), chunk_.size(), 0};
    const std::size_t left = ZSTD_decompressStream(dctx_.get(), &ob, &in);
    if (ZSTD_isError(left)) return base::Fail(CodeFailure(left));
    if (out.size() > limit || ob.pos > limit - out.size())
      return base::Fail(fmt::format("zstd: content larger than {} bytes", limit));
    out.append(chunk_.data(), ob.pos);
    // Done when the input is used up and the output buffer was not filled
    // (a full buffer may hide more pending output).
    if (in.pos == in.size && ob.pos < ob.size) return left == 0;
  }
}

base::Result<std::string> Decompress(std::string_view data, std::size_t limit) {
  KM_ASSIGN_OR_RETURN(Decoder d, Decoder::New());
  std::string out;
  KM_ASSIGN_OR_RETURN(const bool ended, d.Append(data, out, limit));
  if (!ended) return base::Fail("zstd: content cut short");
  return out;
}

}  // namespace kestramar::zstd
