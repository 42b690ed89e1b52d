#include "internal/api/gen/spec.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <zlib.h>

#include "internal/api/gen/spec_pieces.h"
#include "platform/base/encoding.h"
#include "platform/openapi/loader.h"

namespace kestramar::apigen {
namespace {

// A raw-DEFLATE reader (no zlib or gzip framing) over bytes in memory.
class RawInflater {
 public:
  RawInflater() { open_ = inflateInit2(&zs_, -15) == Z_OK; }
  ~RawInflater() {
    if (open_) inflateEnd(&zs_);
  }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Inflates `in` to the end of its last block into a growing buffer.
  base::Result<std::string> ReadAll(std::string_view in) {
    if (!open_) return base::Fail(zs_.msg ? zs_.msg : "cannot initialise the inflater");
    if (in.size() > UINT_MAX) return base::Fail("input too large");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    std::string out;
    size_t used = 0;
    const size_t chunk = std::max<size_t>(in.size() * 8, 64 * 1024);
    while (true) {
      out.resize(used + chunk);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs_.avail_out = static_cast<uInt>(chunk);
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      used = out.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) return base::Fail("unexpected EOF");
      if (rc == Z_DATA_ERROR) {
        return base::Fail(fmt::format("corrupt input before offset {}: {}", zs_.total_in,
                                      zs_.msg ? zs_.msg : "invalid data"));
      }
      return base::Fail(fmt::format("inflate failed ({})", rc));
    }
    out.resize(used);
    return out;
  }

  base::Status Close() {
    open_ = false;
    if (inflateEnd(&zs_) != Z_OK) return base::Fail("inconsistent inflater state");
    return base::Ok();
  }

 private:
  z_stream zs_{};
  bool open_ = false;
};

}  // namespace

base::Result<std::string> decodeSpec(std::span<const std::string_view> pieces) {
  std::string text;
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  text.reserve(total);
  for (auto p : pieces) text += p;
  auto compressed = base::Base64Decode(text, base::Base64::kStd);
  if (!compressed) return base::Wrap(compressed, "error base64 decoding spec");
  RawInflater reader;
  auto json = reader.ReadAll(*compressed);
  if (!json) return base::Wrap(json, "read flate");
  if (auto st = reader.Close(); !st) return base::Wrap(st, "close flate reader");
  return json;
}

base::Result<std::string> decodeSpec() { return decodeSpec(SpecPieces()); }

DecodedSpec decodeSpecCached(std::span<const std::string_view> pieces) {
  auto result = std::make_shared<const base::Result<std::string>>(decodeSpec(pieces));
  return [result]() -> const base::Result<std::string>& { return *result; };
}

DecodedSpec decodeSpecCached() { return decodeSpecCached(SpecPieces()); }

const DecodedSpec& StartupSpec() {
  // Decoded once per process and immutable afterwards.
  static const DecodedSpec decoded = decodeSpecCached();
  return decoded;
}

base::Result<openapi::Document> GetSpec(const DecodedSpec& decoded) {
  openapi::LoaderOptions options;
  // The executable carries no document besides this one, so the table of
  // documents that external references may name is empty.
  options.resolve_external = [](std::string_view url) -> base::Result<std::string> {
    return base::Fail(fmt::format("path not found: {}", openapi::CleanPath(url)));
  };
  const openapi::Loader loader(std::move(options));
  const base::Result<std::string>& json = decoded();
  if (!json) return base::Fail(json.error());
  return loader.LoadFromData(*json);
}

base::Result<openapi::Document> GetSpec() { return GetSpec(StartupSpec()); }

}  // namespace kestramar::apigen
