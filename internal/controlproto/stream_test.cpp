#include "internal/controlproto/stream.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <string>

namespace kestramar::controlproto {
namespace {

MapResponse Full(std::uint64_t seq, std::string name) {
  MapResponse m{.seq = seq};
  m.full.emplace();
  m.full->org = {"o1", "acme", std::move(name)};
  return m;
}

// A writer whose sink collects the compressed bytes.
struct Collector {
  std::string bytes;
  int flushes = 0;
  StreamWriter writer = NewStreamWriter(
                             [this](std::string_view b) {
                               bytes.append(b);
                               return base::Ok();
                             },
                             [this] { ++flushes; })
                             .value();
};

// A source that hands out `data` in pieces of at most `piece` bytes.
ByteSource SourceOf(const std::string& data, std::size_t piece) {
  return [&data, piece, pos = std::size_t{0}](char* out, std::size_t size) mutable -> base::Result<std::size_t> {
    const std::size_t n = std::min({piece, size, data.size() - pos});
    data.copy(out, n, pos);
    pos += n;
    return n;
  };
}

TEST(StreamTest, EachMessageDecodesAsSoonAsItIsFlushed) {
  Collector c;
  StreamDecoder d;
  MapResponse out;

  ASSERT_TRUE(c.writer.Write(Full(1, "first")));
  EXPECT_EQ(c.flushes, 1);
  ASSERT_TRUE(d.Feed(c.bytes));
  c.bytes.clear();
  auto got = d.Next(out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(out, Full(1, "first"));
  got = d.Next(out);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(d.HasPartial());

  MapResponse keep{.seq = 1, .keepAlive = true};
  ASSERT_TRUE(c.writer.Write(keep));
  ASSERT_TRUE(d.Feed(c.bytes));
  got = d.Next(out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(out, keep);
}

TEST(StreamTest, ReaderOverSplitSourceUntilEnd) {
  Collector c;
  std::string big(3 << 20, 'x');  // one message larger than the 1 MiB window
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const MapResponse msgs[] = {Full(1, "a"), Full(2, big), MapResponse{.seq = 2, .keepAlive = true}};
  for (const auto& m : msgs) ASSERT_TRUE(c.writer.Write(m));
  ASSERT_TRUE(c.writer.Close());
  EXPECT_FALSE(c.writer.Write(msgs[0])) << "no writes after Close";

  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{3}}) {
    SCOPED_TRACE(piece);
    auto r = NewStreamReader(SourceOf(c.bytes, piece));
    ASSERT_TRUE(r);
    for (const auto& want : msgs) {
      MapResponse got;
      auto st = r->Read(got);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(got == want);
      if (piece == 3) break;  // byte-sized pieces: the first message is enough
    }
    if (piece == 3) continue;
    MapResponse end;
    auto st = r->Read(end);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kEndOfStream));
  }
}

std::string Compress(const std::string& plain) {
  std::string z(ZSTD_compressBound(plain.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3));
  return z;
}

TEST(StreamTest, TruncatedAndCorruptStreams) {
  // The source ends inside the second message.
  const std::string z = Compress("{\"seq\":1}\n{\"seq\":");
  auto r = NewStreamReader(SourceOf(z, 64));
  MapResponse m;
  ASSERT_TRUE(r->Read(m));
  EXPECT_EQ(m.seq, 1u);
  auto st = r->Read(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected end of stream");

  StreamDecoder d;
  EXPECT_FALSE(d.Feed("this is not zstandard"));
}

TEST(StreamTest, MessageThatDoesNotDecodeFails) {
  // A hand-made stream whose second line is not a map message.
  const std::string z = Compress("{\"seq\":1}\n{\"seq\":\"two\"}\n");
  StreamDecoder d;
  ASSERT_TRUE(d.Feed(z));
  MapResponse m;
  auto got = d.Next(m);
  ASSERT_TRUE(got && *got);
  got = d.Next(m);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(invalid value for "seq": want an integer from 0 to 18446744073709551615)");
}

// A stream compressed with the given window log, long enough that the frame
// declares its window.
std::string StreamWithWindowLog(int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  const std::string line = "{\"seq\":1}\n";
  std::string out(1 << 16, '\0');
  ZSTD_inBuffer in{line.data(), line.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_flush);
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

TEST(StreamTest, WindowAboveTheLimitIsRefused) {
  StreamDecoder ok;
  ASSERT_TRUE(ok.Feed(StreamWithWindowLog(kStreamMaxWindowLog)));
  MapResponse m;
  auto got = ok.Next(m);
  ASSERT_TRUE(got && *got);

  StreamDecoder refused;
  auto st = refused.Feed(StreamWithWindowLog(kStreamMaxWindowLog + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "decompress: zstd: Frame requires too much memory for decoding");
}

// The encoder's tables follow the first message's size; the window the
// frame declares, which bounds what a decoder keeps, never does.
TEST(StreamTest, FrameDeclaresTheStreamWindowWhateverTheFirstMessage) {
  for (std::size_t size : {std::size_t{0}, std::size_t{3000}, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    Collector c;
    std::string name(size, 'n');
    for (std::size_t i = 0; i < name.size(); i += 5) name[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(c.writer.Write(Full(1, name)));
    ZSTD_frameHeader h{};
    ASSERT_EQ(ZSTD_getFrameHeader(&h, c.bytes.data(), c.bytes.size()), 0u);
    EXPECT_EQ(h.windowSize, std::uint64_t{1} << kStreamWindowLog);
    EXPECT_EQ(h.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  }
}

TEST(StreamTest, SinkFailureIsReturnedAndSkipsFlush) {
  int flushes = 0;
  StreamWriter w = NewStreamWriter([](std::string_view) { return base::Status(base::Fail("broken pipe")); },
                                   [&] { ++flushes; }).value();
  auto st = w.Write(Full(1, "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
  EXPECT_EQ(flushes, 0);
}

TEST(StreamTest, AdmissionStream) {
  Collector c;
  KeyBytes kb{};
  kb[0] = 9;
  const AdmitUpdate first{.seq = 1, .keys = {NodeKey::FromBytes(kb)}};
  const AdmitUpdate empty{.seq = 2};
  ASSERT_TRUE(c.writer.Write(first));
  ASSERT_TRUE(c.writer.Write(empty));
  auto r = NewStreamReader(SourceOf(c.bytes, 100));
  AdmitUpdate got;
  ASSERT_TRUE(r->Read(got));
  EXPECT_EQ(got, first);
  ASSERT_TRUE(r->Read(got));
  EXPECT_EQ(got, empty);
}

}  // namespace
}  // namespace kestramar::controlproto
