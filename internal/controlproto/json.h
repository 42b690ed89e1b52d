#pragma once
// JSON writers and readers of every control protocol message.
//
// Writers put the members in declaration order and leave out what each
// record's rules leave out. Readers ignore names they do not know, read a
// missing member or null as the zero value, and tell an absent optional list
// or record from an empty one.
//
// The templates are defined for the records of proto.h and entry.h only.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/controlproto/entry.h"
#include "internal/controlproto/errors.h"
#include "internal/controlproto/proto.h"
#include "platform/base/result.h"

namespace kestramar::controlproto {

// The JSON text of a record, without a trailing newline.
template <class T>
std::string ToJSON(const T& record);

// Appends the JSON text of a record to `out`.
template <class T>
void AppendJSON(std::string& out, const T& record);

// Decodes one JSON object into `out`. On failure `out` is unchanged and the
// failure is the decoder's error text, or the parse failure of a key, address
// or time member.
template <class T>
base::Status FromJSON(std::string_view text, T& out);

// Appends `text` as a JSON string with the escaping of every writer here,
// for hand-written writers of records that hold these ones.
void AppendJSONString(std::string& out, std::string_view text);
// The same text written at `p`, which has room for JSONStringBound(text)
// bytes (exact for text that needs no escaping); returns the end.
std::size_t JSONStringBound(std::string_view text);
char* PutJSONString(char* p, std::string_view text);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the device's
// JSON text written with an empty `version`.
std::string WireGuardDeviceVersion(const WireGuardDevice& device);

}  // namespace kestramar::controlproto
