/*
 * Turns netlink bytes into messages and attributes, and builds requests the other way. A received
 * buffer goes through SplitMessages, and a payload's attributes through SplitAttributes; both give
 * views into the caller's bytes, which must outlive them. For a request, PayloadBuilder gathers a
 * fixed header and attributes, and BuildMessage puts the message header in front. Both directions
 * rely on the same rule: lengths leave out the padding, while the next item starts at a multiple
 * of four.
 */
#include "platform/netlink/message.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "fmt/format.h"

namespace kestramar::netlink {

namespace {
// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
}  // namespace

base::Result<std::vector<Message>> SplitMessages(Bytes buffer) {
  std::vector<Message> out;
  std::size_t off = 0;
  // off never exceeds the buffer's size, so the subtraction cannot wrap. Fewer bytes than a header
  // are left alone as padding.
  while (buffer.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    // Copied out because the bytes at this offset need not be aligned for the struct.
    std::memcpy(&h, buffer.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buffer.size() - off) {
      return base::Fail(fmt::format("netlink: message length {} at offset {} of {}", h.nlmsg_len, off, buffer.size()));
    }
    Message m;
    m.type = h.nlmsg_type;
    m.flags = h.nlmsg_flags;
    m.seq = h.nlmsg_seq;
    m.pid = h.nlmsg_pid;
    m.payload = buffer.subspan(off + sizeof(nlmsghdr), h.nlmsg_len - sizeof(nlmsghdr));
    out.push_back(m);
    std::size_t next = Align4(h.nlmsg_len);
    // The last message may lack its padding: a length of 21 in a buffer of 21 gives a next of 24,
    // which ends the loop before off can pass the end.
    if (next >= buffer.size() - off) break;
    off += next;
  }
  return out;
}

base::Result<std::vector<Attribute>> SplitAttributes(Bytes data) {
  std::vector<Attribute> out;
  std::size_t off = 0;
  while (data.size() - off >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, data.data() + off, sizeof a);
    // A length below the header's four bytes would make the data size below wrap around, and a
    // zero length would keep the loop in place.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > data.size() - off) {
      return base::Fail(fmt::format("netlink: attribute length {} at offset {} of {}", a.rta_len, off, data.size()));
    }
    out.push_back({static_cast<std::uint16_t>(a.rta_type & NLA_TYPE_MASK),
                   data.subspan(off + sizeof(rtattr), a.rta_len - sizeof(rtattr))});
    std::size_t next = Align4(a.rta_len);
    if (next >= data.size() - off) break;
    off += next;
  }
  return out;
}

base::Result<int> ParseErrorCode(const Message& m) {
  if (m.type != NLMSG_ERROR) return base::Fail("netlink: not an error message");
  std::int32_t code;
  if (m.payload.size() < sizeof code) return base::Fail("netlink: short error message");
  std::memcpy(&code, m.payload.data(), sizeof code);
  // The kernel sends errno negated, so a positive code is malformed. INT32_MIN is refused because
  // its negation does not fit an int.
  if (code > 0 || code == INT32_MIN) return base::Fail(fmt::format("netlink: error code {}", code));
  return -code;
}

std::string TypeName(std::uint16_t type) {
  switch (type) {
    case RTM_NEWLINK: return "RTM_NEWLINK";
    case RTM_DELLINK: return "RTM_DELLINK";
    case RTM_GETLINK: return "RTM_GETLINK";
    case RTM_SETLINK: return "RTM_SETLINK";
    case RTM_NEWADDR: return "RTM_NEWADDR";
    case RTM_DELADDR: return "RTM_DELADDR";
    case RTM_GETADDR: return "RTM_GETADDR";
    case RTM_NEWROUTE: return "RTM_NEWROUTE";
    case RTM_DELROUTE: return "RTM_DELROUTE";
    case RTM_GETROUTE: return "RTM_GETROUTE";
    case RTM_NEWRULE: return "RTM_NEWRULE";
    case RTM_DELRULE: return "RTM_DELRULE";
    case RTM_GETRULE: return "RTM_GETRULE";
    default: return fmt::format("message type {}", type);
  }
}

void PayloadBuilder::Append(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  // Zero padding keeps the next attribute on a four-byte boundary, counted from the start of the
  // payload.
  bytes_.resize(Align4(bytes_.size()), 0);
}

PayloadBuilder& PayloadBuilder::Add(std::uint16_t type, const void* data, std::size_t size) {
  rtattr a{};
  // The length covers header and data but not the padding: a 5-byte value gives 9 and takes up 12
  // bytes.
  a.rta_len = static_cast<unsigned short>(sizeof(rtattr) + size);
  a.rta_type = type;
  const auto* h = reinterpret_cast<const std::uint8_t*>(&a);
  bytes_.insert(bytes_.end(), h, h + sizeof a);
  Append(data, size);
  return *this;
}

PayloadBuilder& PayloadBuilder::AddString(std::uint16_t type, std::string_view s) {
  // A string_view need not end in NUL; the copy supplies the terminator that the size below
  // counts.
  std::string z(s);
  return Add(type, z.c_str(), z.size() + 1);
}

std::vector<std::uint8_t> BuildMessage(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, Bytes payload) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(sizeof h + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  std::vector<std::uint8_t> out(Align4(h.nlmsg_len), 0);
  std::memcpy(out.data(), &h, sizeof h);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + sizeof h, payload.data(), payload.size());
  return out;
}

}  // namespace kestramar::netlink
