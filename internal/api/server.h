#pragma once
// The REST API: one object implementing every operation of the API
// document, behind one request pipeline (guard) that finds the operation,
// authenticates the caller by the operation's permission, checks the CSRF
// header and validates the request against the document.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/gen/server_interface.h"
#include "internal/authn/authn.h"
#include "internal/core/errors.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/openapi/document.h"

namespace kestramar::core {
class Service;
class DNS;
class Certificates;
struct LoginStep;
struct AdminSessionInfo;
struct AdminSessionResult;
}  // namespace kestramar::core
namespace kestramar::store {
class OrgQ;
}
namespace kestramar::apigen {
struct ScimConfig;
struct Team;
}  // namespace kestramar::apigen
namespace kestramar::sqlcgen {
struct GetTeamRow;
}
namespace kestramar::backup {
class Manager;
}
namespace kestramar::http {
class FileSystem;
}
namespace kestramar::openapi {
class RouteFinder;
class RequestValidator;
struct ValidationFailure;
}  // namespace kestramar::openapi

namespace kestramar::api {

// The organisation of the device tunnel a request came through, if any.
using TunnelOrgFunc = std::function<std::pair<std::string, bool>(const base::Context&)>;

// The document's route finder and request validator, compiled once.
struct Routes;
// The public pages' answers kept between writes (public_answers.h).
class PublicAnswers;
class BearerCache;
class KeptMe;

class API final : public apigen::ServerInterface, public std::enable_shared_from_this<API> {
 public:
  core::Service* Svc = nullptr;
  // The service's areas that handlers call without the rest of it; set
  // with Svc.
  core::DNS* DNS = nullptr;
  core::Certificates* Certs = nullptr;
  base::Logger Log;
  backup::Manager* Backup = nullptr;                 // set by the server process
  TunnelOrgFunc TunnelOrg;                           // set by the server process; may stay empty
  std::shared_ptr<const http::FileSystem> AppIcons;  // set by the server process
  std::shared_ptr<const openapi::Document> spec;
  std::shared_ptr<const Routes> router;

  // Loads the document (Spec) and compiles its routes and validator
  // ("validating OpenAPI failed: %w").
  static base::Result<std::shared_ptr<API>> New(core::Service& svc, base::Logger log);

  // A new router over this API: 404 "not_found" "endpoint not found" for
  // no route and for another method, guard first, then every operation
  // under "/api/v1".
  http::Handler Handler();

  // The request pipeline in front of every operation.
  http::Middleware guard();

  // The failure answer: a domain Error as it is, anything else logged and
  // answered 500 "internal" "internal error".
  void fail(http::ResponseWriter& w, const http::Request& r, const base::Failure& failure) const;

  // ---- Operations built so far.
  http::Task<void> ListAuditEvents(http::ResponseWriter& w, http::Request& r,
                                   apigen::ListAuditEventsParams params) override;

  // ---- Signing in: local sign-in and own security, public and first-run
  // operations, superadmin sign-in.

