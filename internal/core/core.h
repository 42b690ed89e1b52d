#pragma once
// The domain service: one value per process through which every write of the
// REST API, the control server and the sign-in hand-offs passes. This file
// holds what every area shares: construction, the cached instance settings
// and the small helpers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/core/addresses.h"
#include "internal/core/concurrent_map.h"
#include "internal/core/helpers.h"
#include "internal/core/hooks.h"
#include "internal/core/limiter.h"
#include "internal/core/live_state.h"
#include "internal/core/resolver.h"
#include "internal/core/snapshot_cache.h"
#include "internal/core/networks_fwd.h"
#include "internal/core/devices_fwd.h"
#include "internal/core/registration_fwd.h"
#include "internal/core/org_settings.h"
#include "internal/core/orgs.h"
#include "internal/controlproto/entry.h"
#include "internal/db/sqlcgen/records_fwd.h"
#include "internal/secrets/password.h"
#include "internal/store/store.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"

namespace kestramar::netguard {
class Client;
}
namespace kestramar::oidc {
class HTTPClient;
}
namespace kestramar::core::idp {
class Manager;
struct Config;
struct Identity;
}  // namespace kestramar::core::idp
namespace kestramar::http {
class TlsClientConfig;
}
namespace kestramar::webauthn {
struct Begun;
}
namespace kestramar::policy {
struct WireGuardDevice;
struct OIDCClient;
class OrgState;
struct AddrNeed;
struct AppNeed;
}

namespace kestramar::core {

using base::Result;
using base::Status;

struct BearerRow;  // principals.h

// The defaults that new organisations receive.
struct OrgDefaults {
  std::string IPv4Range = "100.64.0.0/10";
  std::string MappingPoolV4 = "100.120.0.0/14";
  std::string VirtualPoolV4 = "10.200.0.0/16";
  std::vector<std::string> DNSUpstreams = {"https://1.1.1.1/dns-query", "https://9.9.9.9/dns-query"};
  std::int64_t IdpCheckIntervalSeconds = 900;
  std::int64_t SessionTTLSeconds = 43200;
  std::int64_t NodeKeyTTLSeconds = 15552000;

  friend bool operator==(const OrgDefaults&, const OrgDefaults&) = default;
};

// Replication of the database to S3-compatible storage.
struct ReplicationConfig {
  bool Enabled = false;
  std::string Endpoint;
  std::string Bucket;
  std::string Path;
  std::string Region;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool ForcePathStyle = false;

  friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

struct InstanceSettings {
  std::string PublicURL;
  std::string ACMEEmail;
  std::vector<std::string> ExternalResolvers;
  core::OrgDefaults OrgDefaults;
  ReplicationConfig Replication;
  base::TimePoint UpdatedAt{};
};

// The instance settings as cached, with what is derived from them once per
// read beside them, so that a use of a derived value neither parses nor
// allocates.
struct cachedInstanceSettings : InstanceSettings {
  // "acme." and the public URL's host lower-cased; empty when the URL has no
  // host (ACMEZone() while ACMEDNS is on).
  std::string ACMEZone;
};

// JSON forms kept in the instance settings row. A decoder overlays the
// defaults with what `json` sets; what it cannot read (text that is not the
// JSON expected, a member of the wrong type) keeps its default, and the
// first such thing is described in `problem` when one is given.
std::string OrgDefaultsJSON(const OrgDefaults& defaults);
OrgDefaults DecodeOrgDefaults(std::string_view json, std::string* problem = nullptr);
std::string ReplicationJSON(const ReplicationConfig& config);
ReplicationConfig DecodeReplication(std::string_view json, std::string* problem = nullptr);

// The associated data of the sealed replication settings.
std::string ReplicationSealBinding();

// A change of the instance settings (instance_settings.h).
struct UpdateInstanceSettingsInput;
// Newly issued credentials (access_tokens.h).
struct IssuedAccessToken;
struct IssuedServiceAccount;
// Inputs of the user and team operations (users.h, teams.h).
struct UserUpdate;
struct TeamRoleInput;
// Routes and the live state agents report (routes.h, device_live.h).
struct RouteView;
struct RouteUpdate;
struct DeviceLive;
// Resources (resources.h).
struct ResourceInput;
struct ResourceView;
struct ResourceIcon;
struct myState;
// Access rules, device checks and the access explanation (access_rules.h,
// device_checks.h, access_explain.h).
struct AccessRuleInput;
struct AccessRuleView;
struct DeviceCheckInput;
struct DeviceCheckView;
struct AccessCheck;
// Organisation administration (org_admin.h).
struct CreatedInvitation;
struct StartedSupportAccess;

// Instance gateways (instance_gateways.h).
struct SharedGatewayInput;
struct SharedGatewayView;
struct InstanceGatewayView;
struct CreatedSharedGateway;
struct ConnectionTest;
struct BuiltinAddress;
// VPN exits on instance gateways (vpn_exits.h).
struct SharedVPNExitInput;
struct SharedVPNExitView;
// External exits and name mappings (external_exits.h, name_mappings.h).
struct ExternalExitInput;
struct ExternalExitView;
struct MappedAddrs;
// WireGuard devices (wireguard.h, wireguard_conf.h).
struct wgHost;
struct wgConfParams;
struct WireGuardGateway;
// WireGuard device creation and operations (wireguard_devices.h).
struct WireGuardDeviceInput;
struct WireGuardDevice;
struct WireGuardDeviceUpdate;
struct WireGuardConfig;
struct wgClientKeys;
// What New may be given beyond its three arguments (service_options.h).
struct ServiceOptions;
// The provisioning area (provisioning.h).
class Provisioning;
// The service's background tasks (service_tasks.h).
class ServiceTasks;
// The DNS area (dns.h).
class DNS;
// The certificates area (certificates.h).
class Certificates;
// The organisation's own OpenID provider: signing keys, clients, sessions,
// authorization requests and tokens (oidc_provider.h).
class OIDCProvider;
// OIDC clients and sessions of the organisation's own provider
// (oidc_clients.h, oidc_sessions.h).
struct OIDCClientInput;
struct OIDCClientView;
struct OIDCClientRuntime;
struct OIDCSessionView;
struct SubjectView;
// The state of a local sign-in between its requests (ceremony.h).
struct ceremony;
// Local sign-in, web sessions, TOTP, local invitations and resets (login.h,
// login_oidc.h, web_sessions.h, totp.h, local_invitations.h, resets.h).
struct LoginPasswordInput;
struct LoginStep;
struct OrgLoginMethods;
struct signInMethod;
struct relyingParty;
struct OIDCAuthRequest;
struct OIDCRequest;
struct OIDCLogin;
class OIDCSignIn;
// OIDC provider tokens and claims (oidcflow.h).
struct OIDCRefresh;
struct OIDCTokens;
struct OIDCUserClaims;
struct WebSessionReuse;
struct TOTPEnrollment;
struct InvitationView;
struct PasswordResetView;
struct CreatedPasswordReset;
// Passkeys of organisation users (passkeys.h).
struct passkeyUser;
struct passkeyPermission;
struct LoginPasskeyInput;
// Shares between organisations, containers reported by gateways and app
// groups (shares.h, containers.h, app_groups.h).
struct ShareInput;
struct ShareView;
struct Containers;
struct AppGroupView;
// Identity providers and the upstream sign-in (idps.h, login_upstream.h).
struct IdpInput;
struct IdpView;
struct LoginResult;
// Superadmin sessions and second factors (admin_sessions.h, admin_factors.h).
struct AdminSessionInfo;
struct AdminSessionResult;
struct pendingState;
struct webauthnUser;
// Self-service account security (account_security.h).
struct AccountSecurity;

namespace testing {
class DomainTest;
}

class Service {
 public:
  // Use New, which also wires the service to the store's events.
  Service(store::Store& store, base::Logger log, std::string bootstrap_public_url);
  // Closes the service.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Fields, in this order.

  // Every read and write; its bus, sealed box and clock.
  store::Store& Store;
  // The client towards upstream identity providers.
  std::unique_ptr<idp::Manager> IdP;
  const base::Logger Log;
  // The configured public URL; seeds the instance settings at first start.
  const std::string BootstrapPublicURL;
  // TXT and host lookups through the external resolvers of the current
  // instance settings.
  std::shared_ptr<const dnsResolver> Resolver;
  // Replaces the guarded client of back-channel logout calls when set; the
  // server never sets it.
  std::shared_ptr<const netguard::Client> LogoutHTTP;
  // Whether a device holds a control connection. Written once at start,
  // before any request is served; empty until then.
  std::function<bool(const std::string& device_id)> Online;
  // Set once the built-in gateway has started in this process; never set
  // back.
  std::atomic<bool> BuiltinGateway{false};

  // ---- Areas, each with its own header, made by New.

  // The users and groups an identity provider provisions through the
  // organisation's SCIM endpoint (provisioning.h).
  core::Provisioning& Provisioning() { return *provisioning_; }
  // Domains, external zones, filter lists, DNS rules and the DNS
  // maintenance (dns.h).
  core::DNS& DNS() { return *dns_; }
  // The organisation CA, the gateways' certificate store, domain
  // certificates, entry sign-in and the ACME challenges (certificates.h).
  core::Certificates& Certificates() { return *certificates_; }
  // The organisation's own OpenID provider: signing keys and assertions,
  // clients, sessions, authorization requests and tokens (oidc_provider.h).
  core::OIDCProvider& OIDCProvider() { return *oidcProvider_; }

 private:
  std::unique_ptr<core::Provisioning> provisioning_;
  std::unique_ptr<core::Certificates> certificates_;
  std::unique_ptr<core::OIDCProvider> oidcProvider_;
  std::unique_ptr<core::DNS> dns_;
  SnapshotCache<core::cachedInstanceSettings> inst_;
  AtomicHook<GatewayPinger> pinger_;
  // Resource health by organisation id.
  ConcurrentMap<OrgHealth> health_;
  AtomicHook<AvailabilityFunc> avail_;
  AtomicHook<WireGuardOnlyFunc> wgOnly_;
  // Under OrgKey(org, gateway device id).
  ConcurrentMap<reportedContainers> containers_;
  AtomicHook<NetworkDialer> netDial_;

 public:
  // Extra trusted roots (PEM) for TLS towards identity providers reached
  // over the mesh, added to the system roots; the server sets none.
  std::vector<std::string> TrustRoots;

