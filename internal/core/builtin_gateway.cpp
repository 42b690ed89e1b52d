// The built-in gateway: its record, kept at the public URL's host and port,
// the fresh node token of its in-process agent, and the connection test of
// a device through it.

#include <boost/url/parse.hpp>

#include <charconv>
#include <string>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/core/instance_gateways.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/netip/netip.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {

namespace {

constexpr std::string_view kBuiltinName = "Built-in";

// Whether external domains can point at `host` with a CNAME.
bool entryHost(std::string_view host) {
  if (netip::Addr::Parse(host)) return false;
  // The dot in ".localhost" matters: "gw.localhost" is refused, while a name such as "mylocalhost"
  // passes.
  return host != "localhost" && !host.ends_with(".localhost");
}

}  // namespace

// The audit records of the creation, the address update and the enrolment below carry this actor,
// which sets them apart from a superadmin's changes.
audit::Actor builtinActor() { return audit::Actor{"system", "", "built-in gateway", "", ""}; }

// Works on the text alone, without the service, so a URL can be checked by itself. The host is
// lower-cased, so a URL that differs just in case compares equal to the stored row and causes no
// update.
base::Result<BuiltinAddress> builtinAddressOf(std::string_view public_url) {
  auto url = boost::urls::parse_uri(public_url);
  if (!url || url->encoded_host().empty()) return base::Fail(base::Failure("the public URL has no host"));
  std::string host = url->host_type() == boost::urls::host_type::name ? std::string(url->host_name())
                                                                      : std::string(url->encoded_host_address());
  // The address is kept without its URL brackets: "[2001:db8::1]" becomes "2001:db8::1". The size
  // test stands first because front() and back() need a non-empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::Fail(base::Failure("the public URL has no host"));
  BuiltinAddress out{unicode::ToLower(host), kDefaultRelayPort};
  if (url->has_port()) {
    const std::string_view text = url->port();
    std::int64_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port, 10);
    // from_chars stops at the first character that is no digit, so the end has to be compared too.
    // A colon with nothing after it counts as has_port() and is refused here rather than given the
    // default port.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return base::Fail(base::Failure("invalid port " + base::Quote(text) + " of the public URL"));
    }
    out.Port = port;
  }
  return out;
}

Result<BuiltinAddress> Service::builtinAddress() { return builtinAddressOf(PublicURL()); }

// Can be called repeatedly: it creates the row when there is none, moves its address when the
// public URL has changed, and otherwise returns it after a single read.
Result<sqlcgen::SharedGateway> Service::EnsureBuiltinGateway(const base::Context& ctx) {
  KM_ASSIGN_OR_RETURN(const BuiltinAddress addr, builtinAddress());
  const auto q = Store.Instance();
  auto row = q.GetBuiltinSharedGateway(ctx);
  if (!row) {
    // Only the no-rows failure means that the row has still to be created; another database
    // failure must not lead to a creation.
    if (!row.error().Is(db::kNoRows)) return base::Fail(row.error());
    SharedGatewayInput in{.Name = std::string(kBuiltinName),
                          .Hostname = addr.Host,
                          .PublicAddresses = {},
                          .Relay = true,
                          .Entry = entryHost(addr.Host),
                          .Exit = false,
                          .RegionCode = "main",
                          .RelayPort = addr.Port,
                          .STUNPort = 0,
                          .AllOrgs = true,
                          .OrgIDs = {}};
    // A name clash moves on to "Built-in 2", "Built-in 3" and so on. The
    // clash may also be another creation of the built-in row that won in
    // between: that row is the answer. At most as many names as gateways
    // can exist are tried.
    for (std::int64_t n = 1;; ++n) {
      if (n > kMaxSharedRegionID) return base::Fail(ErrConflict("gateway_exists", "a gateway with this name exists"));
      // Each round starts from a fresh copy because the call below consumes its input.
      SharedGatewayInput attempt = in;
      if (n > 1) attempt.Name = std::string(kBuiltinName) + " " + std::to_string(n);
      auto created = createSharedGateway(ctx, true, builtinActor(), std::move(attempt));
      if (created) break;
      const Error* e = AsError(created.error());
      if (!e || e->Code != "gateway_exists") return base::Fail(created.error());
      // Finding no row here means that the name belongs to some other gateway, so the next number
      // is tried.
      auto won = q.GetBuiltinSharedGateway(ctx);
      if (won) return std::move(*won);
      if (!won.error().Is(db::kNoRows)) return base::Fail(won.error());
    }
    return q.GetBuiltinSharedGateway(ctx);
  }
  // This early return keeps an unchanged address from writing an audit record and emitting an
  // event at each call.
  if (row->Hostname == addr.Host && row->RelayPort == addr.Port) return std::move(*row);
  const std::string id = row->ID;
  // The new address, the change event and the audit record belong to one write transaction.
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_TRY(tx.Instance().SetSharedGatewayAddress(
        ctx, {.Hostname = addr.Host, .RelayPort = addr.Port, .UpdatedAt = tx.NowMillis(), .ID = id}));
    emitGatewayChanged(ctx, tx, id);
    return audit::Instance(ctx, tx, builtinActor(), "shared_gateway.update", "shared_gateway", id,
                           {{"hostname", addr.Host}, {"relay_port", addr.Port}});
  }));
  return q.GetSharedGateway(ctx, id);
}

