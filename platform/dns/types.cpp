#include "platform/dns/types.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include "platform/netip/netip.h"

namespace kestramar::dns {

namespace {

struct typeEntry {
  std::uint16_t type;
  std::string_view name;
};

// The registered resource record types with a mnemonic.
constexpr typeEntry kTypes[] = {
    {1, "A"},          {2, "NS"},          {3, "MD"},       {4, "MF"},         {5, "CNAME"},     {6, "SOA"},
    {7, "MB"},         {8, "MG"},          {9, "MR"},       {10, "NULL"},      {11, "WKS"},      {12, "PTR"},
    {13, "HINFO"},     {14, "MINFO"},      {15, "MX"},      {16, "TXT"},       {17, "RP"},       {18, "AFSDB"},
    {19, "X25"},       {20, "ISDN"},       {21, "RT"},      {22, "NSAP"},      {23, "NSAP-PTR"}, {24, "SIG"},
    {25, "KEY"},       {26, "PX"},         {27, "GPOS"},    {28, "AAAA"},      {29, "LOC"},      {30, "NXT"},
    {31, "EID"},       {32, "NIMLOC"},     {33, "SRV"},     {34, "ATMA"},      {35, "NAPTR"},    {36, "KX"},
    {37, "CERT"},      {38, "A6"},         {39, "DNAME"},   {40, "SINK"},      {41, "OPT"},      {42, "APL"},
    {43, "DS"},        {44, "SSHFP"},      {45, "IPSECKEY"}, {46, "RRSIG"},    {47, "NSEC"},     {48, "DNSKEY"},
    {49, "DHCID"},     {50, "NSEC3"},      {51, "NSEC3PARAM"}, {52, "TLSA"},   {53, "SMIMEA"},   {55, "HIP"},
    {56, "NINFO"},     {57, "RKEY"},       {58, "TALINK"},  {59, "CDS"},       {60, "CDNSKEY"},  {61, "OPENPGPKEY"},
    {62, "CSYNC"},     {63, "ZONEMD"},     {64, "SVCB"},    {65, "HTTPS"},     {66, "DSYNC"},    {99, "SPF"},
    {100, "UINFO"},    {101, "UID"},       {102, "GID"},    {103, "UNSPEC"},   {104, "NID"},     {105, "L32"},
    {106, "L64"},      {107, "LP"},        {108, "EUI48"},  {109, "EUI64"},    {128, "NXNAME"},  {249, "TKEY"},
    {250, "TSIG"},     {251, "IXFR"},      {252, "AXFR"},   {253, "MAILB"},    {254, "MAILA"},   {255, "ANY"},
    {256, "URI"},      {257, "CAA"},       {258, "AVC"},    {259, "DOA"},      {260, "AMTRELAY"}, {261, "RESINFO"},
    {262, "WALLET"},   {263, "CLA"},       {264, "IPN"},    {32768, "TA"},     {32769, "DLV"},
};

std::optional<std::uint16_t> numbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (name.empty() || name.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || v > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// A character string in quotes: '"' and '\' escaped, bytes outside
// printable ASCII as \DDD.
void quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7e) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string fqdn(const std::string& name) { return name.empty() ? "." : Fqdn(name); }

// A presentation name in wire form (labels with length bytes), for the
// generic form of types whose data holds a name.
void wireName(std::string& out, std::string_view name) {
  std::string label;
  auto flush = [&] {
    out += static_cast<char>(label.size());
    out += label;
    label.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
        label += static_cast<char>((name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0'));
        i += 3;
      } else {
        label += name[++i];
      }
    } else if (c == '.') {
      flush();
    } else {
      label += c;
    }
  }
  if (!label.empty()) flush();
  out += '\0';
}

std::string genericData(const Record& r) {
  std::string wire;
  if (r.type == kTypeSVCB || r.type == kTypeHTTPS) {
    wire += static_cast<char>(r.rdata.priority >> 8);
    wire += static_cast<char>(r.rdata.priority & 0xff);
    wireName(wire, r.rdata.target);
  }
  wire += r.rdata.raw;
  std::string out = fmt::format("\\# {}", wire.size());
  if (!wire.empty()) {
    out += ' ';
    for (unsigned char c : wire) out += fmt::format("{:02X}", c);
  }
  return out;
}

// flags, tag and the quoted value; the generic form when the data is short.
std::string caaData(const Record& r) {
  const std::string& raw = r.rdata.raw;
  if (raw.size() < 2 || raw.size() < 2u + static_cast<unsigned char>(raw[1])) return genericData(r);
  const std::size_t tagLen = static_cast<unsigned char>(raw[1]);
  std::string out = fmt::format("{} {} ", static_cast<unsigned char>(raw[0]), raw.substr(2, tagLen));
  quoted(out, std::string_view(raw).substr(2 + tagLen));
  return out;
}

std::string data(const Record& r) {
  const Rdata& d = r.rdata;
  switch (r.type) {
    case kTypeA:
      return fmt::format("{}.{}.{}.{}", d.ip[0], d.ip[1], d.ip[2], d.ip[3]);
    case kTypeAAAA:
      return netip::Addr::V6(d.ip).ToString();
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      return fqdn(d.target);
    case kTypeMX:
      return fmt::format("{} {}", d.preference, fqdn(d.target));
    case kTypeSOA:
      return fmt::format("{} {} {} {} {} {} {}", fqdn(d.target), fqdn(d.mailbox), d.serial, d.refresh, d.retry,
                         d.expire, d.minimum);
    case kTypeSRV:
      return fmt::format("{} {} {} {}", d.priority, d.weight, d.port, fqdn(d.target));
    case kTypeTXT: {
      std::string out;
      for (const std::string& s : d.strings) {
        if (!out.empty()) out += ' ';
        quoted(out, s);
      }
      return out;
    }
    case kTypeCAA:
      return caaData(r);
    default:
      return genericData(r);
  }
}

}  // namespace

std::optional<std::uint16_t> TypeFromName(std::string_view name) {
  for (const typeEntry& e : kTypes) {
    if (e.name == name) return e.type;
  }
  return numbered(name, "TYPE");
}

std::string TypeName(std::uint16_t type) {
  for (const typeEntry& e : kTypes) {
    if (e.type == type) return std::string(e.name);
  }
  return fmt::format("TYPE{}", type);
}

std::string ClassName(std::uint16_t klass) {
  switch (klass) {
    case 1:
      return "IN";
    case 3:
      return "CH";
    case 4:
      return "HS";
    case 255:
      return "ANY";
    default:
      return fmt::format("CLASS{}", klass);
  }
}

std::string RecordText(const Record& r) {
  return fmt::format("{}\t{}\t{}\t{}\t{}", fqdn(r.name), r.ttl, ClassName(r.klass), TypeName(r.type), data(r));
}

}  // namespace kestramar::dns
