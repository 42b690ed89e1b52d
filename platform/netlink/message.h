#pragma once
// Netlink messages as bytes: a builder for requests and a parser that
// checks every length before it reads. Nothing here owns a socket.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kestramar::netlink {

using Bytes = std::span<const std::uint8_t>;

// One message of a received buffer; `payload` points into that buffer.
struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t pid = 0;
  Bytes payload;
};

// Splits a buffer into its messages. Fails when a header's length is
// shorter than the header or runs past the buffer; padding after the last
// message is allowed.
base::Result<std::vector<Message>> SplitMessages(Bytes buffer);

// One attribute; the type without the nested and byte-order bits.
struct Attribute {
  std::uint16_t type = 0;
  Bytes data;
};
// Splits the attributes that follow a fixed header; fails on a length
// shorter than the attribute header or past the end.
base::Result<std::vector<Attribute>> SplitAttributes(Bytes data);

// The kernel's answer in an NLMSG_ERROR message: 0 for an acknowledgement,
// else the (positive) errno.
base::Result<int> ParseErrorCode(const Message& m);

// The name of a route message type ("RTM_NEWROUTE"), or its number.
std::string TypeName(std::uint16_t type);

// Builds the payload of a message: a fixed header, then attributes.
class PayloadBuilder {
 public:
  template <class Header>
  explicit PayloadBuilder(const Header& h) {
    Append(&h, sizeof h);
  }
  PayloadBuilder& Add(std::uint16_t type, const void* data, std::size_t size);
  PayloadBuilder& AddU32(std::uint16_t type, std::uint32_t v) { return Add(type, &v, sizeof v); }
  PayloadBuilder& AddString(std::uint16_t type, std::string_view s);  // NUL-terminated
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  void Append(const void* data, std::size_t size);
  std::vector<std::uint8_t> bytes_;
};

// A whole message: header with length, type, flags and sequence, then the
// payload (padded to four bytes).
std::vector<std::uint8_t> BuildMessage(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                                       Bytes payload);

}  // namespace kestramar::netlink
