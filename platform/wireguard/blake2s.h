#pragma once
// BLAKE2s (RFC 7693), keyed or not, with any output length from 1 to 32
// bytes, and the constructions the protocol builds on it: the 256-bit
// hash, HMAC over it and the KDF with one, two and three outputs.
//
// The compression function and the state after a key's first block are
// exposed so that a MAC key can be prepared once and many keys can be
// checked against one message (mac.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kestramar::wireguard {

using Bytes = std::span<const std::uint8_t>;
using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBlake2sBlock = 64;

// The BLAKE2s initialisation vector.
inline constexpr std::uint32_t kBlake2sIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// The message word schedule of the ten rounds.
inline constexpr std::uint8_t kBlake2sSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Compresses one 64-byte block into `h`; `t` counts the bytes so far
// (including this block) and `last` marks the final block. Runs the vector
// form where the processor has AVX (with AVX-512VL's rotations where it
// has those too), the scalar one elsewhere.
void Blake2sCompress(std::uint32_t h[8], const std::uint8_t block[kBlake2sBlock], std::uint64_t t, bool last);

// Runs `h`, after `t` bytes, through `data` (at least one byte), its last
// block zero-padded and final: the end of a hash whose buffer is empty.
// Faster than compressing block by block where the vector form runs, as
// the chaining value stays in registers.
void Blake2sFinish(std::uint32_t h[8], std::uint64_t t, std::span<const std::uint8_t> data);
// The same, for data that holds no secret (a handshake message, which is
// on the wire anyway): the vector form then leaves its copy of the data's
// words on the stack rather than zeroing it, which is a measurable part
// of one MAC. The chaining value never goes into that copy.
void Blake2sFinishPublic(std::uint32_t h[8], std::uint64_t t, std::span<const std::uint8_t> data);

namespace detail {
// The forms, for the tests that hold them to each other; the vector ones
// only where the processor has their instructions (HasAvx, HasAvx512).
void Blake2sCompressScalar(std::uint32_t h[8], const std::uint8_t block[kBlake2sBlock], std::uint64_t t,
                           bool last);
void Blake2sCompressAvx(std::uint32_t h[8], const std::uint8_t block[kBlake2sBlock], std::uint64_t t,
                        bool last);
void Blake2sFinishScalar(std::uint32_t h[8], std::uint64_t t, std::span<const std::uint8_t> data);
void Blake2sFinishAvx(std::uint32_t h[8], std::uint64_t t, std::span<const std::uint8_t> data);
void Blake2sCompressAvx512(std::uint32_t h[8], const std::uint8_t block[kBlake2sBlock], std::uint64_t t,
                           bool last);
void Blake2sFinishAvx512(std::uint32_t h[8], std::uint64_t t, std::span<const std::uint8_t> data);
void Blake2sFinishAvx512Public(std::uint32_t h[8], std::uint64_t t, std::span<const std::uint8_t> data);
bool HasAvx();
// AVX-512F with its 128-bit forms (VL).
bool HasAvx512();
}  // namespace detail

class Blake2s {
 public:
  // `out_len` from 1 to 32; a key of at most 32 bytes (empty: unkeyed).
  explicit Blake2s(std::size_t out_len, Bytes key = {});
  Blake2s(const Blake2s&) = default;
  Blake2s& operator=(const Blake2s&) = default;
  ~Blake2s();

  void Update(Bytes data);
  // Writes out_len bytes; the state is spent afterwards.
  void Final(std::uint8_t* out);

  // The chaining value and byte count, as the key block left them (for a
  // keyed state before any data: the prepared state of a MAC key).
  const std::uint32_t* Words() const { return h_; }
  std::uint64_t Count() const { return t_; }

 private:
  std::uint32_t h_[8];
  std::uint64_t t_ = 0;
  std::uint8_t buf_[kBlake2sBlock] = {};
  std::size_t buf_len_ = 0;
  std::size_t out_len_;
};

// BLAKE2s-256 of the concatenation of `parts`.
Hash Blake2s256(std::initializer_list<Bytes> parts);
// HMAC (RFC 2104) over BLAKE2s-256, block length 64.
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);

// The protocol's KDF: τ0 = HMAC(key, input), τi = HMAC(τ0, τ(i-1) || i).
void Kdf1(const Hash& key, Bytes input, Hash& t1);
void Kdf2(const Hash& key, Bytes input, Hash& t1, Hash& t2);
void Kdf3(const Hash& key, Bytes input, Hash& t1, Hash& t2, Hash& t3);

}  // namespace kestramar::wireguard
