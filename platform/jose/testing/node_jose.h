#pragma once
// Tests only: asks the independent JOSE implementation of tests/jose (node,
// with the package pinned by its lock file, installed by scripts/setup.sh)
// to verify our tokens against our key set and to sign with our keys. See
// tests/jose/check.mjs for the input and answer.

#include <boost/json/object.hpp>
#include <optional>
#include <string>

namespace kestramar::jose::testing {

struct NodeJose {
  std::optional<boost::json::object> answer;  // set when the checker ran
  bool missing = false;  // node or the installed checker is absent: skip
  std::string why;       // what is missing, or the output of a failed run
};
NodeJose RunNodeJose(const boost::json::object& input);

}  // namespace kestramar::jose::testing
