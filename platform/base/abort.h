#pragma once
// Abort: the exception for a broken internal invariant, a programming error
// rather than bad input (for example an empty organisation id where one is
// required). It unwinds the running operation: a write transaction rolls
// back, and the HTTP fault guard answers 500. Ordinary failures are values
// (Result), never exceptions.

#include <stdexcept>
#include <string>

namespace kestramar::base {

class Abort : public std::logic_error {
 public:
  explicit Abort(const std::string& message) : std::logic_error(message) {}
};

}  // namespace kestramar::base
