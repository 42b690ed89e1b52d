#include "internal/core/wireguard_conf.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "internal/core/device_names.h"
#include "platform/base/abort.h"
#include "platform/base/encoding.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

constexpr std::size_t kKeyLen = 32;

// The public X25519 key of a clamped private key.
std::string x25519Public(const std::array<unsigned char, kKeyLen>& priv) {
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (raw == nullptr) throw base::Abort("wireguard: X25519 key could not be made");
  std::array<unsigned char, kKeyLen> pub{};
  std::size_t len = pub.size();
  const int ok = EVP_PKEY_get_raw_public_key(raw, pub.data(), &len);
  EVP_PKEY_free(raw);
  if (ok != 1 || len != kKeyLen) throw base::Abort("wireguard: X25519 public key could not be derived");
  return std::string(reinterpret_cast<const char*>(pub.data()), pub.size());
}

void digest(const EVP_MD* md, std::initializer_list<std::string_view> parts, unsigned char* out) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr || EVP_DigestInit_ex(c, md, nullptr) != 1) {
    EVP_MD_CTX_free(c);
    throw base::Abort("wireguard: digest unavailable");
  }
  for (std::string_view part : parts) EVP_DigestUpdate(c, part.data(), part.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, out, &n);
  EVP_MD_CTX_free(c);
}

bool phoneProfile(std::string_view platform) { return platform == "iphone" || platform == "ipad"; }

// The first PEM block of `pem` when its type is "CERTIFICATE", decoded.
std::optional<std::string> firstCertificate(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const std::size_t b = pem.find(kBegin);
  if (b == std::string_view::npos) return std::nullopt;
  const std::size_t type_at = b + kBegin.size();
  const std::size_t type_end = pem.find(kDashes, type_at);
  if (type_end == std::string_view::npos) return std::nullopt;
  const std::string_view type = pem.substr(type_at, type_end - type_at);
  if (type.find('\n') != std::string_view::npos) return std::nullopt;
  const std::string end_line = "-----END " + std::string(type) + "-----";
  const std::size_t body_at = type_end + kDashes.size();
  const std::size_t e = pem.find(end_line, body_at);
  if (e == std::string_view::npos) return std::nullopt;
  if (type != "CERTIFICATE") return std::nullopt;
  std::string body;
  for (char c : pem.substr(body_at, e - body_at)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  }
  auto der = base::Base64Decode(body);
  if (!der || der->empty()) return std::nullopt;
  return std::move(*der);
}

