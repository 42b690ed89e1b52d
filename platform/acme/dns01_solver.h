#pragma once
// The DNS-01 solver: it has the record "_acme-challenge." + the name
// published by someone else (a publisher, such as the server that answers
// the delegated challenge zone) and withdrawn again once the CA decided.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/acme/issuer.h"
#include "platform/acme/log.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::acme {

// Publishes (present) or withdraws (not present) the DNS-01 record value
// `value` for the name `name`: the identifier being validated, which for a
// wildcard certificate is the zone itself without "*.".
using Dns01Publisher =
    std::function<base::Status(const base::Context& ctx, std::string_view name, std::string_view value, bool present)>;

// Present calls the publisher and returns its failure; CleanUp calls it
// with present false and logs a failure through `log` (when given), since
// the CA has decided by then.
std::shared_ptr<Solver> NewDns01Solver(Dns01Publisher publish, LogFunc log = nullptr);

}  // namespace kestramar::acme
