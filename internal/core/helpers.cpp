/*
 * Turns lists and maps of texts into JSON, percent-encodes query values, and stops callers that
 * pass no organisation id.
 */
#include "internal/core/helpers.h"

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "internal/store/store.h"
#include "platform/base/abort.h"

namespace kestramar::core {

void requireOrg(std::string_view org_id) {
  // Thrown rather than returned, so code that only checks results cannot pass over it.
  if (org_id.empty()) throw base::Abort(std::string(store::kEmptyOrgID));
}

std::string jsonStr(const std::vector<std::string>& values) {
  boost::json::array a;
  a.reserve(values.size());
  for (const auto& v : values) a.emplace_back(v);
  return boost::json::serialize(a);
}

std::string jsonStr(const std::map<std::string, std::string>& values) {
  boost::json::object o;
  o.reserve(values.size());
  for (const auto& [k, v] : values) o[k] = v;
  return boost::json::serialize(o);
}

// A blank becomes %20, not a plus sign: "a b" gives "a%20b".
std::string queryEscape(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

}  // namespace kestramar::core
