/*
 * Makes TOTP secrets, writes them into otpauth key URIs and checks typed codes against them
 * through liboath. A secret travels as base32 text from newTOTPSecret to totpKeyURI and checkTOTP,
 * and is decoded just for the length of one check. Nothing here remembers a used code: checkTOTP
 * returns the number of the matched step, and the caller has to refuse a step it has accepted
 * before.
 */
#include "internal/core/totp.h"

#include <liboath/oath.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "internal/core/instance_gateways.h"
#include "internal/secrets/box.h"
#include "internal/secrets/random.h"

namespace kestramar::core {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The library wants its one initialisation before the first use; it keeps
// no state beyond that.
bool OathReady() {
  static const bool ready = oath_init() == OATH_OK;
  return ready;
}

// RFC 4648 base32 in upper case, without padding.
std::string Base32Upper(std::string_view bytes) {
  std::string out;
  // Rounded up to whole characters: 20 bytes give (160 + 4) / 5 = 32, one byte gives 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // At most four unwritten bits are carried into the next byte. Bits already written stay above
    // them until they shift out of the unsigned buffer, and the mask of 31 hides them.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last 1 to 4 bits are filled with zeros on the right: the byte 0xFF writes 31 ("7"), then
  // 111 becomes 11100, which is 28 ("4").
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string Escape(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// The comparison the library makes for each step it tries, in constant time.
int CompareCode(void* handle, const char* generated) {
  const auto* code = static_cast<const std::string*>(handle);
  // Reads code->size() bytes of the generated code, so the typed code must already have its six
  // digits; checkTOTP sees to that with SixDigits. liboath takes 0 as a match.
  return CRYPTO_memcmp(code->data(), generated, code->size()) == 0 ? 0 : 1;
}

bool SixDigits(std::string_view code) {
  if (code.size() != static_cast<std::size_t>(kTOTPDigits)) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string totpIssuer(std::string_view public_url) {
  auto address = builtinAddressOf(public_url);
  return std::string(kTOTPIssuerPrefix) + (address ? address->Host : "");
}

std::string newTOTPSecret() { return Base32Upper(secrets::RandomBytes(kTOTPSecretBytes)); }

std::string totpKeyURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  // Escaping turns a ":" inside the issuer or account into %3A, so the literal one stays the sole
  // separator of the label. The secret goes in as it is, since base32 letters and digits need no
  // escaping.
  return "otpauth://totp/" + Escape(issuer) + ":" + Escape(account) + "?secret=" + std::string(secret) +
         "&issuer=" + Escape(issuer) + "&algorithm=SHA1&digits=" + std::to_string(kTOTPDigits) +
         "&period=" + std::to_string(kTOTPPeriod.count());
}

std::optional<std::int64_t> checkTOTP(std::string_view secret, std::string_view code, base::TimePoint now) {
  if (!SixDigits(code) || secret.empty() || !OathReady()) return std::nullopt;
  char* raw = nullptr;
  std::size_t raw_size = 0;
  if (oath_base32_decode(secret.data(), secret.size(), &raw, &raw_size) != OATH_OK) return std::nullopt;
  // liboath allocates the decoded key with malloc, so it is released with free on each way out.
  const std::unique_ptr<char, decltype(&std::free)> key(raw, &std::free);
  std::string typed(code);
  const std::int64_t unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t period = kTOTPPeriod.count();
  // Each step is tried with a window of 0, so a match belongs to exactly one known step. At
  // 1,700,000,010 the offsets 0, -30 and 30 stand for steps 56,666,667, 56,666,666 and 56,666,668.
  for (const std::int64_t offset : {std::int64_t{0}, -period, period}) {
    const std::int64_t at = unix + offset;
    const int found = oath_totp_validate_callback(key.get(), raw_size, static_cast<time_t>(at),
                                                  static_cast<unsigned>(period), 0, kTOTPDigits, 0, &CompareCode,
                                                  &typed);
    if (found >= 0) return at / period;
  }
  return std::nullopt;
}

// The user id is part of the binding, so a sealed secret copied to another user's record does not
// open there.
std::string totpSealBinding(std::string_view user_id) { return secrets::SealBinding("users", "totp_secret", user_id); }

}  // namespace kestramar::core
