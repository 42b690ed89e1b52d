#pragma once
// E-mail addresses at the API.
//
// An Email holds a bare address ("ann@example.com"), made only by Parse,
// which accepts one address, bare or in angle brackets after a display name
// ("Ann <ann@example.com>", "\"Smith, Ann\" <ann@example.com>"), and keeps
// the bare address. An address is local@domain: the local part dot-separated
// words of letters, digits and !#$%&'*+/=?^_`{|}~- (at most 64 bytes); the
// domain dot-separated labels of letters, digits and inner hyphens (each at
// most 63 bytes, the domain at most 253). Quoted local parts, comments and
// address literals are refused. Everything else fails with kInvalidEmail.
//
// A default Email is empty: the value of a record's e-mail field before it is
// set.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::apigen {

inline const base::FailureKind kInvalidEmail{"email: failed to pass regex validation"};

class Email {
 public:
  Email() = default;

  static base::Result<Email> Parse(std::string_view text);

  const std::string& address() const { return address_; }
  bool empty() const { return address_.empty(); }

  friend bool operator==(const Email&, const Email&) = default;

 private:
  explicit Email(std::string address) : address_(std::move(address)) {}

  std::string address_;
};

}  // namespace kestramar::apigen
