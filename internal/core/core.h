#pragma once
// The domain service: one value per process through which every write of the
// REST API, the control server and the sign-in hand-offs passes. This file
// holds what every area shares: construction, the cached instance settings
// and the small helpers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/core/acme_state.h"
#include "internal/core/addresses.h"
#include "internal/core/concurrent_map.h"
#include "internal/core/helpers.h"
#include "internal/core/hooks.h"
#include "internal/core/idp_client.h"
#include "internal/core/limiter.h"
#include "internal/core/live_state.h"
#include "internal/core/resolver.h"
#include "internal/core/snapshot_cache.h"
#include "internal/core/networks_fwd.h"
#include "internal/core/devices_fwd.h"
#include "internal/core/registration_fwd.h"
#include "internal/core/org_settings.h"
#include "internal/core/org_ca.h"
#include "internal/core/orgs.h"
#include "internal/db/sqlcgen/records_fwd.h"
#include "internal/store/store.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"

namespace kestramar::netguard {
class Client;
}

namespace kestramar::core {

using base::Result;
using base::Status;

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
struct LitestreamConfig {
  bool Enabled = false;
  std::string Endpoint;
  std::string Bucket;
  std::string Path;
  std::string Region;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool ForcePathStyle = false;

  friend bool operator==(const LitestreamConfig&, const LitestreamConfig&) = default;
};

struct InstanceSettings {
  std::string PublicURL;
  std::string ACMEEmail;
  std::vector<std::string> ExternalResolvers;
  core::OrgDefaults OrgDefaults;
  LitestreamConfig Litestream;
  base::TimePoint UpdatedAt{};
};

// JSON forms kept in the instance settings row. A decoder overlays the
// defaults with what `json` sets; what it cannot read (text that is not the
// JSON expected, a member of the wrong type) keeps its default, and the
// first such thing is described in `problem` when one is given.
std::string OrgDefaultsJSON(const OrgDefaults& defaults);
OrgDefaults DecodeOrgDefaults(std::string_view json, std::string* problem = nullptr);
std::string LitestreamJSON(const LitestreamConfig& config);
LitestreamConfig DecodeLitestream(std::string_view json, std::string* problem = nullptr);
// A JSON array of strings; anything else gives an empty list.
std::vector<std::string> JSONStrings(std::string_view json, std::string* problem = nullptr);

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
// Organisation administration (org_admin.h).
struct CreatedInvitation;
struct StartedSupportAccess;

// What New may be given beyond its three arguments (service_options.h).
struct ServiceOptions;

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
  std::unique_ptr<IdPClient> IdP;
  const base::Logger Log;
  // The configured public URL; seeds the instance settings at first start.
  const std::string BootstrapPublicURL;
  // TXT and host lookups through the external resolvers of the current
  // instance settings.
  std::shared_ptr<const dnsResolver> Resolver;
  // Replace the guarded clients of filter-list downloads and back-channel
  // logout calls when set; the server never sets them.
  std::shared_ptr<const netguard::Client> FilterListHTTP;
  std::shared_ptr<const netguard::Client> LogoutHTTP;
  // Whether a device holds a control connection. Written once at start,
  // before any request is served; empty until then.
  std::function<bool(const std::string& device_id)> Online;
  // Set once the built-in gateway, or the ACME DNS listener, has started
  // in this process; never set back.
  std::atomic<bool> BuiltinGateway{false};
  std::atomic<bool> ACMEDNS{false};

 private:
  SnapshotCache<core::InstanceSettings> inst_;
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
  // Under OrgKey(org, algorithm); dropped by "org.signing_keys" and "org.deleted".
  ConcurrentMap<signer> signers_;
  // Under OrgKey(org, WireGuard device id).
  ConcurrentMap<WireGuardLegStatus> wgLegs_;
  std::unique_ptr<acmeLocks> acmeLocks_;
  acmeChallenges acmeTXT_;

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
  // the read pool. A missing device is the no-row failure.
  Result<bool> DeviceLiveStored(const base::Context& ctx, std::string_view org_id, std::string_view device_id,
                                const DeviceLive& live);
  // One write of the report, all or nothing: with host information the
  // host texts, disco key, posture, route sync and collisions; always the
  // endpoints, home relay and last-seen time.
  Status UpdateDeviceLive(const base::Context& ctx, std::string_view org_id, std::string_view device_id,
                          const DeviceLive& live);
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
  // Installs the enrolment hand-offs of gateway and WireGuard agent nodes;
  // without them node and enrolment tokens are refused as invalid.
  void SetEnrolmentHandOffs(EnrolmentHandOffs handoffs);

  // ---- Organisation administration: the organisation CA, the settings
  // update, e-mail domains, invitations and support access. Records:
  // org_ca.h, org_admin.h, mapping_blocks.h.

  // The organisation's CA inside the caller's write, created on first need
  // ("org.dns" queued, "org_ca.create" audited by the system).
  Result<orgCA> ensureCA(const base::Context& ctx, store::Tx& tx, std::string_view org_id);
  // A server certificate of the CA for an internal name inside the
  // caller's write; a name outside the permitted domains is left alone
  // (and creates no CA). A re-issue keeps the row id. Queues and audits
  // nothing.
  Status issueInternalCert(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                           std::string_view domain_id, std::string_view fqdn);
  // Showing the CA creates it when missing.
  Result<OrgCAView> GetOrgCA(const base::Context& ctx, const authn::Principal& caller);
  // Every certificate of the organisation, by name then issuer.
  Result<std::vector<CertificateView>> ListCertificates(const base::Context& ctx, const authn::Principal& caller);
  // The DNS maintenance task's certificate work: rotates CAs whose
  // constraints differ, then issues missing and soon-expiring internal
  // certificates. Failures are logged, one item at a time.
  void maintainCerts(const base::Context& ctx);
  void rotateCAs(const base::Context& ctx);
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
  // FilterListHTTP or LogoutHTTP when set, else the guarded client of each.
  const netguard::Client& filterListHTTP();
  const netguard::Client& logoutHTTP();

  // A read fills inst_ only when no invalidation came since it began, so a
  // row read before a commit never replaces the drop that the commit's
  // event caused.
  std::function<void()> settings_read_hook_;
  AtomicHook<LogoutDelivery> deliverLogout_;
  // The rate limits of the process.
  Limiters limiters_;
  // Outbound HTTP to public addresses only, for filter-list downloads and
  // back-channel logout calls.
  static constexpr std::chrono::seconds kFilterListHTTPTimeout{90};
  static constexpr std::chrono::seconds kLogoutHTTPTimeout{10};
  std::unique_ptr<netguard::Client> guardedFilterListHTTP_;
  std::unique_ptr<netguard::Client> guardedLogoutHTTP_;
  // The service's tasks and what runs them; and what lets the bus's
  // handlers outlive the service harmlessly.
  struct Background;
  std::unique_ptr<Background> background_;
  struct Subscriber;
  std::shared_ptr<Subscriber> subscriber_;

  // ---- Private state and helpers of the areas, in the order above.
  // Organisation administration: parsed CAs by organisation id.
  ConcurrentMap<parsedCA> orgCAs_;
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
