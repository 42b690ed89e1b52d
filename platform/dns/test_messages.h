#pragma once
// Messages for tests and benchmarks: hex input and one reply that holds a
// record of every kind the codec types.

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/dns/message.h"

namespace kestramar::dns::testing {

// Hex digits to bytes; spaces are skipped.
inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int half = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(half << 4 | v));
      half = -1;
    }
  }
  return out;
}

// A typical query: one question, an OPT record with a cookie.
inline Message SampleQuery(std::string_view name = "www.example.com.", std::uint16_t type = kTypeA) {
  Message m;
  m.id = 0x4242;
  m.rd = true;
  m.question.Add() = Question{std::string(name), type, kClassIN};
  Record& opt = m.additional.Add();
  opt.name = ".";
  opt.type = kTypeOPT;
  opt.klass = 1232;
  opt.rdata.opt.udp_size = 1232;
  Option& cookie = opt.rdata.opt.options.Add();
  cookie.code = 10;
  cookie.data = "\x01\x02\x03\x04\x05\x06\x07\x08";
  return m;
}

// A reply with every typed record kind, an unknown type and an OPT record
// carrying options and the extended RCODE 16 (BADVERS).
inline Message SampleReply() {
  Message m;
  m.id = 0xbeef;
  m.qr = true;
  m.aa = true;
  m.rd = true;
  m.ra = true;
  m.ad = true;
  m.cd = true;
  m.rcode = 16;
  m.question.Add() = Question{"Example.com.", kTypeANY, kClassIN};
  m.answer.Add(MakeA("Example.com.", 300, {192, 0, 2, 1}));
  m.answer.Add(MakeAAAA("Example.com.", 300, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  m.answer.Add(MakeName("Example.com.", kTypeNS, 3600, "ns1.Example.com."));
  m.answer.Add(MakeName("www.Example.com.", kTypeCNAME, 60, "Example.com."));
  m.answer.Add(MakeName("1.2.0.192.in-addr.arpa.", kTypePTR, 60, "host.Example.com."));
  Record& mx = m.answer.Add(MakeName("Example.com.", kTypeMX, 60, "mail.Example.com."));
  mx.rdata.preference = 10;
  m.answer.Add(MakeTXT("Example.com.", 60, {"v=spf1 -all", "", "second string"}));
  Record& srv = m.answer.Add(MakeName("_sip._udp.Example.com.", kTypeSRV, 60, "sip.Example.com."));
  srv.rdata.priority = 1;
  srv.rdata.weight = 2;
  srv.rdata.port = 5060;
  Record& https = m.answer.Add(MakeName("Example.com.", kTypeHTTPS, 60, "."));
  https.rdata.priority = 1;
  https.rdata.raw = std::string("\x00\x01\x00\x03\x02h2", 7);  // alpn=h2
  Record& svcb = m.answer.Add(MakeName("_dns.Example.com.", kTypeSVCB, 60, "dns.Example.com."));
  svcb.rdata.priority = 2;
  Record& other = m.answer.Add();
  other.name = "Example.com.";
  other.type = 65280;  // private use: opaque to every codec
  other.ttl = 1;
  other.rdata.raw = "opaque";
  Record& soa = m.authority.Add(MakeName("Example.com.", kTypeSOA, 900, "ns1.Example.com."));
  soa.rdata.mailbox = "hostmaster.Example.com.";
  soa.rdata.serial = 2026121501;
  soa.rdata.refresh = 7200;
  soa.rdata.retry = 900;
  soa.rdata.expire = 1209600;
  soa.rdata.minimum = 300;
  m.additional.Add(MakeA("ns1.Example.com.", 3600, {192, 0, 2, 53}));
  Record& opt = m.additional.Add();
  opt.name = ".";
  opt.type = kTypeOPT;
  opt.klass = 4096;
  opt.ttl = 0x01008000;  // what Parse reads back: extended RCODE 1, DO
  opt.rdata.opt.udp_size = 4096;
  opt.rdata.opt.ext_rcode = 1;
  opt.rdata.opt.dnssec_ok = true;
  Option& a = opt.rdata.opt.options.Add();
  a.code = 10;
  a.data = "12345678";
  Option& b = opt.rdata.opt.options.Add();
  b.code = 65302;
  b.data = "\x01";
  return m;
}

}  // namespace kestramar::dns::testing
