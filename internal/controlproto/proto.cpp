#include "internal/controlproto/proto.h"

namespace kestramar::controlproto {

std::string Netmap::ExitNamesKey() const {
  std::string key = dns.version;
  if (services.exit) {
    for (const auto& p : services.exit->blocks) {
      key += ' ';
      key += p.ToString();
    }
  }
  return key;
}

bool MapResponse::IsDelta() const {
  if (full) return false;
  return self || status || relays || filter || services || dns || exits || ca || resources ||
         !peersUpsert.empty() || !peersRemove.empty();
}

}  // namespace kestramar::controlproto
