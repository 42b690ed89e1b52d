#pragma once
// The relay protocol's frames (docs/mesh-wire.md, "Relay"): a two-byte
// big-endian length of type plus body (1 to 65,535), a type byte, the body.
// Builders append whole frames to a string; FrameReader cuts frames out of
// a byte stream as they arrive; the Parse functions check one body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::relay {

using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 24>;
using Challenge = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kUpgradeToken = "kestramar-relay-1";
inline constexpr std::uint8_t kVersion = 1;

enum class FrameType : std::uint8_t {
  kHello = 1,
  kAuth = 2,
  kWelcome = 3,
  kRefuse = 4,
  kSend = 16,
  kRecv = 17,
  kAbsent = 18,
  kPing = 32,
  kPong = 33,
  kIdle = 34,
};

enum class RefuseReason : std::uint8_t {
  kNotAdmitted = 1,
  kAdmissionUnavailable = 2,
  kBadProof = 3,
  kBusy = 4,
  kReplaced = 5,
  kVersion = 6,
};

enum class AbsentReason : std::uint8_t { kLeft = 1, kNotHere = 2 };

inline constexpr std::size_t kHeaderBytes = 3;            // length and type
inline constexpr std::size_t kMaxFrameLength = 65535;     // type plus body
inline constexpr std::size_t kMaxDatagram = 65535 - 1 - 32;  // 65,502
inline constexpr std::size_t kMaxAuthLength = 1024;       // type plus body
inline constexpr std::size_t kMaxProofText = 512;
inline constexpr std::size_t kMaxRefuseText = 200;
inline constexpr std::size_t kHelloBody = 1 + 32 + 32;

// One frame as read: its type and a view of its body, valid until the
// reader is fed again.
struct Frame {
  FrameType type;
  std::string_view body;
};

// Cuts frames out of the bytes of a stream. Feed it what was read, then
// take frames with Next until it gives none; a partial frame is kept for
// the next Feed. A length of 0 is a protocol error (Broken()).
class FrameReader {
 public:
  // The most bytes the reader keeps of an unfinished frame: the largest
  // frame. `limit` lowers the largest length accepted (a reader before
  // Welcome takes only an Auth).
  explicit FrameReader(std::size_t limit = kMaxFrameLength) : limit_(limit) {}
  void SetLimit(std::size_t limit) { limit_ = limit; }
  void Feed(std::string_view bytes);
  std::optional<Frame> Next();
  // A zero length or one above the limit was seen; nothing more is read.
  bool Broken() const { return broken_; }
  // Bytes of an unfinished frame are waiting.
  bool Partial() const { return pos_ < buf_.size(); }
  // Drops the buffer (a quiet connection keeps no memory for it).
  void Release();

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  bool broken_ = false;
};

// Builders: each appends one whole frame to `out`.
void AppendFrame(std::string& out, FrameType type, std::string_view body);
void AppendHello(std::string& out, const Key& server_public, const Challenge& challenge);
void AppendWelcome(std::string& out, std::uint16_t keepalive_seconds, std::uint16_t max_datagram);
void AppendRefuse(std::string& out, RefuseReason reason, std::string_view text);
void AppendPacket(std::string& out, FrameType type, const Key& key, std::string_view datagram);  // Send, Recv
void AppendAbsent(std::string& out, const Key& key, AbsentReason reason);

struct Hello {
  std::uint8_t version;
  Key server_public;
  Challenge challenge;
};
base::Result<Hello> ParseHello(std::string_view body);

struct Welcome {
  std::uint16_t keepalive_seconds;
  std::uint16_t max_datagram;
};
base::Result<Welcome> ParseWelcome(std::string_view body);

struct Refuse {
  RefuseReason reason;
  std::string text;
};
base::Result<Refuse> ParseRefuse(std::string_view body);

// Send and Recv: the key and the datagram (1 to kMaxDatagram bytes).
struct Packet {
  Key key;
  std::string_view datagram;
};
base::Result<Packet> ParsePacket(std::string_view body);

struct Absent {
  Key key;
  AbsentReason reason;
};
base::Result<Absent> ParseAbsent(std::string_view body);

// The Auth frame: the client's public key, a nonce and the box, sealed
// with the client's private key to the server's public key, of the
// challenge followed by {"app":APP,"v":1}. Opening it proves that the
// sender holds the private half of the key it names.
void AppendAuth(std::string& out, const Key& client_private, const Key& server_public, const Challenge& challenge,
                const Nonce& nonce, std::string_view app);

struct Proof {
  Key client_public;
  std::string app;
  int version = 0;
};
// What OpenAuth finds wrong, as the Refuse reason to give.
struct AuthError {
  RefuseReason reason;
  std::string text;
};
// Opens an Auth body with the server's private key: the box must open, the
// challenge must be the one sent and the text must be a JSON object with
// "app" (text) and "v" (1; another number is kVersion).
std::optional<AuthError> OpenAuth(std::string_view body, const Key& server_private, const Challenge& challenge,
                                  Proof& proof);

// Keys: the public half of an X25519 private key; a fresh private key.
Key PublicKeyOf(const Key& private_key);
Key NewPrivateKey();
// "nodekey:" and 64 lower-case hexadecimal digits.
std::string NodeKeyText(const Key& key);
// The short form for logs: "[" the first five characters of its base64 "]".
std::string ShortKey(const Key& key);

}  // namespace kestramar::relay
