#include "platform/zstd/zstd.h"

#include <gtest/gtest.h>

#include <string>

namespace kestramar::zstd {
namespace {

std::string Frame(std::string_view content) {
  Compressor c = NewCompressor().value();
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), content.data(), content.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(Zstd, DecompressHoldsToItsBoundAndTellsEachFault) {
  const std::string content(300000, 'k');  // more than one pass of output
  const std::string frame = Frame(content);
  struct Case {
    const char* name;
    std::string data;
    std::size_t limit;
    std::string want;  // the content, or the failure's message
  } cases[] = {
      {"one frame at its limit", frame, content.size(), content},
      {"two frames", frame + Frame("tail"), content.size() + 4, content + "tail"},
      {"a byte past the limit", frame, content.size() - 1, "zstd: content larger than 299999 bytes"},
      {"cut short", frame.substr(0, frame.size() - 3), content.size(), "zstd: content cut short"},
      {"empty", "", 10, "zstd: content cut short"},
      {"not zstd", "plain text here", 100, "zstd: Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decompress(c.data, c.limit);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(Zstd, DecoderAppendsPieceByPieceAndRefusesALargerWindow) {
  // A frame of known size needs a window of its size: 2^19 < 600000 < 2^20.
  const std::string content(600000, 'q');
  const std::string frame = Frame(content);
  Decoder d = Decoder::New(20).value();
  std::string out = "kept";
  std::size_t at = 0;
  bool ended = false;
  while (at < frame.size()) {
    const std::string_view piece = std::string_view(frame).substr(at, 1000);
    at += piece.size();
    ended = d.Append(piece, out, 4 + content.size()).value();
    EXPECT_EQ(ended, at == frame.size());
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(out, "kept" + content);

  Decoder small = Decoder::New(19).value();
  out.clear();
  auto refused = small.Append(frame, out, 1 << 30);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "zstd: Frame requires too much memory for decoding");
}

}  // namespace
}  // namespace kestramar::zstd