// One UTF-8 sequence at `s[i]`: its code point and length, or length 0 when
// the bytes there are not valid UTF-8.
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view s, std::size_t i) {
  const auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = u(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return {0, 0};
  if (i + n > s.size()) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    if ((u(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (u(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool xmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::pair<std::string, std::string> wgKeyPair() {
  std::array<unsigned char, kKeyLen> priv{};
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    throw base::Abort("wireguard: the random source failed");
  }
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  const std::string pub = x25519Public(priv);
  std::string priv_text =
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(priv.data()), priv.size()));
  OPENSSL_cleanse(priv.data(), priv.size());
  return {std::move(priv_text), base::Base64Encode(pub)};
}

std::optional<std::string> parseWGKey(std::string_view text) {
  const std::string_view trimmed = unicode::TrimSpace(text);
  auto raw = base::Base64Decode(trimmed, base::Base64::kStd);
  if (!raw || raw->size() != kKeyLen) return std::nullopt;
  if (std::all_of(raw->begin(), raw->end(), [](char c) { return c == 0; })) return std::nullopt;
  return base::Base64Encode(*raw);
}

std::vector<netip::Prefix> wgAllowedIPs(std::string_view kind, const std::vector<std::string>& ranges) {
  std::vector<netip::Prefix> out;
  const auto add = [&](const netip::Prefix& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& text : ranges) {
    if (auto p = netip::Prefix::Parse(text)) add(p->Masked());
  }
  const auto fixed = [&](std::string_view text) { add(*netip::Prefix::Parse(text)); };
  fixed("100.100.100.100/32");
  fixed("fd7a:115c:a1e0::53/128");
  if (kind == "phone") {
    fixed("100.100.100.101/32");
    fixed("fd7a:6b6d:7273::101/128");
  }
  return out;
}

std::vector<std::string> wgDNS(const std::vector<std::string>& zones) {
  std::vector<std::string> out = {"100.100.100.100", "fd7a:115c:a1e0::53"};
  out.insert(out.end(), zones.begin(), zones.end());
  return out;
}

std::string joinPrefixes(const std::vector<netip::Prefix>& prefixes) {
  std::string out;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) out += ", ";
    out += prefixes[i].ToString();
  }
  return out;
}

std::string renderWireGuardConf(const wgConfParams& p) {
  std::string out;
  out.reserve(512);
  out += "[Interface]\n";
  if (!p.PrivateKey.empty()) out.append("PrivateKey = ").append(p.PrivateKey).append("\n");
  if (p.Platform == "fritzbox") {
    out += "Address = ";
    if (p.LANAddress) out += p.LANAddress->ToString();
    out += "\n";
  } else {
    out += "Address = ";
    for (std::size_t i = 0; i < p.Addresses.size(); ++i) {
      if (i > 0) out += ", ";
      out.append(p.Addresses[i].ToString()).append(p.Addresses[i].Is4() ? "/32" : "/128");
    }
    out += "\nDNS = ";
    for (std::size_t i = 0; i < p.DNS.size(); ++i) {
      if (i > 0) out += ", ";
      out += p.DNS[i];
    }
    out += "\nMTU = 1280\n";
  }
  out += "\n[Peer]\nPublicKey = ";
  out.append(p.ListenerPublicKey).append("\nAllowedIPs = ").append(joinPrefixes(p.AllowedIPs));
  out.append("\nEndpoint = ").append(p.Endpoint).append("\nPersistentKeepalive = 25\n");
  return out;
}

std::string wireGuardIssuedHash(const wgConfParams& p) {
  std::string text;
  if (p.PrivateKey.empty()) {
    text = renderWireGuardConf(p);
  } else {
    wgConfParams copy = p;
    copy.PrivateKey.clear();
    text = renderWireGuardConf(copy);
  }
  const std::string_view zero("\0", 1);
  std::array<unsigned char, 32> sum{};
  if (phoneProfile(p.Platform)) {
    digest(EVP_sha256(),
           {"kestramar-wireguard-v1", zero, p.Platform, zero, p.ClientPublicKey, zero, text, zero,
            unicode::TrimSpace(p.CAPEM)},
           sum.data());
  } else {
    digest(EVP_sha256(), {"kestramar-wireguard-v1", zero, p.Platform, zero, p.ClientPublicKey, zero, text},
           sum.data());
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

std::string wgFilename(std::string_view device_name, std::string_view ext) {
  std::string name = sanitizeName(device_name);
  if (name.size() > 15) {
    std::string_view cut = std::string_view(name).substr(0, 15);
    while (!cut.empty() && cut.front() == '-') cut.remove_prefix(1);
    while (!cut.empty() && cut.back() == '-') cut.remove_suffix(1);
    name = std::string(cut);
  }
  return name + std::string(ext);
}

std::string profileUUID(std::string_view device_id, std::string_view payload) {
  // The URL namespace of RFC 4122, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
  static constexpr unsigned char kURLNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                      0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::array<unsigned char, 20> sum{};
  digest(EVP_sha1(),
         {std::string_view(reinterpret_cast<const char*>(kURLNamespace), sizeof kURLNamespace),
          "kestramar:wireguard:", device_id, ":", payload},
         sum.data());
  sum[6] = static_cast<unsigned char>((sum[6] & 0x0F) | 0x50);
  sum[8] = static_cast<unsigned char>((sum[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0x0F];
  }
  return out;
}

std::string plist::esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, n] = decodeUTF8(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (xmlChar(cp)) out.append(text.substr(i, n));
        else out += kReplacement;
    }
    i += n;
  }
  return out;
}

void plist::key(std::string_view name) { b.append("<key>").append(esc(name)).append("</key>\n"); }
void plist::str(std::string_view name, std::string_view value) {
  key(name);
  b.append("<string>").append(esc(value)).append("</string>\n");
}
void plist::num(std::string_view name, std::int64_t value) {
  key(name);
  b.append("<integer>").append(std::to_string(value)).append("</integer>\n");
}
void plist::data(std::string_view name, std::string_view bytes) {
  key(name);
  b.append("<data>").append(base::Base64Encode(bytes)).append("</data>\n");
}
void plist::open(std::string_view container) { b.append("<").append(container).append(">\n"); }
void plist::close(std::string_view container) { b.append("</").append(container).append(">\n"); }

std::string renderMobileconfig(std::string_view conf, const wgConfParams& p) {
  const std::string base = "kestramar.wireguard." + p.DeviceID;
  plist w;
  w.b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
  w.open("dict");
  w.str("PayloadDisplayName", p.OrgName + " (" + p.DeviceName + ")");
  w.str("PayloadType", "Configuration");
  w.num("PayloadVersion", 1);
  w.str("PayloadIdentifier", base);
  w.str("PayloadUUID", profileUUID(p.DeviceID, "profile"));
  w.key("PayloadContent");
  w.open("array");

  w.open("dict");
  w.str("PayloadDisplayName", "VPN");
  w.str("PayloadType", "com.apple.vpn.managed");
  w.num("PayloadVersion", 1);
  w.str("PayloadIdentifier", base + ".vpn");
  w.str("PayloadUUID", profileUUID(p.DeviceID, "vpn"));
  w.str("UserDefinedName", p.OrgName);
  w.str("VPNType", "VPN");
  w.str("VPNSubType", "com.wireguard.ios");
  w.key("VendorConfig");
  w.open("dict");
  w.str("WgQuickConfig", conf);
  w.close("dict");
  w.key("VPN");
  w.open("dict");
  w.str("RemoteAddress", p.Endpoint);
  w.str("AuthenticationMethod", "Password");
  w.num("OnDemandEnabled", 1);
  w.key("OnDemandRules");
  w.open("array");
  w.open("dict");
  w.str("Action", "Connect");
  w.close("dict");
  w.close("array");
  w.close("dict");
  w.close("dict");

  if (auto der = firstCertificate(p.CAPEM)) {
    w.open("dict");
    w.str("PayloadDisplayName", p.OrgName + " CA");
    w.str("PayloadType", "com.apple.security.root");
    w.num("PayloadVersion", 1);
    w.str("PayloadIdentifier", base + ".ca");
    w.str("PayloadUUID", profileUUID(p.DeviceID, "ca"));
    w.str("PayloadCertificateFileName", "ca.cer");
    w.data("PayloadContent", *der);
    w.close("dict");
  }

  w.close("array");
  w.close("dict");
  w.b += "</plist>\n";
  return std::move(w.b);
}

}  // namespace kestramar::core
