#pragma once
// Messages of the control protocol: registration, the map request and the
// network map with every record it holds, and the map stream's message.
//
// The records are plain values. Member names are the JSON names; where a
// JSON name is a C++ keyword the member has a trailing underscore
// (`virtual_`, `default_`, `namespace_`). Their JSON writers and readers are
// declared in json.h; members are written in declaration order.
//
// Conventions of the C++ form:
// - A list is a std::vector; an empty vector is written as [] where the field
//   is always written. The two lists that large maps repeat from one version
//   to the next, peers and filter rules, are sharedLists (shared_list.h). Where absence must be told from emptiness the list is
//   a std::optional<std::vector<...>>.
// - An optional record or time is a std::optional; absent is written as null
//   or left out, as the field's rule says.
// - Addresses, prefixes and address-and-port values are netip types; their
//   zero (default) values travel as the empty text.
// - A time is a Time (time.h); its default value is the zero time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/controlproto/keys.h"
#include "internal/controlproto/shared_list.h"
#include "internal/controlproto/time.h"
#include "platform/netip/netip.h"

namespace kestramar::controlproto {

using netip::Addr;
using netip::AddrPort;
using netip::Prefix;

// Protocol version that agents send and the server accepts at most.
inline constexpr std::int64_t kProtocolVersion = 1;

// Device checks a node measured; each value is absent when not measured.
struct Posture {
  std::optional<bool> diskEncryption{};
  std::optional<bool> screenLock{};
  std::optional<bool> rooted{};
  friend bool operator==(const Posture&, const Posture&) = default;
};

// What a node reports about itself.
struct Hostinfo {
  std::string hostname{};
  std::string os{};
  std::string osVersion{};
  std::string agentVersion{};
  std::vector<std::string> capabilities{};
  std::string relayCert{};
  std::vector<Prefix> routes{};
  std::optional<Posture> posture{};
  std::vector<Prefix> collisions{};
  friend bool operator==(const Hostinfo&, const Hostinfo&) = default;
};

struct RegisterRequest {
  std::int64_t version = 0;
  NodeKey nodeKey{};
  DiscoKey discoKey{};
  Hostinfo hostinfo{};
  std::string authKey{};
  std::string nodeToken{};
  std::string orgSlug{};
  bool stationary = false;
  std::string enrollToken{};
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

struct DeviceInfo {
  std::string id{};
  std::string name{};
  std::string orgSlug{};
  std::string orgName{};
  std::string kind{};
  std::vector<Addr> addresses{};
  std::optional<Time> keyExpiry{};
  bool approved = false;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct SharedNode {
  std::string id{};
  std::string name{};
  friend bool operator==(const SharedNode&, const SharedNode&) = default;
};

struct RegisterResponse {
  std::string state{};  // "registered" or "needs_auth"
  std::string authUrl{};
  std::string verifyUrl{};
  std::string userCode{};
  Time expiresAt{};
  std::optional<DeviceInfo> device{};
  std::optional<SharedNode> sharedNode{};
  friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};

struct MapRequest {
  std::int64_t version = 0;
  NodeKey nodeKey{};
  DiscoKey discoKey{};
  Hostinfo hostinfo{};
  std::vector<AddrPort> endpoints{};
  std::int64_t homeRelay = 0;
  std::string stack{};
  friend bool operator==(const MapRequest&, const MapRequest&) = default;
};

struct OrgInfo {
  std::string id{};
  std::string slug{};
  std::string name{};
  friend bool operator==(const OrgInfo&, const OrgInfo&) = default;
};

struct UserRef {
  std::string id{};
  std::string email{};
  std::string name{};
  friend bool operator==(const UserRef&, const UserRef&) = default;
};

// The node itself or a peer.
struct Node {
  std::string id{};
  std::string name{};
  std::string kind{};
  std::string owner{};
  std::string os{};
  std::vector<Addr> addresses{};
  NodeKey nodeKey{};
  DiscoKey discoKey{};
  std::vector<AddrPort> endpoints{};
  std::int64_t homeRelay = 0;
  std::optional<Time> keyExpiry{};
  bool online = false;
  std::optional<Time> lastSeen{};
  std::vector<std::string> flags{};
  std::string org{};
  std::optional<UserRef> user{};
  std::vector<std::string> teams{};
  std::vector<Prefix> routes{};
  std::vector<Addr> selfMasq{};
  friend bool operator==(const Node&, const Node&) = default;
};

struct DeviceStatus {
  std::string state{};
  std::optional<Time> keyExpiry{};
  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

struct RelayNode {
  std::string name{};
  std::string hostName{};
  std::string ipv4{};
  std::string ipv6{};
  std::int64_t relayPort = 0;
  std::int64_t stunPort = 0;
  std::string certSha256{};
  friend bool operator==(const RelayNode&, const RelayNode&) = default;
};

struct RelayRegion {
  std::int64_t id = 0;
  std::string code{};
  std::string name{};
  std::vector<RelayNode> nodes{};
  bool noHome = false;
  friend bool operator==(const RelayRegion&, const RelayRegion&) = default;
};

struct RelayMap {
  std::vector<RelayRegion> regions{};  // sorted by id
  friend bool operator==(const RelayMap&, const RelayMap&) = default;
};

struct PortRange {
  Prefix net{};
  std::string host{};
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

struct FilterRule {
  std::vector<Prefix> srcs{};
  std::vector<PortRange> dsts{};
  std::vector<std::int64_t> protos;
  friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

struct Filter {
  sharedList<FilterRule> rules{};
  friend bool operator==(const Filter&, const Filter&) = default;
};

struct RelayService {
  std::int64_t regionId = 0;
  std::string hostName{};
  std::int64_t relayPort = 0;
  std::int64_t stunPort = 0;
  friend bool operator==(const RelayService&, const RelayService&) = default;
};

struct JumpRoute {
  Prefix cidr{};
  Prefix virtual_{};
  bool masquerade = false;
  friend bool operator==(const JumpRoute&, const JumpRoute&) = default;
};

struct Translation {
  std::vector<Prefix> srcs{};
  Prefix virtual_{};
  Prefix real{};
  std::string host{};
  bool container = false;
  std::string network{};
  bool local = false;
  friend bool operator==(const Translation&, const Translation&) = default;
};

struct JumpService {
  std::vector<JumpRoute> routes{};
  std::vector<Translation> translations{};
  friend bool operator==(const JumpService&, const JumpService&) = default;
};

struct ExitService {
  bool allowLan = false;
  std::vector<Prefix> blocks{};
  friend bool operator==(const ExitService&, const ExitService&) = default;
};

struct EntryDomain {
  std::string id{};
  std::string fqdn{};
  AddrPort target{};
  bool tls = false;
  std::vector<std::string> publicPaths{};
  bool injectHeaders = false;
  bool strict = false;
  friend bool operator==(const EntryDomain&, const EntryDomain&) = default;
};

struct EntryService {
  std::vector<EntryDomain> domains{};
  std::vector<std::string> certOnly{};
  std::vector<std::string> dns01{};
  std::string acmeEmail{};
  std::string namespace_{};  // JSON "namespace"
  friend bool operator==(const EntryService&, const EntryService&) = default;
};

struct SidecarDomain {
  std::string id{};
  std::string fqdn{};
  std::uint16_t port = 0;
  bool tls = false;
  bool injectHeaders = false;
  std::string cert{};
  std::vector<Prefix> srcs{};
  friend bool operator==(const SidecarDomain&, const SidecarDomain&) = default;
};

struct SidecarSite {
  Addr addr{};
  std::vector<SidecarDomain> domains{};
  bool rawPort = false;
  std::vector<Prefix> rawSrcs{};
  Addr backend{};
  bool named = false;
  friend bool operator==(const SidecarSite&, const SidecarSite&) = default;
};

struct SidecarService {
  std::vector<SidecarSite> sites{};  // sorted by addr
  friend bool operator==(const SidecarService&, const SidecarService&) = default;
};

struct SSHRule {
  std::vector<Prefix> srcs{};
  std::vector<std::string> users{};
  friend bool operator==(const SSHRule&, const SSHRule&) = default;
};

struct SSHService {
  std::vector<SSHRule> rules{};
  friend bool operator==(const SSHService&, const SSHService&) = default;
};

// A nested node that a gateway runs on behalf of someone else.
struct HostedStack {
  std::string kind{};  // "entry", "shared_vpn" or "external_exit"
  std::string ref{};
  std::string name{};
  std::string version{};
  // kind + ":" + ref: names the stack in MapRequest.stack and Report.stack.
  std::string Key() const { return kind + ":" + ref; }
  friend bool operator==(const HostedStack&, const HostedStack&) = default;
};

struct WireGuardDevice {
  std::string id{};
  std::string orgId{};
  std::string name{};
  std::string kind{};  // "phone" or "network"
  std::string listenerKey{};
  std::string clientKey{};
  std::vector<Addr> addresses{};
  std::vector<Prefix> lan{};
  std::vector<Addr> allowedSources{};
  std::string enroll{};
  std::string version{};  // see WireGuardDeviceVersion in json.h
  friend bool operator==(const WireGuardDevice&, const WireGuardDevice&) = default;
};

struct WireGuardService {
  std::int64_t port = 0;
  std::vector<WireGuardDevice> devices{};  // sorted by id
  friend bool operator==(const WireGuardService&, const WireGuardService&) = default;
};

// What a node serves; every member is left out of the JSON when empty.
struct Services {
  std::optional<RelayService> relay{};
  std::optional<JumpService> jump{};
  std::optional<ExitService> exit{};
  std::optional<EntryService> entry{};
  std::optional<SidecarService> sidecar{};
  std::optional<SSHService> ssh{};
  std::vector<HostedStack> stacks{};
  std::optional<WireGuardService> wireguard{};
  friend bool operator==(const Services&, const Services&) = default;
};

struct DNSConfig {
  std::vector<std::string> zones{};
  std::vector<std::string> upstreams{};
  std::vector<std::string> domains{};
  bool all = false;
  std::string version{};
  friend bool operator==(const DNSConfig&, const DNSConfig&) = default;
};

struct ExitChoice {
  std::string exit{};
  std::string failure{};  // "failover", "block" or "direct"
  std::string failover{};
  friend bool operator==(const ExitChoice&, const ExitChoice&) = default;
};

// Travels as one flat object: id, pattern, the ExitChoice fields, blocks.
struct DomainRoute {
  std::string id{};
  std::string pattern{};
  std::string exit{};
  std::string failure{};
  std::string failover{};
  std::vector<Prefix> blocks{};
  friend bool operator==(const DomainRoute&, const DomainRoute&) = default;
};

struct Exits {
  std::vector<std::string> allowed{};
  std::optional<ExitChoice> default_{};  // JSON "default"
  bool required = false;
  std::vector<DomainRoute> domains{};
  friend bool operator==(const Exits&, const Exits&) = default;
};

struct OrgCA {
  std::string certPem{};
  bool install = false;
  friend bool operator==(const OrgCA&, const OrgCA&) = default;
};

struct ResourcePort {
  std::int64_t proto = 0;  // 6 TCP, 17 UDP
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::string mode{};  // "raw", "http", "https" or "ssh"
  friend bool operator==(const ResourcePort&, const ResourcePort&) = default;
};

struct Resource {
  std::string id{};
  std::string name{};
  std::string kind{};
  std::string description{};
  std::string icon{};
  std::string state{};
  std::string deviceCheck{};
  std::string address{};
  std::string cidr{};
  std::string virtual_{};  // JSON "virtual"
  std::vector<ResourcePort> ports{};
  std::vector<std::string> names{};
  std::vector<std::string> domains{};
  std::string exit{};
  std::string internet{};
  friend bool operator==(const Resource&, const Resource&) = default;
};

// Everything one node needs.
struct Netmap {
  OrgInfo org{};
  Node self{};
  DeviceStatus status{};
  sharedList<Node> peers{};
  RelayMap relays{};
  Filter filter{};
  Services services{};
  DNSConfig dns{};
  Exits exits{};
  OrgCA ca{};
  std::vector<Resource> resources{};