 private:
  // Under OrgKey(org, WireGuard device id).
  ConcurrentMap<WireGuardLegStatus> wgLegs_;

 public:
  // ---- Hooks (hooks.h). A setter replaces the hook whole and an empty
  // function removes it; a getter gives the hook installed now, or null.
  void SetGatewayPinger(GatewayPinger fn) { pinger_.Set(std::move(fn)); }
  std::shared_ptr<const GatewayPinger> Pinger() const { return pinger_.Get(); }
  void SetAvailability(AvailabilityFunc fn) { avail_.Set(std::move(fn)); }
  std::shared_ptr<const AvailabilityFunc> Availability() const { return avail_.Get(); }
  void SetWireGuardOnly(WireGuardOnlyFunc fn) { wgOnly_.Set(std::move(fn)); }
  std::shared_ptr<const WireGuardOnlyFunc> WireGuardOnly() const { return wgOnly_.Get(); }
  void SetNetworkDialer(NetworkDialer fn) { netDial_.Set(std::move(fn)); }
  std::shared_ptr<const NetworkDialer> Dialer() const { return netDial_.Get(); }
  // Run as a task of the service for each revoked OIDC session.
  void SetLogoutDelivery(LogoutDelivery fn) { deliverLogout_.Set(std::move(fn)); }

  // Ends the service's tasks: cancels them and returns once all have
  // ended; later events start none. Idempotent. Call it from outside the
  // service's tasks.
  void Close();

  // Creates the instance settings row at first start; on later starts warns
  // when the configured public URL differs from the stored one.
  Status EnsureInstance(const base::Context& ctx);
  // The cached settings; a failed read gives uncached bootstrap values. A
  // stored setting that cannot be read is logged at WARN with its name,
  // and its defaults stand in for what could not be read.
  std::shared_ptr<const core::InstanceSettings> InstanceSettings(const base::Context& ctx);
  // The public URL without trailing slashes.
  std::string PublicURL();

  // Whether no superadmin exists yet.
  Result<bool> SetupRequired(const base::Context& ctx);
  // While setup is required: a new one-time setup token, replacing any
  // earlier one; otherwise the empty text.
  Result<std::string> PrepareSetupToken(const base::Context& ctx);

  // ---- Instance settings: updates and validation.

  // Validates the whole input, then replaces the row in one write: the
  // replication settings sealed (also while off), "instance.settings"
  // queued, "instance.settings.update" in the instance audit log.
  Status UpdateInstanceSettings(const base::Context& ctx, const audit::Actor& actor,
                                const UpdateInstanceSettingsInput& in);

  // ---- Organisations and their settings record.

  // Superadmins create and delete organisations and change any of them;
  // an organisation's own members with org.manage change their own name,
  // branding and logo. Another organisation answers 404.
  //
  // A new active organisation with its settings row (the instance's
  // defaults and a random unique-local IPv6 range) and the zone
  // "<slug>.internal"; audited in both logs.
  Result<sqlcgen::Org> CreateOrg(const base::Context& ctx, const authn::Principal& caller, std::string_view name,
                                 std::string_view slug);
  // Applies the given fields; even a change of nothing writes updated_at,
  // the event and the audit records.
  Result<sqlcgen::Org> UpdateOrg(const base::Context& ctx, const authn::Principal& caller, std::string_view org_id,
                                 const UpdateOrgInput& in);
  // Stores the logo as given, or removes it when `image` is absent.
  Status SetOrgLogo(const base::Context& ctx, const authn::Principal& caller, std::string_view org_id,
                    std::optional<std::string_view> image, std::string_view type);
  // Deletes the organisation with everything it owns, its audit log
  // included; `confirm_slug` must be its slug byte for byte.
  Status DeleteOrg(const base::Context& ctx, const authn::Principal& caller, std::string_view org_id,
                   std::string_view confirm_slug);
  // The organisation's settings with its zones; 404 "org settings".
  Result<OrgSettings> GetOrgSettings(const base::Context& ctx, std::string_view org_id);

  // ---- Access tokens, service accounts and SCIM enablement.

  // Every call acts in `caller`'s organisation and returns a new token's
  // text only in its answer. Expiries follow validExpiry (expiry.h); roles
  // of service accounts follow canGrantRole (role_grant.h), from which
  // support callers are exempt.
  //
  // A personal access token of the calling user; only from a user session
  // (not from a request authenticated by a personal access token).
  Result<IssuedAccessToken> CreateAccessToken(const base::Context& ctx, const authn::Principal& caller,
                                              std::string_view name, base::TimePoint expires_at);
  // Deletes one of the caller's own tokens; another user's token answers
  // like a missing one.
  Status DeleteMyAccessToken(const base::Context& ctx, const authn::Principal& caller, std::string_view token_id);
  // Deletes any access token of the organisation.
  Status RevokeAccessToken(const base::Context& ctx, const authn::Principal& caller, std::string_view token_id);
  // A service account and its first token, whose id is the account's.
  Result<IssuedServiceAccount> CreateServiceAccount(const base::Context& ctx, const authn::Principal& caller,
                                                    std::string_view name, std::string_view org_role,
                                                    base::TimePoint expires_at);
  // A new secret and expiry for the account, under the same id: the old
  // token stops working at the commit.
  Result<IssuedServiceAccount> RotateServiceAccount(const base::Context& ctx, const authn::Principal& caller,
                                                    std::string_view account_id, base::TimePoint expires_at);
  Status DeleteServiceAccount(const base::Context& ctx, const authn::Principal& caller,
                              std::string_view account_id);
  // Turns SCIM on for the identity provider `idp_id`, or moves it there,
  // with a new token that replaces any earlier one.
  Result<std::string> EnableSCIM(const base::Context& ctx, const authn::Principal& caller, std::string_view idp_id);
  // Turns SCIM off; already off is no failure (and still audited).
  Status DisableSCIM(const base::Context& ctx, const authn::Principal& caller);
  // The base URL of the SCIM endpoint of the organisation `slug`.
  std::string SCIMEndpointURL(std::string_view slug);

  // ---- Users, teams and team roles.
  // Input types and the guards: users.h, teams.h; identity-provider
  // reconciliation: reconcile.h. Each operation acts on the caller's
  // organisation in one write.

  // Changes a user's role, role source or status (users.h). A role given
  // by hand makes the source "local" unless "idp" is given with it;
  // suspension goes through RevokeUser. Returns the user as stored after.
  Result<sqlcgen::User> UpdateUser(const base::Context& ctx, const authn::Principal& caller, std::string_view user_id,
                                   const UserUpdate& in);
  // Deletes the user (status "deleted") through RevokeUser; a deleted user
  // answers 404.
  Status DeleteUser(const base::Context& ctx, const authn::Principal& caller, std::string_view user_id);
  // Inside the caller's write: sets `status` ("suspended" or "deleted") and
  // `reason`, revokes the user's web, entry-proxy and OIDC provider sessions
  // and, on deletion, its access tokens and upstream refresh token; queues
  // "org.user.revoked" then "org.user" and audits "user.suspend" or
  // "user.delete" under `actor`. The caller has read and checked the user.
  Status RevokeUser(const base::Context& ctx, store::Tx& tx, std::string_view org_id, std::string_view user_id,
                    std::string_view status, std::string_view reason, const audit::Actor& actor);

  // Teams. Creating and deleting a team needs "teams.manage" through the
  // caller's role; everything on an existing team passes requireTeam
  // (ownership.h). Names are trimmed and compared exactly.
  Result<sqlcgen::GetTeamRow> CreateTeam(const base::Context& ctx, const authn::Principal& caller,
                                         std::string_view name, std::string_view description);
  Result<sqlcgen::GetTeamRow> UpdateTeam(const base::Context& ctx, const authn::Principal& caller,
                                         std::string_view team_id, std::string_view name,
                                         std::string_view description);
  Status DeleteTeam(const base::Context& ctx, const authn::Principal& caller, std::string_view team_id);
  // Team roles: "custom" (members added by hand) or "idp" (members are the
  // users of the provider carrying the value, kept by reconciliation, which
  // runs in the same write).
  Result<sqlcgen::TeamRole> CreateTeamRole(const base::Context& ctx, const authn::Principal& caller,
                                           std::string_view team_id, TeamRoleInput in);
  Result<sqlcgen::TeamRole> UpdateTeamRole(const base::Context& ctx, const authn::Principal& caller,
                                           std::string_view team_id, std::string_view role_id, TeamRoleInput in);
  Status DeleteTeamRole(const base::Context& ctx, const authn::Principal& caller, std::string_view team_id,
                        std::string_view role_id);
  // A membership added by hand: plain (empty `role_id`) or in a custom role
  // of the team.
  Result<sqlcgen::TeamMembership> AddTeamMember(const base::Context& ctx, const authn::Principal& caller,
                                                std::string_view team_id, std::string_view user_id,
                                                std::string_view role_id);
  // Memberships made by the identity provider are refused.
  Status RemoveTeamMember(const base::Context& ctx, const authn::Principal& caller, std::string_view team_id,
                          std::string_view membership_id);

  // ---- Networks, managers, per-object rights and organisation relay nodes.
  // Records and rules: ownership.h, networks.h, org_nodes.h. Each operation
  // acts on the principal's organisation.

  // The principal's rights on the networks of its organisation, over the
  // read pool.
  Result<core::Ownership> Ownership(const base::Context& ctx, const authn::Principal& p);
  // Whether the principal may change each team, answered without a read
  // per team (for the canManage mark of every team listed).
  Result<TeamRightsFunc> TeamRights(const base::Context& ctx, const authn::Principal& p);

