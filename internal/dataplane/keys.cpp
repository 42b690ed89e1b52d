#include "internal/dataplane/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "platform/base/encoding.h"

namespace kestramar::dataplane {

namespace {

using controlproto::KeyBytes;

constexpr std::string_view kPrefix = "privkey:";
// The label of the disco key derivation: 22 bytes, fixed for good (a
// change would change every node's disco key).
constexpr std::string_view kDiscoLabel = "kestramar disco key v1";
static_assert(kDiscoLabel.size() == 22);

void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

void Clamp(KeyBytes& b) {
  b[0] &= 0xF8;
  b[31] = static_cast<std::uint8_t>((b[31] & 0x7F) | 0x40);
}

}  // namespace

NodePrivate::~NodePrivate() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

KeyBytes publicOf(const KeyBytes& priv) {
  EnsureSodium();
  KeyBytes pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0) std::abort();
  return pub;
}

NewNodeKeyResult NewNodeKey() {
  EnsureSodium();
  KeyBytes b{};
  randombytes_buf(b.data(), b.size());
  Clamp(b);
  NewNodeKeyResult out{controlproto::detail::FormatKey(kPrefix, b), controlproto::NodeKey::FromBytes(publicOf(b))};
  OPENSSL_cleanse(b.data(), b.size());
  return out;
}

base::Result<NodePrivate> parseNodePrivate(std::string_view text) {
  if (!text.starts_with(kPrefix)) return base::Fail(R"(missing prefix "privkey:")");
  const std::string_view hex = text.substr(kPrefix.size());
  KeyBytes b{};
  bool ok = hex.size() == 2 * b.size();
  for (std::size_t i = 0; ok && i < b.size(); ++i) {
    const int hi = base::HexDigitValue(hex[2 * i]);
    const int lo = base::HexDigitValue(hex[2 * i + 1]);
    // Lower case only: the one text form of a key.
    ok = hi >= 0 && lo >= 0 && !(hex[2 * i] >= 'A' && hex[2 * i] <= 'F') &&
         !(hex[2 * i + 1] >= 'A' && hex[2 * i + 1] <= 'F');
    if (ok) b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!ok) {
    OPENSSL_cleanse(b.data(), b.size());
    return base::Fail("want 32 hex-encoded bytes");
  }
  NodePrivate p(b);
  OPENSSL_cleanse(b.data(), b.size());
  return p;
}

base::Result<controlproto::NodeKey> NodeKeyOf(std::string_view privateText) {
  KM_ASSIGN_OR_RETURN(NodePrivate p, parseNodePrivate(privateText));
  return controlproto::NodeKey::FromBytes(publicOf(p.bytes()));
}

NodePrivate discoFor(const NodePrivate& node) {
  KeyBytes out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), node.bytes().data(), static_cast<int>(node.bytes().size()),
            reinterpret_cast<const unsigned char*>(kDiscoLabel.data()), kDiscoLabel.size(), out.data(), &len) ||
      len != out.size())
    std::abort();
  Clamp(out);
  NodePrivate d(out);
  OPENSSL_cleanse(out.data(), out.size());
  return d;
}

base::Result<controlproto::DiscoKey> DiscoKeyOf(std::string_view privateText) {
  KM_ASSIGN_OR_RETURN(NodePrivate p, parseNodePrivate(privateText));
  return controlproto::DiscoKey::FromBytes(publicOf(discoFor(p).bytes()));
}

}  // namespace kestramar::dataplane
