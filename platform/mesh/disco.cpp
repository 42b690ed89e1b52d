/*
 * Builds and reads the datagrams of the discovery protocol. To send, an Append function writes a
 * plaintext, which Seal encrypts behind a clear header. On arrival, LooksLikeDisco sorts the
 * datagram out by its first bytes, ParseHeader splits it, Open decrypts the box with the pair key,
 * and ParsePlaintext turns the result into a typed message. The sender id in the header is
 * readable before decryption, so a caller can use it to pick the pair key. No state is kept
 * between calls beyond the one-time start of libsodium.
 */
#include "platform/mesh/disco.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace kestramar::mesh::disco {

namespace {

constexpr std::uint8_t kFamily4 = 4;
constexpr std::uint8_t kFamily6 = 6;

// sodium_init returns 1 when the library was already started, so only a negative result is a
// failure. The static makes the first call thread-safe and remembers its result.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void AppendAddrPort(std::string& out, const netip::AddrPort& ep) {
  const netip::Addr a = ep.addr().Unmap();
  if (a.Is4()) {
    out.push_back(static_cast<char>(kFamily4));
    const auto b = a.As4();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out.push_back(static_cast<char>(kFamily6));
    const auto& b = a.As16();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  out.push_back(static_cast<char>(ep.port() >> 8));
  out.push_back(static_cast<char>(ep.port() & 0xFF));
}

// Reads one endpoint at `p`, moving it past; false when malformed.
bool ReadAddrPort(std::span<const std::uint8_t>& p, netip::AddrPort& ep) {
  if (p.empty()) return false;
  const std::uint8_t family = p[0];
  const std::size_t n = family == kFamily4 ? 4 : family == kFamily6 ? 16 : 0;
  // A whole endpoint takes 7 bytes for IPv4 and 19 for IPv6. `p` moves only on success.
  if (n == 0 || p.size() < 1 + n + 2) return false;
  netip::Addr addr;
  if (n == 4) {
    addr = netip::Addr::V4(p[1], p[2], p[3], p[4]);
  } else {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), p.data() + 1, 16);
    addr = netip::Addr::V6(b);
  }
  const std::uint16_t port = static_cast<std::uint16_t>(p[1 + n] << 8 | p[2 + n]);
  ep = netip::AddrPort(addr, port);
  p = p.subspan(1 + n + 2);
  return true;
}

}  // namespace

// The id is a cut-off 16-byte digest. Asking BLAKE2b for 8 bytes directly would give different
// ids, as the output length enters the hash.
KeyId KeyIdOf(const Key& disco_public) {
  static_cast<void>(SodiumReady());
  std::array<std::uint8_t, 16> digest;
  crypto_generichash(digest.data(), digest.size(), disco_public.data(), disco_public.size(), nullptr, 0);
  KeyId id;
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

// Both nodes derive the same key from their own private and the other's public half, so one
// PairKey serves for Seal and Open alike.
base::Result<PairKey> DerivePairKey(const Key& peer_public, const Key& own_private) {
  if (!SodiumReady()) return base::Fail("disco: libsodium did not start");
  PairKey k;
  if (crypto_box_beforenm(k.bytes.data(), peer_public.data(), own_private.data()) != 0) {
    return base::Fail("disco: peer key of low order");
  }
  return k;
}

Key PublicOf(const Key& disco_private) {
  static_cast<void>(SodiumReady());
  Key pub;
  crypto_scalarmult_base(pub.data(), disco_private.data());
  return pub;
}

bool LooksLikeDisco(std::span<const std::uint8_t> d) {
  return d.size() >= 4 && d[0] == kMagic[0] && d[1] == kMagic[1] && d[2] == kMagic[2] && d[3] == kVersion;
}

base::Result<Header> ParseHeader(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || !std::equal(kMagic.begin(), kMagic.end(), d.begin())) return base::Fail("disco: no magic");
  if (d[3] != kVersion) return base::Fail("disco: unknown version");
  // From here on the copies below stay in range, and the box holds at least one byte beyond its
  // MAC.
  if (d.size() < kMinDatagram || d.size() > kMaxDatagram) return base::Fail("disco: length out of range");
  Header h;
  std::memcpy(h.sender.data(), d.data() + 4, kKeyIdSize);
  std::memcpy(h.nonce.data(), d.data() + 4 + kKeyIdSize, kNonceSize);
  // A view into the datagram, not a copy: the datagram must outlive the Header.
  h.box = d.subspan(kHeaderSize);
  return h;
}

// Appends after whatever `out` already holds. `plaintext` must not point into `out`, since the
// resize may move it, and a nonce must never be used twice with the same key. The box starts with
// the MAC, so a 49-byte Probe becomes 36 + 16 + 49 = 101 bytes.
void Seal(const PairKey& key, const KeyId& sender, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
          std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + kHeaderSize + kMacSize + plaintext.size());
  auto* p = reinterpret_cast<std::uint8_t*>(out.data()) + base;
  std::memcpy(p, kMagic.data(), kMagic.size());
  p[3] = kVersion;
  std::memcpy(p + 4, sender.data(), kKeyIdSize);
  std::memcpy(p + 4 + kKeyIdSize, nonce.data(), kNonceSize);
  crypto_box_easy_afternm(p + kHeaderSize, plaintext.data(), plaintext.size(), nonce.data(), key.bytes.data());
}

