#pragma once
// The local API's requests and replies beside login and the preferences:
// ping, WhoIs, the internet exit, DNS questions, images of the application
// API, and the node's status.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/controlproto/time.h"
#include "internal/localapi/login.h"
#include "internal/localapi/prefs.h"
#include "internal/localapi/wireguard.h"
#include "internal/localapi/stacks.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::localapi {

struct PingRequest {
  std::string Target;  // a peer's name or address
};

struct PingResult {
  std::string Peer;
  std::string IP;
  std::string Endpoint;  // left out when empty
  int Relay = 0;         // left out when 0
  std::string RelayName;
  std::chrono::nanoseconds Latency{0};  // JSON: integer nanoseconds
};

struct WhoIs {
  controlproto::Node Node;
};

// What a caller posts to choose an exit; an empty exit turns it off.
struct InternetRequest {
  std::string Exit;
  friend bool operator==(const InternetRequest&, const InternetRequest&) = default;
};

struct ExitNode {
  std::string ID;
  std::string Name;
  bool Alive = false;
  friend bool operator==(const ExitNode&, const ExitNode&) = default;
};

// Every member but "nodes" is left out when empty or false.
struct ExitStatus {
  std::vector<ExitNode> Nodes;
  std::string Assigned;
  bool Required = false;
  bool Off = false;
  std::string Selected;
  std::string Active;
  std::string Failure;
  std::string Fallback;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct DNSQueryRequest {
  std::string Name;
  std::string Type;
};

struct DNSQueryResult {
  std::string Rcode;
  std::vector<std::string> Answers;
};

// A reply of the application API that is an image.
struct APIImage {
  std::string Type;  // the media type
  std::string Data;  // the bytes; JSON: standard base64
};

struct RelayStatus {
  int RegionID = 0;
  std::string HostName;
  std::string RelayAddr;
  std::string STUNAddr;
  std::string CertSHA256;
  int Admitted = 0;
};

// In the JSON, "kind", "owner", "os", "direct" and "relay" are left out
// when empty, "lastHandshake" when zero.
struct Peer {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Owner;
  std::string OS;
  std::vector<netip::Addr> Addresses;
  bool Online = false;
  std::string Direct;
  std::string Relay;
  controlproto::Time LastHandshake{};
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
};

// The peers of a status: an immutable list, so that statuses taken while
// the peers stay the same share one list instead of copying it. A list
// written more than once keeps its JSON text, so that the statuses sharing
// it copy the text instead of writing it again.
class PeerList {
 public:
  PeerList() = default;
  PeerList(std::vector<Peer> peers)  // NOLINT: a list of peers is a PeerList
      : held_(peers.empty() ? nullptr : std::make_shared<const Held>(std::move(peers))) {}
  PeerList(std::initializer_list<Peer> peers) : PeerList(std::vector<Peer>(peers)) {}

  const std::vector<Peer>& get() const { return held_ ? held_->peers : kNone; }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const Peer& operator[](std::size_t i) const { return get()[i]; }
  std::vector<Peer>::const_iterator begin() const { return get().begin(); }
  std::vector<Peer>::const_iterator end() const { return get().end(); }
  // The list itself; null when there are no peers. Copies of one list
  // give the same pointer.
  std::shared_ptr<const std::vector<Peer>> shared() const {
    return held_ ? std::shared_ptr<const std::vector<Peer>>(held_, &held_->peers) : nullptr;
  }
  // Appends the list as a JSON array; the text is kept from the second
  // call on, and later calls copy it.
  void AppendJSON(std::string& out) const;
  // About how long that text is: its length once written.
  std::size_t JSONRoom() const;
  // The kept text (written first if it is not yet).
  std::string_view JSON() const;

 private:
  struct Held {
    explicit Held(std::vector<Peer> p) : peers(std::move(p)) {}
    std::vector<Peer> peers;
    mutable std::atomic<unsigned> uses{0};
    mutable std::once_flag written;
    mutable std::atomic<bool> done{false};
    mutable std::string json;
  };
  static inline const std::vector<Peer> kNone;
  std::shared_ptr<const Held> held_;
};

// The node's status. Every member but "state", "prefs" and "peers" is left
// out of the JSON when empty, zero or false.
struct Status {
  std::string State;
  std::string Error;
  std::string Server;
  std::optional<controlproto::OrgInfo> Org;
  std::optional<controlproto::DeviceInfo> Device;
  std::optional<controlproto::SharedNode> SharedNode;
  std::string DeviceState;
  controlproto::Time KeyExpiry{};
  std::vector<netip::Addr> Addresses;
  std::string Interface;
  int HomeRelay = 0;
  std::vector<std::string> Endpoints;
  std::optional<RelayStatus> Relay;
  std::optional<LoginResponse> Login;
  localapi::Prefs Prefs;
  PeerList Peers;
  std::optional<ExitStatus> Exit;
  std::vector<controlproto::Resource> Resources;
  std::string TrustedCA;
  std::vector<StackStatus> Stacks;
  std::vector<std::string> Entry;
  std::vector<std::string> Sidecar;
  bool SSH = false;
  std::optional<WireGuardStatus> WireGuard;  // only on a gateway hosting WireGuard devices
};

std::string ToJSON(const PingRequest& v);
std::string ToJSON(const PingResult& v);
std::string ToJSON(const WhoIs& v);
std::string ToJSON(const InternetRequest& v);
std::string ToJSON(const ExitStatus& v);
std::string ToJSON(const DNSQueryRequest& v);
std::string ToJSON(const DNSQueryResult& v);
std::string ToJSON(const APIImage& v);
std::string ToJSON(const Status& v);

// Each reads one object; a missing member or null reads as the zero value
// and members the type lacks are ignored. On failure `out` is unchanged.
base::Status FromJSON(std::string_view text, PingRequest& out);
base::Status FromJSON(std::string_view text, PingResult& out);
base::Status FromJSON(std::string_view text, WhoIs& out);
base::Status FromJSON(std::string_view text, InternetRequest& out);
base::Status FromJSON(std::string_view text, ExitStatus& out);
base::Status FromJSON(std::string_view text, DNSQueryRequest& out);
base::Status FromJSON(std::string_view text, DNSQueryResult& out);
base::Status FromJSON(std::string_view text, APIImage& out);
base::Status FromJSON(std::string_view text, Status& out);

}  // namespace kestramar::localapi
