// POST "/cert" and "/assertion": the certificate of a sidecar domain, and
// a signed identity of the mesh peer that connects to it. Callers are
// always looked up as devices: a sidecar serves its own device's domains.

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/entry_refs.h"
#include "internal/control/wire_json.h"
#include "internal/control/worker_wait.h"
#include "internal/controlproto/entry.h"
#include "internal/controlproto/errors.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/core/signing.h"
#include "internal/policy/entry.h"
#include "internal/policy/exits.h"
#include "platform/base/offload.h"
#include "platform/netip/netip.h"

namespace kestramar::control {

namespace {
base::Failure notServing() {
  return controlErr(controlproto::kRegistrationDenied, controlproto::kMsgDeviceNotServingDomain);
}

bool holds(const controlproto::Node& n, const netip::Addr& a) {
  return std::find(n.addresses.begin(), n.addresses.end(), a) != n.addresses.end();
}
}  // namespace

base::Result<sidecarRef> ControlServer::sidecarDomain(sqlcgen::GetDeviceByMachineKeyRow dev,
                                                      const loadedWorker& org, std::string_view name) {
  KM_TRY(org.loaded);
  auto nm = org.worker->netmap(dev.ID);
  if (!nm || !nm->services.sidecar) return base::Fail(notServing());
  const std::string want = policy::NormalizeName(name);
  for (const auto& site : nm->services.sidecar->sites) {
    for (const auto& d : site.domains) {
      if (d.fqdn != want) continue;
      std::string id = d.id;
      return sidecarRef{org.worker, std::move(nm), std::move(id), std::move(dev)};
    }
  }
  return base::Fail(notServing());
}

namespace {
// `step` on the pool with the calling device's sidecar domain named
// `name`: the device is looked up on the pool, its organisation's worker
// awaited off it.
template <class Step>
auto withSidecarDomain(ControlServer& s, const base::Context& c, std::string_view name, Step step) {
  using devRow = sqlcgen::GetDeviceByMachineKeyRow;
  return offloadPastWorker(
      s, c,
      [&s, &c]() -> base::Result<orgStep<devRow>> {
        KM_ASSIGN_OR_RETURN(devRow dev, s.deviceFor(c, peerMachine(c)));
        std::string org_id = dev.OrgID;
        return orgStep<devRow>{std::move(org_id), std::move(dev)};
      },
      [&s, name = std::string(name), step = std::move(step)](
          devRow& dev, const loadedWorker& org) -> std::invoke_result_t<Step&, const sidecarRef&> {
        KM_ASSIGN_OR_RETURN(sidecarRef ref, s.sidecarDomain(std::move(dev), org, name));
        return step(ref);
      });
}
}  // namespace

http::Task<void> ControlServer::handleCert(http::ResponseWriter& w, http::Request& r) {
  return answerJSON<controlproto::CertRequest>(
      w, r, log, [this](const base::Context& c, const controlproto::CertRequest& req) {
        return withSidecarDomain(
            *this, c, req.domain,
            [this, &c](const sidecarRef& ref) -> base::Result<controlproto::CertResponse> {
              return svc.Certificates().DomainCertificate(c, ref.device.OrgID, ref.domainID);
            });
      });
}

http::Task<void> ControlServer::handleAssertion(http::ResponseWriter& w, http::Request& r) {
  return answerJSON<controlproto::AssertionRequest>(
      w, r, log, [this](const base::Context& c, const controlproto::AssertionRequest& req) {
        return withSidecarDomain(
            *this, c, req.domain,
            [this, &c, &req](const sidecarRef& ref) -> base::Result<controlproto::AssertionResponse> {
              auto peer = netip::Addr::Parse(req.peer);
              if (!peer)
                return base::Fail(
                    controlErr(controlproto::kInvalidRequest, controlproto::kMsgInvalidPeerAddress));
              const controlproto::Node* node = holds(ref.map->self, *peer) ? &ref.map->self : nullptr;
              for (std::size_t i = 0; !node && i < ref.map->peers.size(); ++i)
                if (holds(ref.map->peers[i], *peer)) node = &ref.map->peers[i];
              if (!node)
                return base::Fail(controlErr(controlproto::kForbidden, controlproto::kMsgUnknownPeer));
              policy::Snapshot snap = ref.worker->snapshot();
              const policy::Domain* dom = snap ? snap->domains().Find(ref.domainID) : nullptr;
              if (!dom) return base::Fail(notServing());
              core::AssertionClaims claims;
              claims.Device = node->name;
              claims.Org = node->org.empty() ? snap->org().Slug : node->org;
              claims.Via = "overlay";
              if (node->user) {
                claims.Subject = node->user->id;
                claims.Email = node->user->email;
                const policy::User* u = snap->FindUser(node->user->id);
                if (u && node->org.empty()) {
                  claims.Name = u->Name;
                  claims.Groups = policy::Groups(*snap, node->user->id);
                }
              } else {
                claims.Subject = "device:" + node->id;
                claims.Groups = node->teams;
              }
              KM_ASSIGN_OR_RETURN(
                  core::SignedAssertion signed_,
                  signAssertion(c, ref.device.OrgID, snap->org().Slug, dom->FQDN, claims));
              return controlproto::AssertionResponse{std::move(signed_.Token), signed_.ExpiresAt};
            });
      });
}

}  // namespace kestramar::control
