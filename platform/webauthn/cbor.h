#pragma once
// The strict CBOR reading the layer needs, on libcbor: one item that must
// fill its input (or whose length is reported), maps without repeated keys,
// and typed access to members. Internal to platform/webauthn.

#include <cbor.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::webauthn::detail {

struct CborFree {
  void operator()(cbor_item_t* p) const { cbor_decref(&p); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborFree>;

// One CBOR item from the start of `bytes`. With `consumed` null the item
// must fill `bytes`; otherwise its length is stored there. Truncated input,
// maps with a repeated or non-scalar key, and indefinite-length strings
// fail with a text naming `what`.
base::Result<CborPtr> LoadCbor(std::string_view bytes, std::string_view what, std::size_t* consumed = nullptr);

// A member of a map by integer or text key; null when absent.
const cbor_item_t* MapGet(const cbor_item_t* map, std::int64_t key);
const cbor_item_t* MapGet(const cbor_item_t* map, std::string_view key);

// Typed values; a missing item (null) or another type fails naming `what`.
base::Result<std::int64_t> IntOf(const cbor_item_t* item, std::string_view what);
base::Result<std::string> BytesOf(const cbor_item_t* item, std::string_view what);
base::Result<std::string> TextOf(const cbor_item_t* item, std::string_view what);

}  // namespace kestramar::webauthn::detail
