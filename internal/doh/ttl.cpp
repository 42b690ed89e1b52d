/*
 * Derives a cache lifetime from the reply code first and the records second, as a pure function
 * without shared state.
 */
#include <algorithm>

#include "internal/doh/doh.h"

namespace kestramar::doh {

Cacheability TTL(const dns::Message& reply, std::chrono::seconds longest, std::chrono::seconds negative) {
  using std::chrono::seconds;
  if (reply.rcode == dns::kNoError && !reply.answer.empty()) {
    std::uint32_t least = reply.answer[0].ttl;
    for (std::size_t i = 1; i < reply.answer.size(); ++i) least = std::min(least, reply.answer[i].ttl);
    return {std::min(seconds(least), longest), true};
  }
  if (reply.rcode == dns::kNoError || reply.rcode == dns::kNXDomain) {
    for (std::size_t i = 0; i < reply.authority.size(); ++i) {
      const dns::Record& r = reply.authority[i];
      if (r.type != dns::kTypeSOA) continue;
      // The first SOA ends the search. With a TTL of 3600, a minimum of 300 and `longest` at 60 s,
      // the result is 60 s.
      return {std::min(seconds(std::min(r.ttl, r.rdata.minimum)), longest), true};
    }
    return {std::min(negative, longest), true};
  }
  return {};
}

}  // namespace kestramar::doh
