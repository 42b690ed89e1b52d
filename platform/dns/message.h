#pragma once
// DNS messages (RFC 1035, with EDNS0 of RFC 6891): the decoded form, and
// Parse and Pack between it and the wire.
//
// Names are kept in presentation form as written on the wire, case kept,
// fully qualified with a trailing dot ("www.Example.com.", the root is "."),
// with "\." and "\\" for a dot or backslash inside a label and "\DDD" for
// bytes outside printable ASCII. Pack takes names with or without the
// trailing dot.
//
// A Message is a value: copying it is a deep copy, and copy-assigning into
// an existing one reuses its storage. Parse into a kept Message and Pack into
// a kept buffer allocate nothing once they have seen messages of that shape.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/dns/slots.h"

namespace kestramar::dns {

// Record types.
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeSVCB = 64;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kTypeCAA = 257;

inline constexpr std::uint16_t kClassIN = 1;

// Operation codes.
inline constexpr std::uint8_t kOpQuery = 0;
inline constexpr std::uint8_t kOpNotify = 4;
inline constexpr std::uint8_t kOpUpdate = 5;

// Response codes (values above 15 need an OPT record).
inline constexpr std::uint16_t kNoError = 0;
inline constexpr std::uint16_t kFormErr = 1;
inline constexpr std::uint16_t kServFail = 2;
inline constexpr std::uint16_t kNXDomain = 3;
inline constexpr std::uint16_t kNotImp = 4;
inline constexpr std::uint16_t kRefused = 5;

// The mnemonic of a response code ("NOERROR", "SERVFAIL", ...; "RCODE23"
// for one without a name).
std::string RcodeName(std::uint16_t rcode);

// One EDNS0 option.
struct Option {
  std::uint16_t code = 0;
  std::string data;

  void Reset() {
    code = 0;
    data.clear();
  }
  friend bool operator==(const Option&, const Option&) = default;
};

// The fields of an OPT pseudo-record. On the wire they live in the record's
// class (payload size) and TTL (extended RCODE, version, flags); Pack writes
// them from here, except the extended RCODE, which comes from the message.
struct Opt {
  std::uint16_t udp_size = 0;
  std::uint8_t ext_rcode = 0;  // as read; Pack uses Message::rcode >> 4
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::uint16_t other_flags = 0;  // the flag bits other than DO, kept as read
  Slots<Option> options;          // in wire order

  void Reset() {
    udp_size = 0;
    ext_rcode = 0;
    version = 0;
    dnssec_ok = false;
    other_flags = 0;
    options.Clear();
  }
  friend bool operator==(const Opt&, const Opt&) = default;
};

// Record data. Which fields are used depends on the record's type:
//   A, AAAA        ip (the first 4 bytes for A)
//   NS, CNAME, PTR target
//   MX             preference, target (the exchange)
//   SOA            target (MNAME), mailbox (RNAME), serial, refresh, retry,
//                  expire, minimum
//   TXT            strings (each one character string)
//   SRV            priority, weight, port, target
//   SVCB, HTTPS    priority, target, raw (the parameters as on the wire)
//   OPT            opt
//   any other      raw (the data as on the wire)
struct Rdata {
  std::array<std::uint8_t, 16> ip{};
  std::string target;
  std::string mailbox;
  std::uint16_t preference = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
  Slots<std::string> strings;
  std::string raw;
  Opt opt;

  void Reset();
  friend bool operator==(const Rdata&, const Rdata&) = default;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;
  std::uint32_t ttl = 0;
  Rdata rdata;

  void Reset();
  friend bool operator==(const Record&, const Record&) = default;
};

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;

  void Reset() {
    name.clear();
    type = 0;
    klass = kClassIN;
  }
  friend bool operator==(const Question&, const Question&) = default;
};

struct Message {
  std::uint16_t id = 0;
  bool qr = false;
  std::uint8_t opcode = kOpQuery;
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool ad = false;
  bool cd = false;
  // The full 12-bit code: the header's 4 bits and the OPT record's upper 8.
  std::uint16_t rcode = kNoError;
  Slots<Question> question;
  Slots<Record> answer;
  Slots<Record> authority;
  Slots<Record> additional;

  // Empties every field, keeping the storage.
  void Reset();
  // The OPT record of the additional section, or null.
  Record* FindOpt();
  const Record* FindOpt() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Decodes `wire` into `out` (whose storage is reused). A malformed message
// fails with a text that names the fault; nothing outside `wire` is read.
base::Status Parse(std::span<const std::uint8_t> wire, Message& out);
// Encodes `m` into `out` (cleared first, capacity reused), compressing
// names: owner names, and names in NS, CNAME, PTR, MX and SOA data.
base::Status Pack(const Message& m, std::vector<std::uint8_t>& out);
// The size Pack would produce (0 when it would fail).
std::size_t PackedLength(const Message& m);

// Empties `out` and starts it as the reply to `query`: its id, QR, its
// opcode, RD and CD for QUERY only (for other opcodes they mean nothing a
// reply could echo), and its first question. RCODE and the other flags are
// the caller's.
void StartReply(const Message& query, Message& out);

// Calls `fn` for every record of the answer, authority and additional
// sections except the OPT record (for example to age TTLs).
void ForEachRecord(Message& m, const std::function<void(Record&)>& fn);

// Record makers for the common types (class IN).
Record MakeA(std::string_view name, std::uint32_t ttl, std::array<std::uint8_t, 4> ip);
Record MakeAAAA(std::string_view name, std::uint32_t ttl, const std::array<std::uint8_t, 16>& ip);
Record MakeName(std::string_view name, std::uint16_t type, std::uint32_t ttl, std::string_view target);
Record MakeTXT(std::string_view name, std::uint32_t ttl, std::initializer_list<std::string_view> strings);

// Name helpers. All compare ASCII letters without regard to case and treat
// a missing trailing dot as present.
bool EqualNames(std::string_view a, std::string_view b);
// `name` equal to `zone` or below it ("a.b.example." is below "example.").
bool IsSubdomain(std::string_view name, std::string_view zone);
// The name with a trailing dot.
std::string Fqdn(std::string_view name);
// ASCII letters lower-cased.
std::string Lower(std::string_view name);
void LowerInPlace(std::string& name);

}  // namespace kestramar::dns
