#pragma once
// Zstandard contexts as owned values, and decompression bounded by what the
// caller is willing to hold. A context that cannot be made (zstd could not
// allocate it), a corrupt input and an output past the bound are each a
// failure, never an abort: the caller's request fails, the process goes on.

#include <zstd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::zstd {

struct FreeCompressor {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDecompressor {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using Compressor = std::unique_ptr<ZSTD_CCtx, FreeCompressor>;

// A compression context.
base::Result<Compressor> NewCompressor();

// The failure for a zstd return code (ZSTD_isError(code) must hold).
base::Failure CodeFailure(std::size_t code);

// Streaming decompression: input is fed as it comes, output is appended to
// the caller's buffer up to the caller's bound.
class Decoder {
 public:
  // `window_log_max` of 0 keeps zstd's own limit on the window a frame may
  // declare; a frame that declares a larger one fails.
  static base::Result<Decoder> New(int window_log_max = 0);

  // Decodes all of `input` (the frames may continue in later calls) and
  // appends the output to `out`, which may not grow past `limit` bytes:
  // more fails, as a corrupt input does. Gives whether the input ended at
  // the end of a frame.
  base::Result<bool> Append(std::string_view input, std::string& out, std::size_t limit);

 private:
  Decoder() = default;
  std::unique_ptr<ZSTD_DCtx, FreeDecompressor> dctx_;
  std::string chunk_;  // one pass of output, appended to the caller's buffer
};

// The content of `data`, one or more whole frames, of at most `limit` bytes.
// Fails on a corrupt input, on one that ends inside a frame (an empty one
// included) and on content past the limit.
base::Result<std::string> Decompress(std::string_view data, std::size_t limit);

}  // namespace kestramar::zstd