// Checks the row before handing over to the shared token reset. That reset is called directly,
// because the superadmin's ResetSharedGatewayEnrollment refuses this row while the server runs the
// gateway.
Result<std::string> Service::EnrollBuiltinGateway(const base::Context& ctx, std::string_view id) {
  auto row = notFound(Store.Instance().GetSharedGateway(ctx, id), "gateway");
  if (!row) return base::Fail(row.error());
  // An existing gateway that is not the built-in one gets the same answer as an unknown id.
  if (row->Builtin != 1) return base::Fail(ErrNotFound("gateway"));
  if (row->Status == "disabled") return base::Fail(ErrConflict("gateway_disabled", "the built-in gateway is disabled"));
  return resetGatewayEnrollment(ctx, id, builtinActor());
}

// Refusals come back as errors, whereas a device that is inactive, offline or silent is a
// successful result with a Reason and no Path. GetDevice runs first, so its refusal comes before
// the others.
Result<ConnectionTest> Service::TestConnection(const base::Context& ctx, const authn::Principal& p,
                                               std::string_view device_id) {
  KM_ASSIGN_OR_RETURN(const DeviceView device, GetDevice(ctx, p, device_id));
  const auto pinger = pinger_.Get();
  if (!pinger) {
    return base::Fail(ErrConflict("no_builtin_gateway", "connection tests need the server's built-in gateway"));
  }
  auto ipv4 = netip::Addr::Parse(device.IPv4);
  if (!ipv4 || !ipv4->Is4() || device.Kind == "gateway_stack" || device.Kind == "external_exit") {
    return base::Fail(ErrBadRequest("not_testable", "", "this device cannot be tested"));
  }
  ConnectionTest out;
  // State is looked at before Online, so a device that is both blocked and offline reports
  // "inactive".
  if (device.State != "active") {
    out.Reason = "inactive";
    return out;
  }
  if (!device.Online) {
    out.Reason = "offline";
    return out;
  }
  // The timeout runs on limitClock_, which lets a test reach the deadline by advancing that clock.
  const base::Context ping_ctx = ctx.WithTimeout(kConnectionTestTimeout, *limitClock_);
  auto ping = (*pinger)(ping_ctx, p.OrgID, ipv4->ToString());
  // A timeout and a failure inside the pinger end alike here; the cause is not passed on.
  if (!ping) {
    out.Reason = "no_answer";
    return out;
  }
  out.Latency = ping->Latency;
  // A non-empty endpoint decides for "direct", and a relay named beside it is then ignored.
  if (!ping->Endpoint.empty()) {
    out.Path = "direct";
    out.Endpoint = ping->Endpoint;
  } else {
    out.Path = "relay";
    out.Relay = ping->Relay;
  }
  return out;
}

}  // namespace kestramar::core
