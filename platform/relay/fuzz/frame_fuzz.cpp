// libFuzzer target: the frame reader and every body parser, fed arbitrary
// bytes in arbitrary cuts. Nothing may read outside its buffers, and a
// frame the reader gives must lie within what was fed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/relay/frame.h"

using namespace kestramar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the cut and whether the reader is in its
  // before-Welcome state.
  const std::size_t cut = 1 + data[0] % 64;
  relay::FrameReader reader(data[0] & 0x80 ? relay::kMaxAuthLength : relay::kMaxFrameLength);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const relay::Key server_private{};
  const relay::Challenge challenge{};
  std::size_t fed = 0;
  while (!in.empty() && !reader.Broken()) {
    auto piece = in.substr(0, cut);
    in.remove_prefix(piece.size());
    fed += piece.size();
    reader.Feed(piece);
    while (auto f = reader.Next()) {
      if (f->body.size() + 3 > fed) std::abort();
      static_cast<void>(relay::ParseHello(f->body));
      static_cast<void>(relay::ParseWelcome(f->body));
      static_cast<void>(relay::ParseRefuse(f->body));
      static_cast<void>(relay::ParsePacket(f->body));
      static_cast<void>(relay::ParseAbsent(f->body));
      relay::Proof proof;
      static_cast<void>(relay::OpenAuth(f->body, server_private, challenge, proof));
    }
  }
  return 0;
}
