// Where the stub's questions are answered.

#include <memory>

#include "internal/agent/agent.h"
#include "internal/agent/dns.h"

namespace kestramar::agent {

std::unique_ptr<dnsStub> newDNSStub(Agent& a) {
  auto stub = std::make_unique<dnsStub>(dnsStub::Deps{
      .executor = a.cfg.Executor,
      .clock = a.clock_,
      .logf = a.logf,
      .resolve = {},
  });
  // No source answers yet: every question fails as SERVFAIL (remembered
  // for 2 s), after any entry that may still be served.
  dnsStub* s = stub.get();
  stub->setResolver([s](std::shared_ptr<flight> f, std::string name, std::uint16_t qtype, bool direct,
                        dns::Message request, const cacheEntry* e) {
    return s->failed(std::move(f), std::move(name), qtype, direct, std::move(request), std::nullopt, e, true);
  });
  return stub;
}

}  // namespace kestramar::agent
