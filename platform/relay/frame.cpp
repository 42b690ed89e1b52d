/*
 * Builds and takes apart the relay's frames, and seals and opens the proof that a client holds its
 * private key. On the wire a frame is a two-byte big-endian length, a type byte and the body. The
 * Append functions add a frame to the end of a string, FrameReader cuts frames out of a byte
 * stream, and the Parse functions check a body's size before reading it. Frame bodies and packet
 * datagrams are views, so they have to be used or copied before the reader's next Feed or Release.
 */
#include "platform/relay/frame.h"

#include <sodium.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstring>
#include <stdexcept>

#include "platform/base/encoding.h"

namespace kestramar::relay {

namespace {

// Has to run before other libsodium calls. The static makes it happen once, even with several
// threads; if it throws, the next call tries again.
void SodiumReady() {
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("relay: libsodium failed to start");
    return true;
  }();
  (void)ready;
}

std::string_view Bytes(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// The length counts the type byte too: a Welcome's 4-byte body gives 5, sent as 00 05. It has to
// fit 16 bits, so callers must keep bodies to 65534 bytes.
void AppendHeader(std::string& out, FrameType type, std::size_t body) {
  const std::size_t len = body + 1;
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len & 0xff));
  out.push_back(static_cast<char>(type));
}

template <std::size_t N>
void CopyOut(std::array<std::uint8_t, N>& dst, std::string_view src) {
  // Reads N bytes whatever src holds, so callers check the size first.
  std::memcpy(dst.data(), src.data(), N);
}

}  // namespace

// Consumed bytes are erased here and not in Next, whose frames still point into buf_. Once broken,
// input is ignored, as the start of the next frame is unknown.
void FrameReader::Feed(std::string_view bytes) {
  if (broken_) return;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<Frame> FrameReader::Next() {
  if (broken_ || buf_.size() - pos_ < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_);
  const std::size_t len = (std::size_t{p[0]} << 8) | p[1];
  // A length of 0 would leave no room for the type byte.
  if (len == 0 || len > limit_) {
    broken_ = true;
    return std::nullopt;
  }
  if (buf_.size() - pos_ < 2 + len) return std::nullopt;
  // For the bytes 00 02 05 41, len is 2: the type is 5, the body is the single byte 41, and pos_
  // moves on by 4.
  Frame f{static_cast<FrameType>(p[2]), std::string_view(buf_).substr(pos_ + 3, len - 1)};
  pos_ += 2 + len;
  return f;
}

void FrameReader::Release() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Swapped with a new string because clear() would keep the capacity.
  if (buf_.empty()) std::string().swap(buf_);
}

void AppendFrame(std::string& out, FrameType type, std::string_view body) {
  AppendHeader(out, type, body.size());
  out.append(body);
}

void AppendHello(std::string& out, const Key& server_public, const Challenge& challenge) {
  AppendHeader(out, FrameType::kHello, kHelloBody);
  out.push_back(static_cast<char>(kVersion));
  out.append(Bytes(server_public.data(), 32));
  out.append(Bytes(challenge.data(), 32));
}

void AppendWelcome(std::string& out, std::uint16_t keepalive_seconds, std::uint16_t max_datagram) {
  AppendHeader(out, FrameType::kWelcome, 4);
  out.push_back(static_cast<char>(keepalive_seconds >> 8));
  out.push_back(static_cast<char>(keepalive_seconds & 0xff));
  out.push_back(static_cast<char>(max_datagram >> 8));
  out.push_back(static_cast<char>(max_datagram & 0xff));
}

void AppendRefuse(std::string& out, RefuseReason reason, std::string_view text) {
  // Cut before the header is written, so that the length matches and ParseRefuse accepts the
  // result.
  text = text.substr(0, kMaxRefuseText);
  AppendHeader(out, FrameType::kRefuse, 1 + text.size());
  out.push_back(static_cast<char>(reason));
  out.append(text);
}

void AppendPacket(std::string& out, FrameType type, const Key& key, std::string_view datagram) {
  AppendHeader(out, type, 32 + datagram.size());
  out.append(Bytes(key.data(), 32));
  out.append(datagram);
}

void AppendAbsent(std::string& out, const Key& key, AbsentReason reason) {
  AppendHeader(out, FrameType::kAbsent, 33);
  out.append(Bytes(key.data(), 32));
  out.push_back(static_cast<char>(reason));
}

base::Result<Hello> ParseHello(std::string_view body) {
  if (body.size() != kHelloBody) return base::Fail("relay: malformed Hello");
  Hello h;
  h.version = static_cast<std::uint8_t>(body[0]);
  CopyOut(h.server_public, body.substr(1, 32));
  CopyOut(h.challenge, body.substr(33, 32));
  return h;
}

base::Result<Welcome> ParseWelcome(std::string_view body) {
  if (body.size() != 4) return base::Fail("relay: malformed Welcome");
  // Read as unsigned bytes, since a plain char above 7f may be negative and spoil the result: 05
  // dc gives 1500.
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  return Welcome{static_cast<std::uint16_t>(p[0] << 8 | p[1]), static_cast<std::uint16_t>(p[2] << 8 | p[3])};
}

