#pragma once
// Test helpers of the DNS area: the internal steps of the zone checks, for
// any fixture built on the domain fixture.
//
//   class ZonesTest : public WithDNSSteps<EntryTest> { ... };
//   ASSERT_TRUE(CheckZone(org_, zone_id, actor));

#include <string>

#include "internal/audit/actor.h"
#include "internal/authn/authn.h"
#include "internal/core/dns.h"
#include "internal/core/testing.h"

namespace kestramar::core::testing {

// Reaches the private steps of the area.
class DNSSteps {
 public:
  static base::Status CheckZone(DNS& dns, const base::Context& ctx, const std::string& org, const std::string& zone,
                                const audit::Actor& actor) {
    return dns.checkZone(ctx, org, zone, actor);
  }
  static std::string CheckWildcard(DNS& dns, const base::Context& ctx, const authn::Principal& p,
                                   const std::string& zone) {
    return dns.checkWildcard(ctx, p, zone);
  }
  static void RecheckZones(DNS& dns, const base::Context& ctx) { dns.recheckZones(ctx); }
};

template <class Fixture>
class WithDNSSteps : public Fixture {
 protected:
  base::Status CheckZone(const std::string& org, const std::string& zone, const audit::Actor& actor) {
    return DNSSteps::CheckZone(this->svc_->DNS(), this->ctx_, org, zone, actor);
  }
  std::string CheckWildcard(const authn::Principal& p, const std::string& zone) {
    return DNSSteps::CheckWildcard(this->svc_->DNS(), this->ctx_, p, zone);
  }
  void RecheckZones() { DNSSteps::RecheckZones(this->svc_->DNS(), this->ctx_); }
};

}  // namespace kestramar::core::testing
