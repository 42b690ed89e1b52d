#include "platform/webauthn/cbor.h"

#include <set>

#include <fmt/format.h>

namespace kestramar::webauthn::detail {
namespace {

base::Result<std::optional<std::int64_t>> IntValue(const cbor_item_t* item) {
  if (cbor_isa_uint(item)) {
    const std::uint64_t v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return base::Fail("integer out of range");
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v));
  }
  if (cbor_isa_negint(item)) {
    const std::uint64_t v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return base::Fail("integer out of range");
    return std::optional<std::int64_t>(-1 - static_cast<std::int64_t>(v));
  }
  return std::optional<std::int64_t>();
}

std::string_view TextView(const cbor_item_t* item) {
  return {reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item)};
}

// Keys must be integers or text (all that WebAuthn and COSE use), each once.
base::Status CheckItem(const cbor_item_t* item, int depth) {
  if (depth > 16) return base::Fail("nested too deeply");
  switch (cbor_typeof(item)) {
    case CBOR_TYPE_BYTESTRING:
      if (!cbor_bytestring_is_definite(item)) return base::Fail("indefinite-length byte string");
      return base::Ok();
    case CBOR_TYPE_STRING:
      if (!cbor_string_is_definite(item)) return base::Fail("indefinite-length text string");
      return base::Ok();
    case CBOR_TYPE_ARRAY: {
      cbor_item_t** items = cbor_array_handle(item);
      for (std::size_t i = 0; i < cbor_array_size(item); ++i) KM_TRY(CheckItem(items[i], depth + 1));
      return base::Ok();
    }
    case CBOR_TYPE_MAP: {
      std::set<std::string> seen;
      cbor_pair* pairs = cbor_map_handle(item);
      for (std::size_t i = 0; i < cbor_map_size(item); ++i) {
        std::string key;
        if (cbor_isa_string(pairs[i].key) && cbor_string_is_definite(pairs[i].key)) {
          key = fmt::format("t{}", TextView(pairs[i].key));
        } else {
          KM_ASSIGN_OR_RETURN(const std::optional<std::int64_t> v, IntValue(pairs[i].key));
          if (!v) return base::Fail("map key that is neither integer nor text");
          key = fmt::format("i{}", *v);
        }
        if (!seen.insert(std::move(key)).second) return base::Fail("repeated map key");
        KM_TRY(CheckItem(pairs[i].value, depth + 1));
      }
      return base::Ok();
    }
    case CBOR_TYPE_TAG:
      return CheckItem(cbor_tag_item(item), depth + 1);
    default:
      return base::Ok();
  }
}

}  // namespace

base::Result<CborPtr> LoadCbor(std::string_view bytes, std::string_view what, std::size_t* consumed) {
  cbor_load_result res{};
  CborPtr item(cbor_load(reinterpret_cast<cbor_data>(bytes.data()), bytes.size(), &res));
  if (!item || res.error.code != CBOR_ERR_NONE) {
    return base::Fail(fmt::format("{}: {}", what,
                                  res.error.code == CBOR_ERR_NOTENOUGHDATA || res.error.code == CBOR_ERR_NODATA
                                      ? "truncated CBOR"
                                      : "malformed CBOR"));
  }
  if (consumed != nullptr) {
    *consumed = res.read;
  } else if (res.read != bytes.size()) {
    return base::Fail(fmt::format("{}: bytes after the CBOR item", what));
  }
  if (auto st = CheckItem(item.get(), 0); !st) return base::Fail(fmt::format("{}: {}", what, st.error().message()));
  return item;
}

const cbor_item_t* MapGet(const cbor_item_t* map, std::int64_t key) {
  if (map == nullptr || !cbor_isa_map(map)) return nullptr;
  cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    auto v = IntValue(pairs[i].key);
    if (v && *v && **v == key) return pairs[i].value;
  }
  return nullptr;
}

const cbor_item_t* MapGet(const cbor_item_t* map, std::string_view key) {
  if (map == nullptr || !cbor_isa_map(map)) return nullptr;
  cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    if (cbor_isa_string(pairs[i].key) && TextView(pairs[i].key) == key) return pairs[i].value;
  }
  return nullptr;
}

base::Result<std::int64_t> IntOf(const cbor_item_t* item, std::string_view what) {
  if (item != nullptr) {
    auto v = IntValue(item);
    if (v && *v) return **v;
  }
  return base::Fail(fmt::format("{} is missing or not an integer", what));
}

base::Result<std::string> BytesOf(const cbor_item_t* item, std::string_view what) {
  if (item == nullptr || !cbor_isa_bytestring(item)) {
    return base::Fail(fmt::format("{} is missing or not a byte string", what));
  }
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), cbor_bytestring_length(item));
}

base::Result<std::string> TextOf(const cbor_item_t* item, std::string_view what) {
  if (item == nullptr || !cbor_isa_string(item)) return base::Fail(fmt::format("{} is missing or not text", what));
  return std::string(TextView(item));
}

}  // namespace kestramar::webauthn::detail