base::Result<Refuse> ParseRefuse(std::string_view body) {
  if (body.empty() || body.size() > 1 + kMaxRefuseText) return base::Fail("relay: malformed Refuse");
  return Refuse{static_cast<RefuseReason>(body[0]), std::string(body.substr(1))};
}

base::Result<Packet> ParsePacket(std::string_view body) {
  if (body.size() < 33) return base::Fail("relay: packet frame shorter than its key and one byte");
  Packet p;
  CopyOut(p.key, body.substr(0, 32));
  p.datagram = body.substr(32);
  return p;
}

base::Result<Absent> ParseAbsent(std::string_view body) {
  if (body.size() != 33) return base::Fail("relay: malformed Absent");
  Absent a;
  CopyOut(a.key, body.substr(0, 32));
  a.reason = static_cast<AbsentReason>(body[32]);
  return a;
}

// The body is the public key, the nonce and a box over the challenge and the JSON text. For the
// app "kestramar" the text has 25 bytes, so the box has 32 + 25 + 16 = 73 and the body 129. The
// nonce must not repeat for a key pair.
void AppendAuth(std::string& out, const Key& client_private, const Key& server_public, const Challenge& challenge,
                const Nonce& nonce, std::string_view app) {
  SodiumReady();
  std::string plain(Bytes(challenge.data(), 32));
  boost::json::object o;
  o["app"] = app;
  o["v"] = 1;
  plain += boost::json::serialize(o);
  std::string boxed(plain.size() + crypto_box_MACBYTES, '\0');
  const Key client_public = PublicKeyOf(client_private);
  // Sealing fails only for lengths far beyond these.
  const int sealed = crypto_box_easy(reinterpret_cast<unsigned char*>(boxed.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                  plain.size(), nonce.data(), server_public.data(), client_private.data());
  if (sealed != 0) throw std::runtime_error("relay: sealing the proof failed");
  AppendHeader(out, FrameType::kAuth, 32 + 24 + boxed.size());
  out.append(Bytes(client_public.data(), 32));
  out.append(Bytes(nonce.data(), 24));
  out.append(boxed);
}

// Gives nullopt on success. `proof` is filled in as the checks go, so after an error its fields
// must not be used. Opening the box shows that the sender holds the private key of client_public,
// and the challenge inside ties the proof to the one the caller issued.
std::optional<AuthError> OpenAuth(std::string_view body, const Key& server_private, const Challenge& challenge,
                                  Proof& proof) {
  SodiumReady();
  constexpr std::size_t kFixed = 32 + 24 + crypto_box_MACBYTES + 32;
  // At least 32 + 24 + 16 + 32 = 104 bytes, which the offsets and the subtraction below rely on.
  // The added 1 is the type byte.
  if (body.size() < kFixed || body.size() + 1 > kMaxAuthLength) {
    return AuthError{RefuseReason::kBadProof, "relay: malformed Auth"};
  }
  CopyOut(proof.client_public, body.substr(0, 32));
  Nonce nonce;
  CopyOut(nonce, body.substr(32, 24));
  const std::string_view boxed = body.substr(56);
  std::string plain(boxed.size() - crypto_box_MACBYTES, '\0');
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                           reinterpret_cast<const unsigned char*>(boxed.data()), boxed.size(), nonce.data(),
                           proof.client_public.data(), server_private.data()) != 0) {
    return AuthError{RefuseReason::kBadProof, "relay: the proof does not open"};
  }
  if (sodium_memcmp(plain.data(), challenge.data(), 32) != 0) {
    return AuthError{RefuseReason::kBadProof, "relay: the proof is for another challenge"};
  }
  const std::string_view text = std::string_view(plain).substr(32);
  if (text.size() > kMaxProofText) return AuthError{RefuseReason::kBadProof, "relay: proof text too long"};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  const auto* o = ec ? nullptr : v.if_object();
  const auto* app = o ? o->if_contains("app") : nullptr;
  const auto* ver = o ? o->if_contains("v") : nullptr;
  if (!app || !app->is_string() || !ver || !ver->is_number()) {
    return AuthError{RefuseReason::kBadProof, "relay: malformed proof text"};
  }
  proof.app = std::string(app->as_string());
  // Another number, such as 2 or 1.5, is refused as kVersion, while a v that is no number was
  // already refused as kBadProof.
  if (!ver->is_int64() || ver->as_int64() != kVersion) {
    return AuthError{RefuseReason::kVersion, "relay: protocol version 1 only"};
  }
  proof.version = kVersion;
  return std::nullopt;
}

Key PublicKeyOf(const Key& private_key) {
  SodiumReady();
  Key pub;
  // libsodium clamps the scalar itself, so NewPrivateKey can use any 32 random bytes as a key.
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

Key NewPrivateKey() {
  SodiumReady();
  Key k;
  randombytes_buf(k.data(), k.size());
  return k;
}

std::string NodeKeyText(const Key& key) { return "nodekey:" + base::HexEncode(Bytes(key.data(), 32)); }

// Five base64 characters carry 30 of the key's 256 bits, so two keys can share this text and it
// does not identify one.
std::string ShortKey(const Key& key) {
  return "[" + base::Base64Encode(Bytes(key.data(), 32)).substr(0, 5) + "]";
}

}  // namespace kestramar::relay
