#pragma once
// Record type mnemonics (the IANA registry's names) and the presentation
// text of a record as resolvers' command-line tools print it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dns/message.h"

namespace kestramar::dns {

// The type number of a mnemonic, upper case as registered ("AAAA", "NSEC3",
// "ANY"); none for a name that is not registered. The RFC 3597 form
// "TYPE123" is accepted too.
std::optional<std::uint16_t> TypeFromName(std::string_view name);
// The mnemonic of a type, or "TYPE" and the number for an unregistered one.
std::string TypeName(std::uint16_t type);
// "IN", "CH", "HS", "ANY", else "CLASS" and the number.
std::string ClassName(std::uint16_t klass);

// owner, TTL, class, type and data, separated by tabs. The data is in its
// RFC 1035 form for A, AAAA, NS, CNAME, PTR, MX, TXT, SOA, SRV and CAA, and
// in RFC 3597's "\# length hex" form for every other type.
std::string RecordText(const Record& r);

}  // namespace kestramar::dns
