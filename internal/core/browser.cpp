#include "internal/core/browser.h"

#include "platform/openssl/certificate.h"

namespace kestramar::core {
namespace {

// Private: only WithBrowser puts a binding into a context.
const base::ContextKey<std::string> browserKey;

}  // namespace

base::Context WithBrowser(const base::Context& ctx, std::string binding) {
  return ctx.WithValue(browserKey, std::move(binding));
}

std::string_view browserBinding(const base::Context& ctx) {
  const std::string* binding = ctx.Value(browserKey);
  return binding ? std::string_view(*binding) : std::string_view();
}

std::string browserHash(std::string_view binding) { return labelledHash(kBrowserHashLabel, binding); }

std::string labelledHash(std::string_view label, std::string_view value) {
  std::string input;
  input.reserve(label.size() + 1 + value.size());
  input.append(label).push_back('\0');
  input.append(value);
  return openssl::SHA256Hex(input);
}

}  // namespace kestramar::core
