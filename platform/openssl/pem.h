#pragma once
// Reading PEM text without caring for the block's type.

#include <optional>
#include <string>
#include <string_view>

namespace kestramar::openssl {

// The DER bytes of the first PEM block of `pem`, of any type; nothing when
// the text holds no readable block.
std::optional<std::string> FirstPEMBlock(std::string_view pem);

}  // namespace kestramar::openssl