  // dns.version, then " " + each prefix of services.exit.blocks in order.
  // When it changes, exit names are told afresh.
  std::string ExitNamesKey() const;

  friend bool operator==(const Netmap&, const Netmap&) = default;
};

struct ExitName {
  Addr addr{};
  std::string name{};
  friend bool operator==(const ExitName&, const ExitName&) = default;
};

// One message of a map stream: a full map, a delta, or a keep-alive.
struct MapResponse {
  std::uint64_t seq = 0;
  bool keepAlive = false;
  std::optional<Netmap> full{};
  std::optional<Node> self{};
  std::optional<DeviceStatus> status{};
  std::vector<Node> peersUpsert{};
  std::vector<std::string> peersRemove{};
  std::optional<RelayMap> relays{};
  std::optional<Filter> filter{};
  std::optional<Services> services{};
  std::optional<DNSConfig> dns{};
  std::optional<Exits> exits{};
  std::optional<OrgCA> ca{};
  // Absent: no change; present and empty: the list became empty.
  std::optional<std::vector<Resource>> resources{};
  std::vector<ExitName> exitNames{};

  // True when the message carries changed sections of a held map (never for
  // a full map or a keep-alive).
  bool IsDelta() const;

  friend bool operator==(const MapResponse&, const MapResponse&) = default;
};

// ---- Other control service messages ----

// Reply of the key endpoint.
struct ServerKey {
  MachineKey publicKey{};
  std::int64_t version = 0;
  friend bool operator==(const ServerKey&, const ServerKey&) = default;
};

struct ContainerPort {
  std::string proto{};  // "tcp" or "udp"
  std::uint16_t port = 0;
  friend bool operator==(const ContainerPort&, const ContainerPort&) = default;
};

struct Container {
  std::string name{};
  std::string service{};
  std::vector<std::string> networks{};
  std::vector<ContainerPort> ports{};
  friend bool operator==(const Container&, const Container&) = default;
};

// Statistics of a hosted WireGuard device's link.
struct WireGuardLeg {
  Time lastHandshake{};
  AddrPort endpoint{};
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  friend bool operator==(const WireGuardLeg&, const WireGuardLeg&) = default;
};

// A node's live state.
struct Report {
  DiscoKey discoKey{};
  std::optional<Hostinfo> hostinfo{};  // only when it changed
  std::vector<AddrPort> endpoints{};
  std::int64_t homeRelay = 0;
  std::string stack{};
  // Absent: no change; present (possibly empty): the complete current list.
  std::optional<std::vector<Container>> containers{};
  std::optional<WireGuardLeg> wireguard{};
  friend bool operator==(const Report&, const Report&) = default;
};

struct StackRequest {
  std::string kind{};
  std::string ref{};
  NodeKey nodeKey{};
  DiscoKey discoKey{};
  friend bool operator==(const StackRequest&, const StackRequest&) = default;
};

struct ExternalExitConfig {
  std::string type{};  // "wireguard" or "openvpn"
  std::string config{};
  friend bool operator==(const ExternalExitConfig&, const ExternalExitConfig&) = default;
};

struct StackResponse {
  std::string id{};
  std::vector<Addr> addresses{};
  std::optional<ExternalExitConfig> externalExit{};
  friend bool operator==(const StackResponse&, const StackResponse&) = default;
};

struct ExitLookupRequest {
  Addr addr{};
  std::string stack{};
  bool resolve = false;
  friend bool operator==(const ExitLookupRequest&, const ExitLookupRequest&) = default;
};

struct ExitLookupResponse {
  std::string name{};
  std::vector<Addr> addrs{};
  friend bool operator==(const ExitLookupResponse&, const ExitLookupResponse&) = default;
};

// One message of the relay admission stream.
struct AdmitUpdate {
  std::uint64_t seq = 0;
  bool keepAlive = false;
  std::vector<NodeKey> keys{};
  friend bool operator==(const AdmitUpdate&, const AdmitUpdate&) = default;
};

}  // namespace kestramar::controlproto