  // Every network by name, each with its managers and CanManage; three
  // reads whatever the number of networks.
  Result<std::vector<NetworkView>> ListNetworks(const base::Context& ctx, const authn::Principal& p);
  // 404 "network not found" when there is no such network.
  Result<NetworkDetails> GetNetwork(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Only roles holding "networks.manage" create networks. `managers`
  // absent: the creating user alone (none for a principal without a user
  // id); present and empty: no managers, only owners manage it.
  Result<NetworkView> CreateNetwork(const base::Context& ctx, const authn::Principal& p, std::string_view name,
                                    std::string_view description,
                                    const std::optional<std::vector<SubjectRef>>& managers);
  // `managers` absent keeps the list; present, even empty, replaces it.
  Result<NetworkView> UpdateNetwork(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                    std::string_view name, std::string_view description,
                                    const std::optional<std::vector<SubjectRef>>& managers);
  // Refused while servers or VPN exits are in it; people's devices leave it
  // and its pre-auth keys go with it.
  Status DeleteNetwork(const base::Context& ctx, const authn::Principal& p, std::string_view id);

  // The organisation's relay nodes by region id.
  Result<std::vector<sqlcgen::ListOrgNodesRow>> ListOrgNodes(const base::Context& ctx, const authn::Principal& p);
  Result<sqlcgen::GetOrgNodeRow> CreateOrgNode(const base::Context& ctx, const authn::Principal& p,
                                               OrgNodeInput input);
  // The region id and the device stay; `input.DeviceID` is not read.
  Result<sqlcgen::GetOrgNodeRow> UpdateOrgNode(const base::Context& ctx, const authn::Principal& p,
                                               std::string_view id, OrgNodeInput input);
  Status DeleteOrgNode(const base::Context& ctx, const authn::Principal& p, std::string_view id);

  // ---- Device addresses, quarantine and names.

  // A free IPv4 and IPv6 address of the organisation's ranges for a new
  // device, chosen inside `tx` (so that the caller's insert sees the same
  // state); writes nothing. A full range is 409 address_range_exhausted.
  Result<DeviceAddrs> allocateAddrs(const base::Context& ctx, store::Tx& tx, std::string_view org_id) const;

  // ---- Devices: views, changes, deletion and renumbering.
  // Records and rules: devices.h. Each operation with a principal acts on
  // its organisation; a device the principal cannot see answers exactly
  // like a missing one.

  // The view of a stored device with its owner's texts, at the store's
  // current time, Online from the hook. Flags, network, gateway names,
  // WireGuard and CanManage are left for the caller.
  DeviceView deviceView(const sqlcgen::Device& device, std::string owner_email, std::string owner_name,
                        std::string owner_status, std::string owner_role) const;
  // Every device of the organisation the principal may see, by name; a
  // fixed number of reads whatever the number of devices.
  Result<std::vector<DeviceView>> ListDevices(const base::Context& ctx, const authn::Principal& p);
  // One device, as the list shows it.
  Result<DeviceView> GetDevice(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // The instance gateways (and their VPN exits) whose stacks the
  // organisation's lists show: offered to it, active and exit-enabled.
  Result<core::InstanceExits> instanceExits(const base::Context& ctx, std::string_view org_id) const;
  // The view of an organisation's stack on an instance gateway.
  DeviceView stackView(std::string_view gateway_name, std::string_view vpn_name,
                       const sqlcgen::Device& device) const;

  // Applies the present members of `update` in one write, then answers the
  // fresh view (read after the commit: its failure is returned although
  // the change is committed). The device's owner may only rename it.
  Result<DeviceView> UpdateDevice(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                  const DeviceUpdate& update);
  // Expires the device's key now; also allowed to the device's owner.
  Status ExpireDeviceKey(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Deletes the device (deleteDeviceTx); also allowed to its owner.
  Status DeleteDevice(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Deletes an ephemeral device whose agent went away, as the system; a
  // device that is gone or not ephemeral is left alone without failure.
  Status DeleteEphemeralDevice(const base::Context& ctx, std::string_view org_id, std::string_view id);
  // Deletes a device inside the caller's write: refused while it is the
  // gateway of a VPN exit or hosts WireGuard devices; its addresses go to
  // quarantine, its OIDC sessions end, "org.device" and "relays" are
  // queued and "device.delete" audited (with `reason` when not empty).
  Status deleteDeviceTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id, std::string_view id,
                        const audit::Actor& actor, std::string_view reason);
  // Gives every device whose address no longer fits `pools` a new one
  // inside the caller's write, quarantining the old address for 365 days;
  // returns the number of devices changed. A range too small for all
  // devices is 409 address_range_exhausted (the caller's write then fails
  // whole). Writes no audit record.
  Result<std::int64_t> renumberDevices(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                       const pools& new_pools);

  // ---- Subnet routes and virtual ranges.
  // Records and rules: routes.h. The REST operations act on the
  // principal's organisation and take every rights decision themselves.

  // Every route the principal may see, by device name then CIDR; a fixed
  // number of reads whatever the number of routes.
  Result<std::vector<RouteView>> ListRoutes(const base::Context& ctx, const authn::Principal& p);
  // The route as the listing shows it to `p`, else 404 "route not found".
  Result<RouteView> getRoute(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // A pending manual route of `cidr` (masked) on the device; then the
  // fresh view, read after the commit.
  Result<RouteView> CreateRoute(const base::Context& ctx, const authn::Principal& p, std::string_view device_id,
                                std::string_view cidr);
  // Applies the present members of `update` in one write; then the fresh
  // view, read after the commit.
  Result<RouteView> UpdateRoute(const base::Context& ctx, const authn::Principal& p, std::string_view device_id,
                                std::string_view route_id, const RouteUpdate& update);
  Status DeleteRoute(const base::Context& ctx, const authn::Principal& p, std::string_view device_id,
                     std::string_view route_id);
  // Brings the device's agent routes in line with `advertised` inside the
  // caller's write, as the system: new prefixes become pending agent
  // routes ("route.advertise"), pending agent routes no longer advertised
  // go ("route.withdraw"); one "org.access" when anything changed. Returns
  // whether anything did.
  Result<bool> syncAdvertisedRoutes(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                    std::string_view device_id, const std::vector<netip::Prefix>& advertised);
  // Inside the organisation's settings write, after the settings row is
  // replaced: drops share and app addresses that left the pools (partners
  // concerned are told) and gives every CIDR whose virtual range left the
  // virtual pool `virtual_pool` one new range. No audit record. Unchanged
  // pools change and queue nothing.
  Status renumberAccess(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                        std::string_view virtual_pool, const pools& device_pools);

  // ---- Live device state reported by agents (device_live.h).
  // None checks rights; the writes of a device that no longer exists
  // change nothing and succeed, and queue no event of their own.

  // Whether writing `live` would change nothing, routes included; read on
  // the read pool. A missing device is the no-row failure. `read`, when
  // given, is the device's row as the caller has just read it by its
  // machine key, and is compared instead of reading the row again.
  Result<bool> DeviceLiveStored(const base::Context& ctx, std::string_view org_id, std::string_view device_id,
                                const DeviceLive& live, const sqlcgen::GetDeviceByMachineKeyRow* read = nullptr);
  // One write of the report, all or nothing: with host information the
  // host texts, disco key, posture, route sync and collisions; always the
  // endpoints, home relay and last-seen time, which `last_seen_at` (when
  // given) receives in Unix ms.
  Status UpdateDeviceLive(const base::Context& ctx, std::string_view org_id, std::string_view device_id,
                          const DeviceLive& live, std::int64_t* last_seen_at = nullptr);
  // Sets the device's last-seen time to now.
  Status TouchDevice(const base::Context& ctx, std::string_view org_id, std::string_view device_id);

  // ---- Device registration: pre-auth keys, registered devices and the
  // device flow. Records: auth_keys.h, registration.h.

  // Pre-auth keys of the principal's organisation. A key the principal may
  // not read (seesAuthKey) answers like a missing one, 404 "auth key".
  // Newest first.
  Result<std::vector<AuthKeyView>> ListAuthKeys(const base::Context& ctx, const authn::Principal& p);
  Result<AuthKeyView> GetAuthKey(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // A new key of a network the principal manages; the only answer that
  // holds the token text.
  Result<IssuedAuthKey> CreateAuthKey(const base::Context& ctx, const authn::Principal& p, const AuthKeyInput& in);
  // Idempotent: a revoked key keeps its first revocation time; each call
  // is audited.
  Status RevokeAuthKey(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Whether `p` may read `key`: "authkeys.read" through the role, or as a
  // manager of the key's network.
  Result<bool> seesAuthKey(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                           const authn::Principal& p, const AuthKeyView& key);

  // Inside the caller's write: renews the device that the machine already
  // is for the same organisation, owner and (servers) network, or else
  // replaces any device of the machine with a new one; returns its id.
  Result<std::string> upsertRegisteredDevice(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                             const registeredDeviceInput& in);
  // What a registering agent learns of its device, read after the commit.
  Result<controlproto::DeviceInfo> deviceInfo(const base::Context& ctx, std::string_view org_id,
                                              std::string_view device_id);
  // The control plane's private key, created once per instance and kept
  // sealed.
  Result<controlproto::MachinePrivate> ControlKey(const base::Context& ctx);
  // Ends the device's key now; an ephemeral device is deleted instead.
  Status LogoutDevice(const base::Context& ctx, std::string_view org_id, std::string_view device_id);

  // A register call of the control server: the enrolment hand-offs, a
  // pre-auth key, a known machine with its current key, or else a new
  // interactive device flow. Protocol refusals are controlproto errors.
  Result<controlproto::RegisterResponse> Register(const base::Context& ctx, const RegisterInput& in);
  // The state of the machine's device flow, with the pending row's id.
  RegistrationStatusReply RegistrationStatus(const base::Context& ctx, const controlproto::MachineKey& machine);
  // The approval page's view of a code; rate-limited per client address.
  Result<PendingRegistration> GetPendingRegistration(const base::Context& ctx, std::string_view code,
                                                     std::string_view client_ip);
  // A signed-in user approves a code into its organisation; the device as
  // read after the commit.
  Result<sqlcgen::GetDeviceRow> ApproveRegistration(const base::Context& ctx, const authn::Principal& p,
                                                    std::string_view code);
  Status DenyRegistration(const base::Context& ctx, const authn::Principal& p, std::string_view code);
  // Installs stand-ins that take the enrolments of gateway and WireGuard
  // agent nodes over (tests of the register roads); without them the
  // service's own enrolments run.
  void SetEnrolmentHandOffs(EnrolmentHandOffs handoffs);

  // ---- Organisation administration: the settings update, e-mail domains,
  // invitations and support access. Records: org_admin.h, mapping_blocks.h.

  // Inside the settings write: every internet resource whose blocks left
  // the pools gets the first free /22 and /118, loses its name mappings,
  // and "org.dns" is queued once. 409 mapping_pool_exhausted without room.
  Status reallocBlocks(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                       const netip::Prefix& pool_v4, const netip::Prefix& pool_v6);
  // Validates and replaces the caller's organisation settings in one write,
  // renumbering devices, access and mapped blocks; the settings read back
  // after the commit.
  Result<OrgSettings> UpdateOrgSettings(const base::Context& ctx, const authn::Principal& caller,
                                        OrgSettings settings);

  // E-mail domains of the caller's organisation, proved by a TXT record.
  Result<sqlcgen::OrgEmailDomain> CreateEmailDomain(const base::Context& ctx, const authn::Principal& caller,
                                                    std::string_view domain);
  // Looks the TXT record up outside any transaction; an unsuccessful check
  // is no failure: the row shows the state.
  Result<sqlcgen::OrgEmailDomain> VerifyEmailDomain(const base::Context& ctx, const authn::Principal& caller,
                                                    std::string_view domain_id);
  Status DeleteEmailDomain(const base::Context& ctx, const authn::Principal& caller, std::string_view domain_id);
  // The link of an invitation token.
  std::string InvitationURL(std::string_view token);
  // An invitation into `org_id` (given explicitly: superadmins invite into
  // any organisation); 0 hours means 168.
  Result<CreatedInvitation> CreateInvitation(const base::Context& ctx, const authn::Principal& caller,
                                             std::string_view org_id, std::string_view email, int valid_hours,
                                             std::string_view role, bool local);
  Status RevokeInvitation(const base::Context& ctx, const authn::Principal& caller, std::string_view invitation_id);
  // A superadmin's time-limited session in `org_id`; 0 minutes means 60.
  Result<StartedSupportAccess> StartSupportAccess(const base::Context& ctx, const authn::Principal& caller,
                                                  std::string_view org_id, std::string_view reason, int minutes,
                                                  std::string_view client_ip, std::string_view user_agent);
  // Ends the access and revokes its sessions; idempotent, audited each time.
  Status EndSupportAccess(const base::Context& ctx, const authn::Principal& caller, std::string_view access_id);

  // ---- WireGuard devices: hosting gateways, hosted records and live legs.
  // Records and rules: wireguard.h, wireguard_conf.h.

  // The gateways the principal's organisation can host WireGuard devices
  // on: built-in first, then by name. 403 wireguard_disabled when the
  // organisation turned them off.
  Result<std::vector<WireGuardGateway>> ListWireGuardGateways(const base::Context& ctx, const authn::Principal& p);
  // The hosted records of an instance gateway's map; none while its
  // WireGuard role is off. A record that cannot be opened is left out with
  // a warning.
  Result<std::optional<controlproto::WireGuardService>> GatewayWireGuard(const base::Context& ctx,
                                                                         const sqlcgen::SharedGateway& gateway);
  // Every WireGuard device of the organisation by device id; the hosted
  // record is complete only for devices on organisation gateways.
  Result<std::map<std::string, policy::WireGuardDevice>> OrgWireGuard(const base::Context& ctx,
                                                                      std::string_view org_id);
  // Stores the leg a device's node reported, replacing the earlier one.
  void SetWireGuardLeg(std::string_view org_id, std::string_view device_id, const controlproto::WireGuardLeg& leg);
  // Whether the device has a WireGuard record; any failure counts as no.
  bool IsWireGuardDevice(const base::Context& ctx, std::string_view org_id, std::string_view device_id);

  // ---- Instance gateways: records, enrolment, stacks and the built-in
  // gateway. Records: instance_gateways.h. The superadmin operations take
  // the acting audit actor; the control server's calls take none.

  Result<std::vector<SharedGatewayView>> ListSharedGateways(const base::Context& ctx);
  // 404 "gateway" when there is none.
  Result<SharedGatewayView> GetSharedGateway(const base::Context& ctx, std::string_view id);
  // A new "pending" gateway and its node token, shown once. On a failed
  // read after the commit the token comes back with the failure's text
  // logged, since the gateway exists.
  Result<CreatedSharedGateway> CreateSharedGateway(const base::Context& ctx, const audit::Actor& actor,
                                                   SharedGatewayInput in);
  Result<SharedGatewayView> UpdateSharedGateway(const base::Context& ctx, std::string_view id, bool disabled,
                                                const audit::Actor& actor, SharedGatewayInput in);
  Status DeleteSharedGateway(const base::Context& ctx, std::string_view id, const audit::Actor& actor);
  // The active gateways serving the principal's organisation, by name.
  Result<std::vector<InstanceGatewayView>> ListInstanceGateways(const base::Context& ctx, const authn::Principal& p);
  // A new node token for the gateway; the machine is unbound and every
  // stack of the gateway loses its keys.
  Result<std::string> ResetSharedGatewayEnrollment(const base::Context& ctx, std::string_view id,
                                                   const audit::Actor& actor);
  // The live report of an enrolled gateway; whether its node key or relay
  // certificate changed ("relays" queued then).
  Result<bool> UpdateSharedGatewayLive(const base::Context& ctx, std::string_view id,
                                       const controlproto::NodeKey& node, const controlproto::Hostinfo& hostinfo);
  // The stacks the gateway runs, sorted by stack key.
  Result<std::vector<controlproto::HostedStack>> GatewayStacks(const base::Context& ctx,
                                                               const sqlcgen::SharedGateway& gateway);
  // Registers (or re-keys) the stack of `org_id` on the gateway, of the VPN
  // exit `vpn_exit_id` when not empty.
  Result<controlproto::StackResponse> RegisterGatewayStack(const base::Context& ctx,
                                                           const sqlcgen::SharedGateway& gateway,
                                                           std::string_view org_id, std::string_view vpn_exit_id,
                                                           const controlproto::NodeKey& node,
                                                           const controlproto::DiscoKey& disco);
  // The built-in gateway's row, created from the public URL when missing
  // and moved to the URL's host and port when they changed.
  Result<sqlcgen::SharedGateway> EnsureBuiltinGateway(const base::Context& ctx);
  // A fresh node token for the in-process agent of the built-in gateway.
  Result<std::string> EnrollBuiltinGateway(const base::Context& ctx, std::string_view id);
  Result<BuiltinAddress> builtinAddress();
  // Pings the device from the built-in gateway's stack of its organisation.
  Result<ConnectionTest> TestConnection(const base::Context& ctx, const authn::Principal& p,
                                        std::string_view device_id);

  // ---- Resources: kinds, writes, views, gateway routes and app icons.
  // Records and steps: resources.h, app_icons.h. Each operation acts on the
  // principal's organisation; the writes answer with GetResource, read
  // after the commit.

  Result<ResourceView> CreateResource(const base::Context& ctx, const authn::Principal& p, ResourceInput in);
  // The whole input replaces the resource, except that an absent icon keeps
  // the icon and ports are matched by id; the kind never changes.
  Result<ResourceView> UpdateResource(const base::Context& ctx, const authn::Principal& p,
                                      std::string_view resource_id, ResourceInput in);
  // Deletes the OIDC clients of the resource first, then the resource, and
  // releases the routes it brought.
  Status DeleteResource(const base::Context& ctx, const authn::Principal& p, std::string_view resource_id);
  // Every resource of the organisation by name, limited where `p` does not
  // see it; a fixed number of reads whatever the size. Calls each live hook
  // at most once: call it off the network threads.
  Result<std::vector<ResourceView>> ListResources(const base::Context& ctx, const authn::Principal& p);
  // One view of that list; 404 "resource not found" when there is none.
  Result<ResourceView> GetResource(const base::Context& ctx, const authn::Principal& p, std::string_view resource_id);
  // Stores an uploaded icon (checked before the write) and points the app's
  // choice at it.
  Result<ResourceView> SetResourceIconImage(const base::Context& ctx, const authn::Principal& p,
                                            std::string_view resource_id, std::string_view bytes,
                                            std::string_view content_type);
  // The stored image of any app of the organisation, for any member; 404
  // "icon not found". The handler serves it with kSvgPolicy and nosniff.
  Result<ResourceIcon> ResourceIconImage(const base::Context& ctx, const authn::Principal& p,
                                         std::string_view resource_id);
  // Replaces the organisation's health map whole; absent removes it.
  void SetResourceHealth(std::string_view org_id, std::optional<OrgHealth> health);

  // ---- Identity providers reached over the mesh (idp_network.h).

  // Inside the write transaction of creating or updating an identity
  // provider: a provider bound to `network_resource_id` needs an app
  // resource with a host device or an IP host address, a TCP port range
  // (not SSH) covering the issuer's port, and a caller who may manage the
  // resource. Nothing to check without a resource.
  Status checkIdpNetwork(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                         std::string_view issuer, std::string_view network_resource_id);
  // The HTTP client of a provider bound to a network resource: the
  // issuer's host and port through the installed NetworkDialer (409
  // "no_builtin_gateway" without one), with TLS trusting orgRoots; every
  // other connection through the identity-provider client's guarded client.
  std::shared_ptr<const oidc::HTTPClient> networkHTTP(const sqlcgen::Idp& row);
  // The client configuration of a provider row (idp_config.h): the sealed
  // client secret opened (its failure returned as is; none gives an empty
  // secret), the scopes of the JSON array (unreadable: none), the version
  // = updated_at, and networkHTTP when the row names a network resource.
  Result<idp::Config> idpConfig(const sqlcgen::Idp& row);
  // The TLS client settings trusting the system roots, then TrustRoots,
  // then the organisation's CA; new at every call.
  Result<std::shared_ptr<http::TlsClientConfig>> orgRoots(const base::Context& ctx, std::string_view org_id);

  // ---- WireGuard devices: creation, the view, changes, new keys, read-back,
  // the profile link and renewal. Records: wireguard_devices.h.

  // A WireGuard device of the principal (a user), with its first
  // configuration.
  Result<std::pair<WireGuardDevice, core::WireGuardConfig>> CreateWireGuardDevice(const base::Context& ctx,
                                                                           const authn::Principal& p,
                                                                           const WireGuardDeviceInput& in);
  Result<WireGuardDevice> GetWireGuardDevice(const base::Context& ctx, const authn::Principal& p,
                                             std::string_view id);
  Result<WireGuardDevice> UpdateWireGuardDevice(const base::Context& ctx, const authn::Principal& p,
                                                std::string_view id, const WireGuardDeviceUpdate& u);
  // A new client key (empty: the server makes the pair) and its configuration.
  Result<core::WireGuardConfig> RotateWireGuardConfig(const base::Context& ctx, const authn::Principal& p,
                                                std::string_view id, std::string_view client_public_key);
  // The configuration again: an own key any number of times, a server-made
  // key once while its pickup is open; else 410 config_gone.
  Result<core::WireGuardConfig> WireGuardConfig(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // 429 rate_limited beyond 30 profile requests a minute from one address.
  Status LimitWireGuardProfile(std::string_view remote_addr);
  // The one-time profile of the link's token: its bytes and file name.
  Result<std::pair<std::string, std::string>> WireGuardProfile(const base::Context& ctx, std::string_view token);
  // A new enrolment token for the device's hosted node.
  Result<WireGuardDevice> RenewWireGuardDevice(const base::Context& ctx, const authn::Principal& p,
                                               std::string_view id);
  // Housekeeping: closes every pickup whose expiry has come.
  Status clearExpiredWireGuardPickups(const base::Context& ctx);

  // ---- Access rules.
  // The rules the caller may read, by resource name, then creation time.
  Result<std::vector<AccessRuleView>> ListAccessRules(const base::Context& ctx, const authn::Principal& p);
  // One rule among those ListAccessRules returns, else 404.
  Result<AccessRuleView> GetAccessRule(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  Result<AccessRuleView> CreateAccessRule(const base::Context& ctx, const authn::Principal& p, AccessRuleInput in);
  // Replaces every field but the resource, and clears the approval.
  Result<AccessRuleView> UpdateAccessRule(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                          AccessRuleInput in);
  Status DeleteAccessRule(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // The second person's approval: never by the creator or the last editor.
  Result<AccessRuleView> ApproveAccessRule(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // ---- Device checks.
  // The organisation's checks by name.
  Result<std::vector<DeviceCheckView>> ListDeviceChecks(const base::Context& ctx, const authn::Principal& p);
  // An empty id creates a check; another id updates that check.
  Result<DeviceCheckView> SaveDeviceCheck(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                          DeviceCheckInput in);
  // 409 device_check_in_use while a rule, share or OIDC client names it.
  Status DeleteDeviceCheck(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // ---- Access explanation.
  // Why user `user_id` may or may not use resource `resource_id` now: the
  // steps up to the first failure, the availability always last. 404 for a
  // resource whose network's rules the caller may not read.
  Result<std::vector<AccessCheck>> CheckAccess(const base::Context& ctx, const authn::Principal& p,
                                               std::string_view resource_id, std::string_view user_id);
  // Whether a principal of role "user" manages at least one network.
  Result<bool> isManager(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                         const authn::Principal& p);

  // ---- VPN exits on instance gateways.
  // Creates (empty id) or updates a VPN exit of the gateway; the input is
  // checked before the write, and the stored row's view is read after it.
  Result<SharedVPNExitView> SaveSharedVPNExit(const base::Context& ctx, std::string_view gateway_id,
                                              std::string_view vpn_exit_id, const audit::Actor& actor,
                                              SharedVPNExitInput in);
  // 409 "vpn_exit_in_use" while resources go through its stacks.
  Status DeleteSharedVPNExit(const base::Context& ctx, std::string_view gateway_id, std::string_view vpn_exit_id,
                             const audit::Actor& actor);

  // ---- Shares between organisations, their translation addresses,
  // containers reported by gateways, and app groups. Records: shares.h,
  // containers.h, app_groups.h. Each operation with a principal acts on its
  // organisation; the share changes answer with the share as the caller's
  // organisation sees it, read after the commit.

  // The caller's outgoing shares, newest first, then its incoming ones,
  // newest first.
  Result<std::vector<ShareView>> ListShares(const base::Context& ctx, const authn::Principal& p);
  // Offers an app of the caller's organisation to the organisation of
  // `in.TargetOrgSlug` (trimmed, lower-cased).
  Result<ShareView> CreateShare(const base::Context& ctx, const authn::Principal& p, ShareInput in);
  // Accepts an offered incoming share. `subjects` absent keeps the subjects
  // stored while it was offered; present, even empty, replaces them.
  Result<ShareView> AcceptShare(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                const std::optional<std::vector<SubjectRef>>& subjects);
  // Replaces who in the target may use an offered or accepted share.
  Result<ShareView> SetShareSubjects(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                     const std::vector<SubjectRef>& subjects);
  // Ends a share from either side; a revoked share is revoked again (the
  // release, the events and the audit records run again).
  Result<ShareView> RevokeShare(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // One pass of the control server's allocation, in one write: a pair of
  // addresses in the owner's device ranges for every device need (first),
  // an address of the owner's virtual pool for every app need; needs
  // already met and needs of vanished devices or apps insert nothing.
  // "org.access" for every organisation that got a row.
  Status AllocateShareAddrs(const base::Context& ctx, const std::vector<policy::AddrNeed>& addr_needs,
                            const std::vector<policy::AppNeed>& app_needs);
  // Keeps the filtered list a gateway device reported (containers.h),
  // replacing the earlier one whole; no storage, no failure.
  void SetContainers(std::string_view org_id, std::string_view device_id,
                     const std::vector<controlproto::Container>& reported);
  // The device's last reported list, shown while the device reports the
  // "docker" capability, to those who may manage the device.
  Result<Containers> ListDeviceContainers(const base::Context& ctx, const authn::Principal& p,
                                          std::string_view device_id);
  // The organisation's app groups by position, then name.
  Result<std::vector<AppGroupView>> ListAppGroups(const base::Context& ctx, const authn::Principal& p);
  // Creates a group at the end of the order (empty id) or renames one.
  Result<AppGroupView> SaveAppGroup(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                    std::string_view name);
  // Gives the groups the positions of `ids`, which names each group once.
  Result<std::vector<AppGroupView>> OrderAppGroups(const base::Context& ctx, const authn::Principal& p,
                                                   const std::vector<std::string>& ids);
  // Its apps stay, without a group.
  Status DeleteAppGroup(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Puts an app into a group, moves it, or (empty `group_id`) takes it out.
  Result<ResourceView> SetResourceGroup(const base::Context& ctx, const authn::Principal& p,
                                        std::string_view resource_id, std::string_view group_id);

  // ---- External exits.
  // The organisation's external exits, by device name.
  Result<std::vector<ExternalExitView>> ListExternalExits(const base::Context& ctx, const authn::Principal& p);
  // The entry of ListExternalExits with that id, else 404 "external exit".
  Result<ExternalExitView> getExternalExit(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Creates (empty id) or updates an exit and its device in one write; the
  // view is read after the commit. Moving to another gateway clears the
  // exit's stack keys.
  Result<ExternalExitView> SaveExternalExit(const base::Context& ctx, const authn::Principal& p,
                                            std::string_view id, ExternalExitInput in);
  // Deletes the exit's device (deleteDeviceTx); its row goes with it.
  Status DeleteExternalExit(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // The exit's gateway device registers the tunnel stack's keys: written
  // only when they changed; answers the exit's addresses and its opened
  // configuration. Control error not_gateway for anyone else.
  Result<controlproto::StackResponse> RegisterExternalExitStack(const base::Context& ctx, std::string_view org_id,
                                                                std::string_view device_id,
                                                                std::string_view exit_id,
                                                                const controlproto::NodeKey& node,
                                                                const controlproto::DiscoKey& disco);

  // ---- Name mappings of internet resources limited to domains.
  // The address pair of `name` under the resource: an existing mapping from
  // a read outside any transaction, else one write that reads again and
  // allocates (or reuses the least recently used mapping idle 2 hours).
  // 404 "resource" without blocks; 409 mapping_block_full.
  Result<MappedAddrs> MapName(const base::Context& ctx, std::string_view org_id, std::string_view resource_id,
                              std::string_view name);
  // Records a use: at most one write per hour per mapping; a failed write
  // is logged and otherwise ignored.
  void touchMapping(const base::Context& ctx, std::string_view org_id, const sqlcgen::DnsMapping& mapping);
  // The name a mapped address stands for, asked by the resource's exit or
  // failover exit; anyone else, and an unknown address, 404 "mapping".
  Result<std::string> LookupMapping(const base::Context& ctx, std::string_view org_id, std::string_view device_id,
                                    const netip::Addr& addr);

  // ---- Sign-in foundations: ceremonies and principals. Records and
  // rules: ceremony.h, browser.h, principals.h, limiter.h.

  // The live ceremony of `id` at the store's time, read over the read pool;
  // 400 "no_ceremony" when none is live or its state does not open under
  // that id. A state that opens but does not decode is an internal failure.
  Result<ceremony> loadCeremony(const base::Context& ctx, std::string_view id);
  // Inside the caller's write: purges expired ceremonies (ignoring a failed
  // purge), then stores `c` sealed under `id`, living kCeremonyTTL from the
  // transaction's time.
  Status saveCeremony(const base::Context& ctx, store::Tx& tx, std::string_view id, const ceremony& c);
  // saveCeremony in a write of its own.
  Status putCeremony(const base::Context& ctx, std::string_view id, const ceremony& c);
  // An organisation web session ("ses" token) to a user or support
  // principal. Failures: kMalformedToken, kInvalidCredential, or that of
  // the manager lookup.
  Result<authn::Principal> ResolveOrgSession(const base::Context& ctx, std::string_view token,
                                             std::string_view client_ip);
  // A bearer token ("pat" or "sa") to a user or service-account principal;
  // failures as for ResolveOrgSession. `row`, when given, receives the
  // expiry and last use of the token's row as read, for a caller that keeps
  // the answer.
  Result<authn::Principal> ResolveBearer(const base::Context& ctx, std::string_view token,
                                         std::string_view client_ip, BearerRow* row = nullptr);
  // The principal of the owner of a device calling through its control
  // channel; none (and no failure) for a device without an owner. 404
  // "device not found"; 403 device_inactive, org_suspended or
  // account_suspended.
  Result<std::optional<authn::Principal>> DevicePrincipal(const base::Context& ctx, std::string_view org_id,
                                                          std::string_view device_id, std::string_view client_ip);
  // Revokes the principal's web session (an earlier revocation stays);
  // nothing for principals without one.
  Status Logout(const base::Context& ctx, const authn::Principal& p);

  // ---- Local sign-in: password, organisation choice, finishing and web
  // sessions; the TOTP second factor; local invitations, password and
  // factor resets. Records and rules: login.h, login_oidc.h,
  // web_sessions.h, totp.h, local_invitations.h, resets.h, return_to.h.
  // Every step blocks on the database (and on Argon2id): run it on the
  // worker pool. Steps of a sign-in take the client address and the
  // User-Agent header as the REST layer passes them, and need the browser
  // binding in the context (WithBrowser).

  // The organisation's sign-in options: local accounts, passkeys, and the
  // enabled identity providers by name.
  Result<OrgLoginMethods> LoginMethods(const base::Context& ctx, std::string_view org_id);
  // Whether the WebAuthn relying party can be built from the public URL.
  bool PasskeysAvailable();
  // The slug of the only active organisation; empty unless exactly one.
  Result<std::string> SingleOrg(const base::Context& ctx);
  // The relying party of passkeys (login.h).
  Result<relyingParty> webauthn();
  // The password step: 429 before any read while a limit is full; one
  // password check per account the slug keeps (one against the dummy hash
  // when none is checked); 401 invalid_credentials, counted on the three
  // login limits, when none matches; else "choose_org" or afterPassword.
  Result<LoginStep> LoginPassword(const base::Context& ctx, std::string_view client_ip, std::string_view user_agent,
                                  const LoginPasswordInput& in);
  Result<LoginStep> LoginChooseOrg(const base::Context& ctx, std::string_view slug, std::string_view client_ip,
                                   std::string_view user_agent);
  // After a first factor: refusals of loginAllowed, then "second_factor",
  // "enroll" (the organisation requires a factor the account lacks) or the
  // finished sign-in.
  Result<LoginStep> afterPassword(const base::Context& ctx, std::string_view ceremony_id, ceremony c,
                                  std::string_view client_ip, std::string_view user_agent);
  // 404 "org", 403 org_suspended, account_suspended or account_deleted.
  Status loginAllowed(const base::Context& ctx, const store::InstanceQ& q, std::string_view org_id,
                      const sqlcgen::User& user);
  // "totp" when enabled, then "passkey" when the user has one.
  Result<std::vector<std::string>> accountFactors(const base::Context& ctx, const store::OrgQ& q,
                                                  std::string_view org_id, const sqlcgen::User& user);
  // The end of every local sign-in: checks the ceremony's authorization
  // request (400 login_expired, 403 login_browser), then in one write
  // re-checks the account, records the sign-in, creates the web session,
  // audits "user.login", deletes the ceremony and completes or refuses the
  // request. A failed write keeps nothing and leaves the ceremony.
  Result<LoginStep> finishLogin(const base::Context& ctx, std::string_view ceremony_id, const ceremony& c,
                                const signInMethod& method, std::string_view client_ip, std::string_view user_agent);
  // Inside the caller's write: a new web session of the user living the
  // organisation's session lifetime; its token text.
  Result<std::string> createUserSession(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                        std::string_view user_id, std::string_view client_ip,
                                        std::string_view user_agent, base::TimePoint auth_time,
                                        const std::vector<std::string>& amr);
  // The OIDC provider's silent sign-in with an existing web session of the
  // organisation (web_sessions.h); the session row is not changed.
  Result<WebSessionReuse> ReuseWebSession(const base::Context& ctx, std::string_view org_id,
                                          std::string_view request_id, std::string_view session_token,
                                          std::optional<std::int64_t> max_age_s);
  // Installs the provider's side of sign-ins that carry an authorization
  // request (login_oidc.h); null removes it.
  void SetOIDCSignIn(std::shared_ptr<OIDCSignIn> provider);

  // The TOTP step of a sign-in in stage "second_factor".
  Result<LoginStep> LoginTOTP(const base::Context& ctx, std::string_view code, std::string_view client_ip,
                              std::string_view user_agent);
  // 429 while the user's factor limit is full; 401 invalid_code (counted
  // when a secret was there to check) or code_reused.
  Status checkUserTOTP(const base::Context& ctx, std::string_view org_id, std::string_view user_id,
                       std::string_view code);
  // The browser's ceremony id and record in stage "enroll"; 403 wrong_stage.
  Result<std::pair<std::string, ceremony>> enrollCeremony(const base::Context& ctx);
  // A new pending key kept in the ceremony; again replaces it.
  Result<TOTPEnrollment> LoginEnrollTOTPBegin(const base::Context& ctx);
  // Turns the pending key on and finishes the sign-in.
  Result<LoginStep> LoginEnrollTOTPConfirm(const base::Context& ctx, std::string_view code,
                                           std::string_view client_ip, std::string_view user_agent);
  // A new key for `account` (an e-mail) under the instance's issuer.
  TOTPEnrollment newTOTP(std::string_view account);
  // Confirms a pending key with its code and stores it sealed, the
  // confirming step used up; 400 no_enrollment, 429, 400 invalid_code.
  Status enableTOTP(const base::Context& ctx, std::string_view org_id, std::string_view user_id,
                    std::string_view pending_secret, std::string_view code, const audit::Actor& actor);

  // A usable invitation of the token; every other token is the same 404.
  Result<InvitationView> lookupInvitation(const base::Context& ctx, std::string_view token);
  // Creates the local account of a local invitation and signs it in.
  Result<LoginStep> AcceptLocalInvitation(const base::Context& ctx, std::string_view token, std::string_view name,
                                          std::string_view password, std::string_view client_ip,
                                          std::string_view user_agent);
  // An open reset link; every unusable token is the same 404 "reset link".
  Result<PasswordResetView> lookupPasswordReset(const base::Context& ctx, std::string_view token);
  Result<PasswordResetView> PasswordResetInfo(const base::Context& ctx, std::string_view token);
  // Uses the link up for the new password and ends the user's sessions.
  Status ResetPassword(const base::Context& ctx, std::string_view token, std::string_view new_password,
                       std::string_view client_ip);
  // A new link for a local user of the caller's organisation, replacing an
  // open one.
  Result<CreatedPasswordReset> CreatePasswordReset(const base::Context& ctx, const authn::Principal& caller,
                                                   std::string_view user_id);
  // Removes the user's TOTP and passkeys and ends the user's sessions.
  Status ResetUserFactors(const base::Context& ctx, const authn::Principal& caller, std::string_view user_id);
  // Inside the caller's write: revokes the user's web sessions, then entry
  // sessions, then OIDC sessions (with `reason`); the number of web
  // sessions revoked.
  Result<std::int64_t> endUserSessionsTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                         std::string_view user_id, std::string_view reason,
                                         const audit::Actor& actor);

  // ---- Identity providers: configuration, upstream sign-in and
  // just-in-time users (idps.h, login_upstream.h, jit_users.h).

  // Every provider of the organisation by name, each with its mappings.
  Result<std::vector<IdpView>> ListIdps(const base::Context& ctx, std::string_view org_id);
  // 404 "identity provider".
  Result<IdpView> GetIdp(const base::Context& ctx, std::string_view org_id, std::string_view idp_id);
  // validate, ownerOnlyMapping, then one write: the network check, the row,
  // its mappings and network resource; "org.idp", "idp.create".
  Result<IdpView> CreateIdp(const base::Context& ctx, const authn::Principal& p, IdpInput in);
  // As CreateIdp; owner mappings are kept unless the caller may map owners;
  // 409 issuer_in_use while users who are not deleted exist.
  Result<IdpView> UpdateIdp(const base::Context& ctx, const authn::Principal& p, std::string_view idp_id,
                            IdpInput in);
  // 409 idp_in_use while any user, deleted ones too, names the provider;
  // its mappings, team roles, SCIM endpoint and login states go with it.
  Status DeleteIdp(const base::Context& ctx, const authn::Principal& p, std::string_view idp_id);
  // The provider's authorization URL for a plain sign-in of the browser in
  // `ctx` (WithBrowser); idp id, e-mail and return path may be empty.
  Result<std::string> StartLogin(const base::Context& ctx, std::string_view slug, std::string_view idp_id,
                                 std::string_view email, std::string_view return_to);
  // The common start of every upstream sign-in: a login state for the
  // purpose ("login", "invitation" or "oidc"), then the authorization URL.
  Result<std::string> beginUpstreamRef(const base::Context& ctx, std::string_view purpose,
                                       std::string_view return_to, std::string_view invitation_id,
                                       const sqlcgen::Org& org, const sqlcgen::Idp& idp_row, std::string_view ref_id,
                                       std::string_view login_hint, bool force_login);
  // The callback: takes the state at once, checks it, exchanges the code
  // and completes the sign-in in one write. Expected refusals are
  // LoginError failures (login_upstream.h); others are internal.
  Result<LoginResult> CompleteLogin(const base::Context& ctx, std::string_view state, std::string_view code,
                                    std::string_view provider_error, std::string_view binding,
                                    std::string_view client_ip, std::string_view user_agent);
  // The completion write of CompleteLogin inside `tx`, after every check
  // outside it: the invitation, upsertLoginUser, then the OIDC hand-off or
  // the web session, with their audit records. An inactive account fails
  // with LoginError "account_" + status and is handed back in `inactive`.
  Status completeUpstream(const base::Context& ctx, store::Tx& tx, const sqlcgen::LoginState& ls,
                          const sqlcgen::Org& org, const sqlcgen::Idp& idp_row, const idp::Identity& identity,
                          std::string_view client_ip, std::string_view user_agent, LoginResult& result,
                          std::optional<sqlcgen::User>& inactive);
  // reconcileUser (reconcile.h) for callers outside the sign-in.
  Status ReconcileUser(const base::Context& ctx, store::Tx& tx, std::string_view org_id, std::string_view user_id);

  // ---- Superadmins: setup, sign-in, staged sessions, accounts and the TOTP
  // second factor (admin_sessions.h, admin_factors.h). Operations that
  // take a principal take the superadmin principal of ResolveAdminSession.
  // Password checks and hashing block for Argon2id: run these on the
  // worker pool.

  // Creates the first superadmin with the one-time setup token (trimmed);
  // 409 setup_done, checked before the token, 403 invalid_setup_token.
  // The new session is in stage "enroll".
  Result<AdminSessionResult> Setup(const base::Context& ctx, std::string_view setup_token, std::string_view username,
                                   std::string_view password, std::string_view client_ip,
                                   std::string_view user_agent);
  // A password sign-in into stage "mfa" (the account has a second factor)
  // or "enroll"; 429 before anything else while the limit is used up.
  Result<AdminSessionResult> AdminLogin(const base::Context& ctx, std::string_view username,
                                        std::string_view password, std::string_view client_ip,
                                        std::string_view user_agent);
  // The principal's account, passkeys and factors in its stage.
  Result<AdminSessionInfo> AdminSession(const base::Context& ctx, const authn::Principal& p);
  // A session token to its superadmin principal; "malformed token",
  // "session expired" or the read's failure. Reads only, but for the touch
  // of a "full" session used a minute or more after the last one.
  Result<authn::Principal> ResolveAdminSession(const base::Context& ctx, std::string_view token,
                                               std::string_view client_ip);
  Status AdminLogout(const base::Context& ctx, const authn::Principal& p);
  Result<sqlcgen::Superadmin> CreateSuperadmin(const base::Context& ctx, const authn::Principal& p,
                                               std::string_view username, std::string_view password);
  // 409 last_superadmin, deleting nothing, when no superadmin with a
  // second factor would remain; one's own account may go.
  Status DeleteSuperadmin(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Ends every other session of the account.
  Status AdminChangePassword(const base::Context& ctx, const authn::Principal& p, std::string_view current_password,
                             std::string_view new_password);
  // Stage "mfa" only: a TOTP code of a step later than every step accepted
  // before promotes the session.
  Result<AdminSessionInfo> AdminVerifyTOTP(const base::Context& ctx, const authn::Principal& p,
                                           std::string_view code);
  // Not in "mfa": a new key kept in the pending state; again replaces it.
  Result<TOTPEnrollment> AdminTOTPEnrollBegin(const base::Context& ctx, const authn::Principal& p);
  // Not in "mfa": turns the pending key on (replacing one that is on); in
  // "enroll" it also promotes the session.
  Result<AdminSessionInfo> AdminTOTPEnrollConfirm(const base::Context& ctx, const authn::Principal& p,
                                                  std::string_view code);
  // 409 last_factor without a passkey.
  Status AdminTOTPDisable(const base::Context& ctx, const authn::Principal& p);
  // Stage "mfa" only: assertion options (JSON) for the account's passkeys;
  // the pending state keeps their session data alone.
  Result<std::string> AdminPasskeyLoginBegin(const base::Context& ctx, const authn::Principal& p);
  // Stage "mfa" only: a verified assertion promotes the session.
  Result<AdminSessionInfo> AdminPasskeyLoginFinish(const base::Context& ctx, const authn::Principal& p,
                                                   std::string_view body);
  // Not in "mfa": creation options (JSON) excluding every passkey of the
  // account; a TOTP enrolment under way stays in the pending state.
  Result<std::string> AdminPasskeyRegisterBegin(const base::Context& ctx, const authn::Principal& p);
  // Not in "mfa": stores the new passkey; in "enroll" it also promotes the
  // session, otherwise it empties the pending state.
  Result<AdminSessionInfo> AdminPasskeyRegisterFinish(const base::Context& ctx, const authn::Principal& p,
                                                      std::string_view name, std::string_view body);
  // 409 last_factor for the only passkey while TOTP is off.
  Status AdminPasskeyDelete(const base::Context& ctx, const authn::Principal& p, std::string_view passkey_id);

  // Inside the caller's write: a new account (the password checked here,
  // its hash made before the write); its id.
  Result<std::string> createSuperadmin(const base::Context& ctx, store::Tx& tx, std::string_view username,
                                       std::string_view password, std::string_view password_hash);
  // Inside the caller's write: a new session in `stage`.
  Result<AdminSessionResult> newAdminSession(const base::Context& ctx, store::Tx& tx, std::string_view superadmin_id,
                                             std::string_view stage, std::string_view client_ip,
                                             std::string_view user_agent);
  // The account's info in `stage`, read through `q`; 404 "superadmin".
  Result<AdminSessionInfo> adminInfo(const base::Context& ctx, const store::InstanceQ& q,
                                     std::string_view superadmin_id, std::string_view stage);
  // Inside the caller's write: the principal's session in "full", its
  // pending state cleared, the sign-in recorded with `method`.
  Status promoteAdminSession(const base::Context& ctx, store::Tx& tx, authn::Principal& p, std::string_view method);
  // The session's pending state, read outside any write; 404 "session".
  Result<pendingState> loadPending(const base::Context& ctx, std::string_view session_id);
  // Inside the caller's write: replaces the session's pending state.
  Status savePending(const base::Context& ctx, store::Tx& tx, std::string_view session_id, const pendingState& s);
  // The account's TOTP secret opened; empty when none is stored.
  Result<std::string> totpSecret(const sqlcgen::Superadmin& a) const;
  // The account (404 "superadmin") with its passkey rows, oldest first, and
  // the credentials of the rows that decode.
  Result<webauthnUser> loadWebauthnUser(const base::Context& ctx, const store::InstanceQ& q,
                                        std::string_view superadmin_id);

  // ---- Identity-provider checks and housekeeping (idp_checks.h).

  // Starts the check task on the service's tasks: CheckIdpsOnce at once,
  // then once per period; it ends with `ctx` or Close.
  Status RunIdpChecks(const base::Context& ctx, std::chrono::nanoseconds period);
  // One check pass over the active organisations, stopping between them
  // (and between users) once `ctx` has ended. Failures are logged.
  void CheckIdpsOnce(const base::Context& ctx);
  // Starts the housekeeping task: Housekeep at once, then every 600 s; it
  // ends with `ctx` or Close.
  Status RunHousekeeping(const base::Context& ctx);
  // One housekeeping pass: expired login states, ceremonies and superadmin
  // sessions in one write; expired WireGuard pickups; per active
  // organisation the web sessions expired more than a day ago, then
  // CleanupOIDC; then RotateSigningKeys. Failures are logged or ignored.
  void Housekeep(const base::Context& ctx);
  // In one write: the organisation's OIDC authorization requests, access
  // tokens, refresh tokens and sessions expired more than a day ago.
  Status CleanupOIDC(const base::Context& ctx, std::string_view org_id);
  // For tests: runs after each pass of the check or housekeeping task with
  // its name ("idp checks", "housekeeping"), on the task's thread. Set
  // before the tasks start.
  void SetPeriodicPassHookForTest(std::function<void(std::string_view)> hook) {
    periodic_pass_hook_ = std::move(hook);
  }

  // ---- Passkeys: sign-in and registration (passkeys.h). Steps of a sign-in
  // need the browser binding in the context; the bodies are the browser's
  // responses as JSON, read whole. Failures of a sign-in response are 401
  // invalid_passkey, of a registration response 400 invalid_passkey.

  // Assertion options: as second factor (stage "second_factor", kept) for
  // the account's credentials; passwordless with none and user
  // verification required, in a new ceremony of stage "passkey".
  Result<std::string> LoginPasskeyBegin(const base::Context& ctx, const LoginPasskeyInput& in);
  // Verifies the assertion, stores the credential's new counter and flags
  // with its last use, and finishes the sign-in.
  Result<LoginStep> LoginPasskeyFinish(const base::Context& ctx, std::string_view body, std::string_view client_ip,
                                       std::string_view user_agent);
  // Creation options of a sign-in in stage "enroll", kept in its ceremony.
  Result<std::string> LoginEnrollPasskeyBegin(const base::Context& ctx);
  // Stores the passkey and finishes the sign-in in the same request.
  Result<LoginStep> LoginEnrollPasskeyFinish(const base::Context& ctx, std::string_view name, std::string_view body,
                                             std::string_view client_ip, std::string_view user_agent);
  // The user (404 "user") with its passkey rows, oldest first, and the
  // credentials that decode.
  Result<passkeyUser> loadPasskeyUser(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                      std::string_view user_id);
  // Local users may; users of a provider only when it is found, enabled and
  // allows passkeys. The provider's row comes back when found.
  Result<passkeyPermission> passkeysAllowed(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                            const sqlcgen::User& user);
  // A passwordless sign-in: 403 passkey_not_allowed, or for a provider's
  // user 403 upstream_login_required unless the last upstream sign-in is
  // within the provider's passkey_max_age_s and the account holds a refresh
  // token or the organisation's active SCIM endpoint is its provider's.
  Status passkeyLoginAllowed(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                             base::TimePoint now, const sqlcgen::User& user);
  // The user read again after giving it a user handle, unless it had one;
  // of two racing first registrations both get the handle stored first.
  Result<sqlcgen::User> ensureWebAuthnID(const base::Context& ctx, std::string_view org_id,
                                         const sqlcgen::User& user);
  // Creation options and session data for a new passkey of the user; 403
  // passkey_not_allowed.
  Result<webauthn::Begun> beginPasskeyRegistration(const base::Context& ctx, std::string_view org_id,
                                                   std::string_view user_id);
  // Verifies the creation response against the session data and stores
  // the passkey under its trimmed name (cut to 64 bytes at a character
  // boundary; "Passkey" when empty), audited "user.passkey.add"; 400
  // no_ceremony without session data, 409 passkey_exists.
  Result<sqlcgen::UserPasskey> finishPasskeyRegistration(const base::Context& ctx, std::string_view org_id,
                                                         std::string_view user_id, std::string_view name,
                                                         const std::optional<std::string>& session,
                                                         std::string_view body, const audit::Actor& actor);

  // ---- Invitations through identity providers (idp_invitations.h). The
  // starts need the browser binding in the context, as StartLogin.

  // lookupInvitation: what the invitation page shows.
  Result<InvitationView> InvitationInfo(const base::Context& ctx, std::string_view token);
  // The authorization URL of the chosen enabled provider; 400
  // invitation_local, 400 choose_idp.
  Result<std::string> AcceptInvitation(const base::Context& ctx, std::string_view token, std::string_view idp_id);
  // Replaces the invitation's disabled bootstrap provider with one made
  // from `in` (disabled, bound, "idp.bootstrap"), then starts as
  // AcceptInvitation; 409 idp_exists, 403 role_not_allowed, the failures
  // of validate.
  Result<std::string> BootstrapInvitationIdp(const base::Context& ctx, std::string_view token, IdpInput in);

  // ---- Self-service account security (account_security.h). Each takes
  // the caller's principal: MySecurity needs selfUser, the others
  // selfSession, checked before anything else.

  Result<AccountSecurity> MySecurity(const base::Context& ctx, const authn::Principal& p);
  // 429 while the "pwd|" limit is full (only wrong current passwords
  // count); revokes the user's other web sessions. Blocks for Argon2id.
  Status ChangeMyPassword(const base::Context& ctx, const authn::Principal& p, std::string_view current_password,
                          std::string_view new_password);
  // A new key in the session's self ceremony, replacing whatever it held.
  Result<TOTPEnrollment> MyTOTPBegin(const base::Context& ctx, const authn::Principal& p);
  Status MyTOTPConfirm(const base::Context& ctx, const authn::Principal& p, std::string_view code);
  Status MyTOTPDisable(const base::Context& ctx, const authn::Principal& p);
  // Creation options (JSON); the session data replaces whatever the self
  // ceremony held.
  Result<std::string> MyPasskeyBegin(const base::Context& ctx, const authn::Principal& p);
  Result<sqlcgen::UserPasskey> MyPasskeyFinish(const base::Context& ctx, const authn::Principal& p,
                                               std::string_view name, std::string_view body);
  Status MyPasskeyDelete(const base::Context& ctx, const authn::Principal& p, std::string_view passkey_id);
  // 409 last_factor when a local user of an organisation that requires a
  // second factor would keep neither TOTP nor a passkey.
  Status lastFactorGuard(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id, bool totp_stays,
                         std::int64_t passkeys_left, const sqlcgen::User& user);

  // For tests: runs between the read of the settings row and the filling of
  // the cache, so that a change can be committed in that window. Set before
  // the service is used.
  void SetSettingsReadHookForTest(std::function<void()> hook) { settings_read_hook_ = std::move(hook); }

 private:
  friend std::unique_ptr<Service> New(store::Store&, base::Logger, std::string, const ServiceOptions&);
  friend class testing::DomainTest;
  // Drops the cached settings; a read begun earlier will not fill the cache.
  void InvalidateInstanceSettings();
  // The subscriptions on the store's bus and the tasks they start.
  void Subscribe();
  void StartLogoutDelivery(const std::string& org_id, const std::string& session_id);
  // LogoutHTTP when set, else the guarded client.
  const netguard::Client& logoutHTTP();

  // A read fills inst_ only when no invalidation came since it began, so a
  // row read before a commit never replaces the drop that the commit's
  // event caused.
  std::function<void()> settings_read_hook_;
  AtomicHook<LogoutDelivery> deliverLogout_;
  // The rate limits of the process.
  Limiters limiters_;
  // Outbound HTTP to public addresses only, for back-channel logout calls.
  static constexpr std::chrono::seconds kLogoutHTTPTimeout{10};
  std::unique_ptr<netguard::Client> guardedLogoutHTTP_;
  // The service's tasks and what runs them; and what lets the bus's
  // handlers outlive the service harmlessly.
  std::unique_ptr<ServiceTasks> background_;
  struct Subscriber;
  std::shared_ptr<Subscriber> subscriber_;

  // ---- Private state and helpers of the areas, in the order above.
  // Instance settings: the cached settings, or a read of them on a miss.
  std::shared_ptr<const core::cachedInstanceSettings> settingsNow();
  std::shared_ptr<const core::cachedInstanceSettings> readSettings(const base::Context& ctx);
  // Identity-provider checks and housekeeping.
  void checkOrg(const base::Context& ctx, const std::string& org_id);
  void checkUser(const base::Context& ctx, const std::string& org_id, const idp::Config& cfg,
                 const sqlcgen::User& user);
  // Spawns PeriodicLoop (dns_maintenance.h) of `pass` on the service's
  // tasks, on the service's clock, ending with `ctx` or Close.
  Status spawnPeriodic(std::string name, const base::Context& ctx, std::chrono::nanoseconds period,
                       std::function<void(const base::Context&)> pass);
  std::function<void(std::string_view)> periodic_pass_hook_;
  // Identity providers and the upstream sign-in: the refusal of an
  // inactive account audited in a write of its own.
  void auditLoginDenied(const base::Context& ctx, std::string_view org_id, const sqlcgen::User& user,
                        std::string_view client_ip);
  // Local sign-in: the OIDC provider's side of sign-ins, installed by it.
  std::atomic<std::shared_ptr<OIDCSignIn>> oidcSignIn_;
  // The installed one, else the service's own (oidcflow.h).
  Result<std::shared_ptr<OIDCSignIn>> oidcSignIn();
  // OIDC sessions: the back-channel logout of each revoked session, a task
  // of the service whose POSTs run on a small pool of its own, never the
  // database pool, since the guarded client blocks its thread
  // (oidc_logout.h).
  struct logoutRunner;
  std::unique_ptr<logoutRunner> logout_;
  // Sign-in foundations: every password check of a sign-in goes through
  // checkPassword, which counts it (tests read the count).
  Result<bool> checkPassword(std::string_view password, std::string_view hash);
  std::atomic<std::int64_t> passwordChecks_{0};
  // New password hashes are made at the service's cost (ServiceOptions).
  std::string hashPassword(std::string_view password) const { return secrets::HashPassword(password, passwordCost_); }
  // One check's worth of work for a sign-in that checks no account, so that
  // it costs one check all the same. The dummy hash it checks against is
  // made at the service's cost by the first such sign-in (making it costs
  // what a check costs, so that sign-in checks nothing more), not at
  // start-up, where it would hold the server's start for a whole hash.
  void checkNoAccount(std::string_view password);
  secrets::PasswordCost passwordCost_;
  std::once_flag dummyPasswordOnce_;
  std::string dummyPasswordHash_;
  // Shares and app groups: one view among those the caller lists, else 404.
  Result<ShareView> getShare(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  Result<AppGroupView> appGroup(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Access rules: up to five names of people who may approve a rule of the
  // resource, in e-mail order, leaving out the given (type, id) identities;
  // requireApprover refuses a rule needing approval when there is none.
  Result<std::vector<std::string>> ruleApprovers(const base::Context& ctx, const store::OrgQ& q,
                                                 std::string_view org_id, std::string_view resource_id,
                                                 const std::vector<std::pair<std::string, std::string>>& excluded);
  Status requireApprover(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                         const std::vector<std::pair<std::string, std::string>>& excluded, const AccessRuleInput& in);
  // WireGuard device creation and operations.
  Result<std::pair<sqlcgen::GetDeviceRow, sqlcgen::WireguardDevice>> wireGuardOf(const base::Context& ctx,
                                                                                const store::OrgQ& q,
                                                                                std::string_view org_id,
                                                                                const authn::Principal& p,
                                                                                std::string_view id);
  Result<core::WireGuardConfig> issueWireGuard(const base::Context& ctx, store::Tx& tx,
                                               sqlcgen::WireguardDevice record, const sqlcgen::Device& device,
                                               const wgHost& host, const wgClientKeys& keys);
  // Resources: target checks, the exit check, access states and hooks.
  Status checkTargets(const base::Context& ctx, store::Tx& tx, const store::OrgQ& q, const ResourceInput& in);
  Status checkExit(const base::Context& ctx, const store::OrgQ& q, std::string_view device_id,
                   std::string_view field);
  Result<std::map<std::string, myState, std::less<>>> myAccess(const base::Context& ctx, const store::OrgQ& q,
                                                               std::string_view user_id);
  std::shared_ptr<const OrgHealth> resourceHealth(std::string_view org_id) const;
  // Absent when the hook is not installed; may wait up to 2 s.
  std::optional<std::map<std::string, std::string>> resourceAvailability(const base::Context& ctx,
                                                                         std::string_view org_id) const;
  std::optional<std::set<std::string>> wireGuardOnly(const base::Context& ctx, std::string_view org_id,
                                                     std::string_view user_id) const;
  // Instance gateways.
  Result<CreatedSharedGateway> createSharedGateway(const base::Context& ctx, bool builtin, const audit::Actor& actor,
                                                   SharedGatewayInput in);
  Result<SharedGatewayView> gatewayView(const base::Context& ctx, const store::InstanceQ& q,
                                        sqlcgen::SharedGateway row) const;
  Status setGatewayOrgs(const base::Context& ctx, store::Tx& tx, std::string_view gateway_id,
                        const std::vector<std::string>& org_ids);
  void emitGatewayChanged(const base::Context& ctx, store::Tx& tx, std::string_view gateway_id);
  Status refuseBuiltin(const base::Context& ctx, std::string_view gateway_id);
  Result<std::string> resetGatewayEnrollment(const base::Context& ctx, std::string_view id,
                                             const audit::Actor& actor);
  Result<std::string> gatewayStackName(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                       std::string_view name_base, std::string_view device_id);
  // Whether the gateway's stack list holds the stack of `org_id` (and
  // `vpn_exit_id`), decided from that organisation and exit alone.
  Result<bool> servesStack(const base::Context& ctx, const sqlcgen::SharedGateway& gateway, std::string_view org_id,
                           std::string_view vpn_exit_id);
  // WireGuard devices: the hosts of an organisation that host now, the host
  // a record names, the host for a new or moved device, and the parameters
  // of a configuration (strict: a missing endpoint is refused).
  Result<std::vector<wgHost>> wireGuardHosts(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id);
  Result<wgHost> wireGuardHost(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                               const sqlcgen::WireguardDevice& record);
  Result<wgHost> chooseWireGuardHost(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                     std::string_view gateway_id);
  Result<wgConfParams> wgParams(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                const sqlcgen::WireguardDevice& record, const sqlcgen::Device& device,
                                const wgHost& host, bool strict);
  // Device registration.
  std::shared_ptr<const base::Clock> limitClock_;  // the rate limits' clock
  std::atomic<std::shared_ptr<const EnrolmentHandOffs>> enrolments_;
  // 409 node_key_in_use when a device of another machine holds the node
  // key; else the machine's own device holding it, when there is one.
  Result<std::optional<sqlcgen::GetDeviceRow>> checkNodeKeyFree(const base::Context& ctx,
                                                                const controlproto::MachineKey& machine,
                                                                const controlproto::NodeKey& node);
  Result<controlproto::RegisterResponse> startDeviceFlow(const base::Context& ctx, const RegisterInput& in);
  Result<controlproto::RegisterResponse> registerWithAuthKey(const base::Context& ctx, const RegisterInput& in);
  Result<controlproto::RegisterResponse> enrollSharedNode(const base::Context& ctx, const RegisterInput& in);
  Result<controlproto::RegisterResponse> enrollWireGuard(const base::Context& ctx, const RegisterInput& in);
  // The needs_auth reply of a pending row's code and expiry.
  controlproto::RegisterResponse needsAuth(std::string_view user_code, base::TimePoint expires_at);
  // A refusal of the registration limiter for `ip`, or Ok.
  Status allowRegistrationAttempt(std::string_view ip);
};

// Builds the service: its resolver and identity-provider client, and its
// handlers on the store's bus, which drop caches and start tasks. Cannot
// fail.
std::unique_ptr<Service> New(store::Store& store, base::Logger log, std::string bootstrap_public_url);
std::unique_ptr<Service> New(store::Store& store, base::Logger log, std::string bootstrap_public_url,
                             const ServiceOptions& options);

}  // namespace kestramar::core