// `plain` needs room for the box less its MAC; the largest datagram, 1,400 bytes, gives 1,348. Its
// contents count only on success.
base::Result<std::size_t> Open(const PairKey& key, const Header& h, std::span<std::uint8_t> plain) {
  if (h.box.size() <= kMacSize) return base::Fail("disco: box too short");
  const std::size_t n = h.box.size() - kMacSize;
  if (plain.size() < n) return base::Fail("disco: plaintext too long");
  if (crypto_box_open_easy_afternm(plain.data(), h.box.data(), h.box.size(), h.nonce.data(), key.bytes.data()) !=
      0) {
    return base::Fail("disco: box does not open");
  }
  return n;
}

// At 24 bytes, random nonces are long enough that no counter has to be kept for a key.
Nonce RandomNonce() {
  static_cast<void>(SodiumReady());
  Nonce n;
  randombytes_buf(n.data(), n.size());
  return n;
}

// TxIdHash takes the leading bytes of the id as its hash, so it relies on them being random.
TxId RandomTxId() {
  static_cast<void>(SodiumReady());
  TxId t;
  randombytes_buf(t.data(), t.size());
  return t;
}

bool UsableReachEndpoint(const netip::AddrPort& ep) {
  const netip::Addr a = ep.addr().Unmap();
  if (!a.IsValid() || ep.port() == 0) return false;
  if (a.IsLoopback() || a.IsMulticast() || a.IsUnspecified() || a.IsLinkLocalUnicast()) return false;
  if (a.Is4() && a == netip::Addr::V4(255, 255, 255, 255)) return false;
  return true;
}

base::Result<Message> ParsePlaintext(std::span<const std::uint8_t> p) {
  if (p.empty()) return base::Fail("disco: empty message");
  const std::uint8_t type = p[0];
  p = p.subspan(1);
  switch (static_cast<Type>(type)) {
    case Type::kProbe: {
      // Only a minimum, because a Probe may carry padding; a Reply or Reach must end exactly where
      // its fields do.
      if (p.size() < kTxIdSize + 32) return base::Fail("disco: short probe");
      Probe m;
      std::memcpy(m.tx.data(), p.data(), kTxIdSize);
      std::memcpy(m.node_key.data(), p.data() + kTxIdSize, 32);
      return Message(m);
    }
    case Type::kReply: {
      if (p.size() < kTxIdSize) return base::Fail("disco: short reply");
      Reply m;
      std::memcpy(m.tx.data(), p.data(), kTxIdSize);
      p = p.subspan(kTxIdSize);
      if (!ReadAddrPort(p, m.observed) || !p.empty()) return base::Fail("disco: malformed reply");
      return Message(m);
    }
    case Type::kReach: {
      if (p.empty()) return base::Fail("disco: short reach");
      const std::size_t count = p[0];
      p = p.subspan(1);
      Reach m;
      // Reads all the listed endpoints, even past the 16 kept, so that a malformed tail is still
      // refused. With 20 listed and 2 of them loopback, 16 are kept, 2 ignored and 2 trimmed.
      for (std::size_t i = 0; i < count; ++i) {
        netip::AddrPort ep;
        if (!ReadAddrPort(p, ep)) return base::Fail("disco: malformed reach");
        if (!UsableReachEndpoint(ep)) {
          ++m.ignored;
        } else if (m.count == kMaxReach) {
          ++m.trimmed;
        } else {
          m.endpoints[m.count++] = ep;
        }
      }
      if (!p.empty()) return base::Fail("disco: trailing bytes after reach");
      return Message(m);
    }
  }
  return base::Fail("disco: unknown message type");
}

void AppendProbe(std::string& out, const TxId& tx, const Key& node_key, std::size_t padding) {
  constexpr std::size_t kBody = 1 + kTxIdSize + 32;
  // The body takes 49 bytes, so padding is capped at 1,348 - 49 = 1,299. The cap does not count
  // bytes already in `out`.
  padding = std::min(padding, kMaxPlaintext - kBody);
  out.push_back(static_cast<char>(Type::kProbe));
  out.append(reinterpret_cast<const char*>(tx.data()), tx.size());
  out.append(reinterpret_cast<const char*>(node_key.data()), node_key.size());
  out.append(padding, '\0');
}

void AppendReply(std::string& out, const TxId& tx, const netip::AddrPort& observed) {
  out.push_back(static_cast<char>(Type::kReply));
  out.append(reinterpret_cast<const char*>(tx.data()), tx.size());
  AppendAddrPort(out, observed);
}

void AppendReach(std::string& out, std::span<const netip::AddrPort> endpoints) {
  // The count written must match the endpoints that follow, or ParsePlaintext refuses the message;
  // extra endpoints are dropped from the end.
  const std::size_t n = std::min(endpoints.size(), kMaxReach);
  out.push_back(static_cast<char>(Type::kReach));
  out.push_back(static_cast<char>(n));
  for (std::size_t i = 0; i < n; ++i) AppendAddrPort(out, endpoints[i]);
}

}  // namespace kestramar::mesh::disco