  // Local sign-in and the caller's own security.
  http::Task<void> GetLoginOptions(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> LoginPassword(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> LoginChooseOrg(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> LoginTotp(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> LoginPasskeyBegin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> LoginPasskeyFinish(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> LoginEnrollTotpBegin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> LoginEnrollTotpConfirm(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> LoginEnrollPasskeyBegin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> LoginEnrollPasskeyFinish(http::ResponseWriter& w, http::Request& r,
                                            apigen::LoginEnrollPasskeyFinishParams params) override;
  http::Task<void> GetPasswordReset(http::ResponseWriter& w, http::Request& r, std::string token) override;
  http::Task<void> ResetPassword(http::ResponseWriter& w, http::Request& r, std::string token) override;
  http::Task<void> AcceptLocalInvitation(http::ResponseWriter& w, http::Request& r,
                                         std::string token) override;
  http::Task<void> GetMySecurity(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> ChangeMyPassword(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> MyTotpEnrollBegin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> MyTotpEnrollConfirm(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> MyTotpDisable(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> MyPasskeyRegisterBegin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> MyPasskeyRegisterFinish(http::ResponseWriter& w, http::Request& r,
                                           apigen::MyPasskeyRegisterFinishParams params) override;
  http::Task<void> MyPasskeyDelete(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> CreatePasswordReset(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ResetUserFactors(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  // Public and first-run operations.
  http::Task<void> GetMeta(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetPublicOrg(http::ResponseWriter& w, http::Request& r, std::string slug) override;
  http::Task<void> GetPublicOrgLogo(http::ResponseWriter& w, http::Request& r, std::string slug) override;
  http::Task<void> GetAppIcon(http::ResponseWriter& w, http::Request& r, std::string slug) override;
  http::Task<void> GetSelfhstIcon(http::ResponseWriter& w, http::Request& r, std::string file) override;
  http::Task<void> DiscoverOrg(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> StartLogin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetInvitationInfo(http::ResponseWriter& w, http::Request& r, std::string token) override;
  http::Task<void> BootstrapInvitationIdp(http::ResponseWriter& w, http::Request& r,
                                          std::string token) override;
  http::Task<void> AcceptInvitation(http::ResponseWriter& w, http::Request& r, std::string token) override;
  http::Task<void> ListIdpPresets(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> Setup(http::ResponseWriter& w, http::Request& r) override;
  // Superadmin sign-in and the superadmin's own credentials.
  http::Task<void> AdminLogin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminLogout(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminGetSession(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminVerifyTotp(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminPasskeyLoginBegin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminPasskeyLoginFinish(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminChangePassword(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminTotpEnrollBegin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminTotpEnrollConfirm(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminTotpDisable(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminPasskeyRegisterBegin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AdminPasskeyRegisterFinish(http::ResponseWriter& w, http::Request& r,
                                              apigen::AdminPasskeyRegisterFinishParams params) override;
  http::Task<void> AdminPasskeyDelete(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  // ---- Instance administration, instance gateways and exits.
  http::Task<void> ListSuperadmins(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateSuperadmin(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> DeleteSuperadmin(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> GetInstanceSettings(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateInstanceSettings(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetBackupStatus(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> ListOrgs(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateOrg(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetOrg(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> UpdateOrg(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteOrg(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                             apigen::DeleteOrgParams params) override;
  http::Task<void> ListOrgInvitationsAdmin(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> CreateOrgInvitationAdmin(http::ResponseWriter& w, http::Request& r,
                                            base::Uuid id) override;
  http::Task<void> StartSupportAccess(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListSupportAccesses(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> EndSupportAccess(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListInstanceAuditEvents(http::ResponseWriter& w, http::Request& r,
                                           apigen::ListInstanceAuditEventsParams params) override;
  http::Task<void> ListSharedGateways(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetSharedGateway(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> CreateSharedGateway(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateSharedGateway(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteSharedGateway(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ResetSharedGatewayEnrollment(http::ResponseWriter& w, http::Request& r,
                                                base::Uuid id) override;
  http::Task<void> CreateSharedVpnExit(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> UpdateSharedVpnExit(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                       base::Uuid vpn_id) override;
  http::Task<void> DeleteSharedVpnExit(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                       base::Uuid vpn_id) override;
  http::Task<void> ListEntryTargets(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> ListSigningKeys(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> ListExternalExits(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateExternalExit(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateExternalExit(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteExternalExit(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListInstanceGateways(http::ResponseWriter& w, http::Request& r) override;

  // ---- The caller and its organisation, people.
  http::Task<void> Logout(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetMe(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> ListMyAccessTokens(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateMyAccessToken(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> DeleteMyAccessToken(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> GetCurrentOrg(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateCurrentOrg(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> PutOrgLogo(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> DeleteOrgLogo(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetOrgSettings(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateOrgSettings(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> ListEmailDomains(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateEmailDomain(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> VerifyEmailDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteEmailDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListIdps(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetIdp(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteIdp(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> GetScim(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> EnableScim(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> DisableScim(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateIdp(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateIdp(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListUsers(http::ResponseWriter& w, http::Request& r,
                             apigen::ListUsersParams params) override;
  http::Task<void> GetUser(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> UpdateUser(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteUser(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListTeams(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetTeam(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> CreateTeam(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateTeam(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteTeam(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> CreateTeamRole(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> UpdateTeamRole(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                  base::Uuid role_id) override;
  http::Task<void> DeleteTeamRole(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                  base::Uuid role_id) override;
  http::Task<void> AddTeamMember(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> RemoveTeamMember(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                    base::Uuid membership_id) override;
  http::Task<void> ListInvitations(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateInvitation(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> RevokeInvitation(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListServiceAccounts(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateServiceAccount(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> RotateServiceAccount(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteServiceAccount(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListAccessTokens(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> RevokeAccessToken(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;

  // ---- Access: resources, app groups, rules, routes, shares, OIDC clients.
  // Resources, icons and access explanations (handlers_access.cpp).
  http::Task<void> ListResources(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetResource(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> CheckResourceAccess(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                       apigen::CheckResourceAccessParams params) override;
  http::Task<void> CreateResource(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateResource(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteResource(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> PutResourceIcon(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> GetResourceIcon(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  // Access rules and device checks (handlers_access.cpp).
  http::Task<void> ListAccessRules(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateAccessRule(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateAccessRule(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteAccessRule(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ApproveAccessRule(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListDeviceChecks(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateDeviceCheck(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateDeviceCheck(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteDeviceCheck(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  // App groups (handlers_appgroups.cpp).
  http::Task<void> ListAppGroups(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateAppGroup(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateAppGroup(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteAppGroup(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> OrderAppGroups(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> SetResourceGroup(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  // Routes, shares and containers (handlers_shares.cpp).
  http::Task<void> ListRoutes(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateRoute(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> UpdateRoute(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                               base::Uuid route_id) override;
  http::Task<void> DeleteRoute(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                               base::Uuid route_id) override;
  http::Task<void> ListShares(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateShare(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> AcceptShare(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> SetShareSubjects(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> RevokeShare(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListDeviceContainers(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  // OIDC clients, sessions and signing keys (handlers_oidc.cpp).
  http::Task<void> ListOidcClients(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateOidcClient(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateOidcClient(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteOidcClient(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> RotateOidcClientSecret(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListOidcSessions(http::ResponseWriter& w, http::Request& r,
                                    apigen::ListOidcSessionsParams params) override;
  http::Task<void> RevokeOidcSession(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> RotateSigningKey(http::ResponseWriter& w, http::Request& r) override;

  // ---- Devices and the mesh: devices, WireGuard devices, networks, DNS.
  http::Task<void> GetDeviceRegistration(http::ResponseWriter& w, http::Request& r,
                                         std::string code) override;
  http::Task<void> ApproveDeviceRegistration(http::ResponseWriter& w, http::Request& r,
                                             std::string code) override;
  http::Task<void> DenyDeviceRegistration(http::ResponseWriter& w, http::Request& r,
                                          std::string code) override;
  http::Task<void> ListDevices(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> UpdateDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ExpireDeviceKey(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> TestDeviceConnection(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListNetworks(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetNetwork(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> CreateNetwork(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateNetwork(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteNetwork(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListAuthKeys(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetAuthKey(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> CreateAuthKey(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> RevokeAuthKey(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListOrgNodes(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateOrgNode(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateOrgNode(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteOrgNode(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> CreateMyWireGuardDevice(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> ListWireGuardGateways(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetWireGuardDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> UpdateWireGuardDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> GetWireGuardConfig(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> RotateWireGuardConfig(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> RenewDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> GetWireGuardProfile(http::ResponseWriter& w, http::Request& r, std::string token) override;
  http::Task<void> ListDomains(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateDomain(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> GetDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> UpdateDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListExternalZones(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateExternalZone(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> DeleteExternalZone(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> VerifyExternalZone(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> GetOrgCA(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> ListCertificates(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> ListFilterLists(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateFilterList(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> UpdateFilterList(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> DeleteFilterList(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> RefreshFilterList(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;
  http::Task<void> ListFilterSubscriptions(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateFilterSubscription(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> DeleteFilterSubscription(http::ResponseWriter& w, http::Request& r,
                                            base::Uuid id) override;
  http::Task<void> ListMyDNSRules(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> CreateMyDNSRule(http::ResponseWriter& w, http::Request& r) override;
  http::Task<void> DeleteMyDNSRule(http::ResponseWriter& w, http::Request& r, base::Uuid id) override;

 private:
  // Helpers of the areas above, in the same order, each under its area's
  // name.

  // Signing in: the answers of a sign-in step (the session cookie when the
  // step carries a token), of WebAuthn options as the domain made them, of
  // a superadmin session (with the admin cookie when it was just made) and
  // of a redirect; the shapes of the public steps and of calls under the
  // caller's principal, defined in signin_calls.h.
  void loginStep(http::ResponseWriter& w, const http::Request& r,
                 const base::Result<core::LoginStep>& step) const;
  void answerOptions(http::ResponseWriter& w, const http::Request& r,
                     const base::Result<std::string>& options) const;
  void adminSession(http::ResponseWriter& w, const http::Request& r,
                    const base::Result<core::AdminSessionInfo>& info) const;
  void adminSignedIn(http::ResponseWriter& w, const http::Request& r,
                     const base::Result<core::AdminSessionResult>& session) const;
  void redirectAnswer(http::ResponseWriter& w, const http::Request& r,
                      const base::Result<std::string>& url) const;
  template <class In, class Call, class Answer>
  http::Task<void> publicStep(http::ResponseWriter& w, http::Request& r, bool bind, Call call, Answer answer);
  template <class In, class Call>
  http::Task<void> bodyStep(http::ResponseWriter& w, http::Request& r, Call call);
  template <class In, class Call, class Answer>
  http::Task<void> asCaller(http::ResponseWriter& w, http::Request& r, Call call, Answer answer);

  // The caller and its organisation, people.
  // The organisation scope of the request's principal, and the principal
  // (a principal without an organisation aborts: "store: empty org id").
  std::pair<store::OrgQ, const authn::Principal*> orgQ(const http::Request& r) const;
  // The SCIM endpoint of the caller's organisation.
  base::Result<apigen::ScimConfig> scimConfig(const http::Request& r) const;
  // The callback every identity provider of the instance registers.
  std::string idpRedirectURI() const;
  // The team as the API shows it, marked by the caller's rights (asked of
  // the domain for this one team).
  base::Result<apigen::Team> teamJSON(const http::Request& r, const sqlcgen::GetTeamRow& team) const;
  // Answers `status` with the team's detail: its roles and members; any
  // failure to read the team itself is 404 "team not found".
  http::Task<void> teamDetail(http::ResponseWriter& w, const http::Request& r, const std::string& team_id,
                              int status);

  // Instance administration: a VPN exit of a gateway, created (empty id)
  // or updated, answered with `status`; an external exit likewise.
  http::Task<void> saveSharedVPNExit(http::ResponseWriter& w, http::Request& r, std::string gateway_id,
                                     std::string vpn_exit_id, int status);
  http::Task<void> saveExternalExit(http::ResponseWriter& w, http::Request& r, std::string id, int status);
  // Instance administration: the invitation halves that the organisation's
  // own invitation operations share; both take the organisation id.
  http::Task<void> listInvitations(http::ResponseWriter& w, http::Request& r, std::string org_id);
  http::Task<void> createInvitation(http::ResponseWriter& w, http::Request& r, std::string org_id);

  http::Task<void> serveGuarded(const http::Handler& next, http::ResponseWriter& w, http::Request& r) const;

  // A public page: 200 with the answer kept under `key` while no write was
  // made since it was read, on the calling thread; else `read()` on the
  // pool, a Result of the JSON body, answered and kept. A failure goes
  // through fail and is not kept. Defined in serve_call.h.
  template <class Read>
  http::Task<void> servePublic(http::ResponseWriter& w, const http::Request& r, std::string key, Read read) const;
  // What a kept public answer is valid for: the database's write
  // generation and the public URL, both taken now.
  std::pair<std::uint64_t, std::string> publicAnswerStamp() const;

  std::shared_ptr<PublicAnswers> public_answers_;  // made by New
  std::shared_ptr<BearerCache> bearers_;           // made by New; null: every bearer token is read
  std::shared_ptr<KeptMe> kept_me_;                // made by New; null: GET /me always reads
};

// The loaded document with its server list replaced by the one server
// "/api/v1".
base::Result<openapi::Document> Spec();

// The operation's x-kestramar-permission; empty when absent or not a string.
std::string_view Permission(const openapi::Operation& op);
// x-kestramar-app is present and true.
bool ForApp(const openapi::Operation& op);
// The host of the request's remote address; the whole address when it does
// not split into host and port.
std::string ClientIP(const http::Request& r);
// The token of an "Authorization: Bearer <token>" header (the scheme
// exactly so), trimmed; empty otherwise.
std::string_view bearer(const http::Request& r);
// The Content-Type starts with "image/".
bool isBinary(const http::Request& r);
// The 400 answer of a validation failure.
core::Error validationError(const openapi::ValidationFailure& f);
// The principal the pipeline put into the request's context; null for
// public operations.
const authn::Principal* principal(const http::Request& r);

}  // namespace kestramar::api
