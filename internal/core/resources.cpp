// Resources: normalisation and validation of the input, the audit details,
// and the small helpers that the rule and share writes share.

#include "internal/core/resources.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/core/app_icons.h"
#include "internal/core/errors.h"
#include "internal/core/tables.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

using base::Fail;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Failure PortErr(std::string_view message) { return ErrBadRequest("invalid_port", "ports", "{}", message); }

}  // namespace

base::Status ResourceInput::validate() {
  Name = Trim(Name);
  Description = Trim(Description);
  HostAddress = Trim(HostAddress);
  ContainerNetwork = Trim(ContainerNetwork);
  if (HostType != "container") {
    HostAddress = base::ToLower(HostAddress);
    if (!HostAddress.empty() && HostAddress.back() == '.') HostAddress.pop_back();
  }
  if (Name.empty() || Name.size() > kMaxResourceName) {
    return Fail(ErrBadRequest("invalid_name", "name", "name is required (max. 100 characters)"));
  }
  if (Icon) {
    if (!Icon->empty() && !Kind.empty() && Kind != kKindApp) {
      return Fail(ErrBadRequest("invalid_icon", "icon", "only apps have icons"));
    }
    KM_TRY(validIcon(*Icon));
  }
  if (Kind.empty() || Kind == kKindApp) {
    Kind = kKindApp;
    CIDR.clear();
    FailureMode.clear();
    FailoverDeviceID.clear();
    Domains.clear();
    return validateApp();
  }
  if (HostType == "container") {
    return Fail(ErrBadRequest("invalid_host_type", "hostType", "only apps can be containers"));
  }
  HostType = "address";
  ContainerNetwork.clear();
  if (Kind == kKindSubnet) {
    HostDeviceID.clear();
    HostAddress.clear();
    Ports.clear();
    FailureMode.clear();
    FailoverDeviceID.clear();
    Domains.clear();
    if (GatewayDeviceID.empty()) {
      return Fail(ErrBadRequest("gateway_required", "gatewayDeviceId", "choose the gateway that routes the subnet"));
    }
    auto prefix = netip::Prefix::Parse(Trim(CIDR));
    if (!prefix) return Fail(ErrBadRequest("invalid_cidr", "cidr", "enter a subnet like 192.168.1.0/24"));
    CIDR = prefix->Masked().ToString();
    return base::Ok();
  }
  if (Kind == kKindInternet) {
    HostDeviceID.clear();
    HostAddress.clear();
    Ports.clear();
    CIDR.clear();
    if (GatewayDeviceID.empty()) {
      return Fail(ErrBadRequest("exit_required", "gatewayDeviceId", "choose the exit the traffic leaves through"));
    }
    if (FailureMode.empty()) FailureMode = "block";
    if (FailureMode != "block" && FailureMode != "failover" && FailureMode != "direct") {
      return Fail(ErrBadRequest("invalid_failure_mode", "failureMode", "failure mode must be block, failover or direct"));
    }
    if (FailureMode == "failover") {
      if (FailoverDeviceID.empty() || FailoverDeviceID == GatewayDeviceID) {
        return Fail(ErrBadRequest("invalid_failover", "failoverDeviceId", "choose another exit for failover"));
      }
    } else {
      FailoverDeviceID.clear();
    }
    std::vector<std::string> patterns;
    patterns.reserve(Domains.size());
    for (const auto& d : Domains) {
      KM_ASSIGN_OR_RETURN(std::string p, NormalizePattern(d, "domains"));
      patterns.push_back(std::move(p));
    }
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    Domains = std::move(patterns);
    return base::Ok();
  }
  return Fail(ErrBadRequest("invalid_kind", "kind", "kind must be app, subnet or internet"));
}

base::Status ResourceInput::validateApp() {
  if (HostDeviceID.empty() == GatewayDeviceID.empty()) {
    return Fail(
        ErrBadRequest("invalid_app_host", "hostDeviceId", "choose a host device or a gateway with a host address"));
  }
  if (!HostType.empty() && HostType != "address" && HostType != "container") {
    return Fail(ErrBadRequest("invalid_host_type", "hostType", "host type must be address or container"));
  }
  if (HostType == "container") {
    if (GatewayDeviceID.empty()) {
      return Fail(ErrBadRequest("container_gateway_required", "gatewayDeviceId",
                                "a container is reached through the gateway it runs on"));
    }
    if (!MatchesContainerName(HostAddress)) {
      return Fail(ErrBadRequest("invalid_container", "hostAddress", "enter the name of a container or compose service"));
    }
    if (!ContainerNetwork.empty() && !MatchesContainerName(ContainerNetwork)) {
      return Fail(ErrBadRequest("invalid_container_network", "containerNetwork", "enter the name of a Docker network"));
    }
  } else {
    HostType = "address";
    ContainerNetwork.clear();
    if (!HostDeviceID.empty()) {
      HostAddress.clear();
    } else {
      if (HostAddress.find('/') != std::string::npos) {
        return Fail(ErrBadRequest("app_host_cidr", "hostAddress",
                                  "an app is a single host; use a subnet resource for a CIDR"));
      }
      if (!netip::Addr::Parse(HostAddress) && !MatchesDNSName(HostAddress)) {
        return Fail(ErrBadRequest("invalid_host_address", "hostAddress", "enter an IP address or a hostname"));
      }
    }
  }
  if (Ports.empty()) return Fail(ErrBadRequest("ports_required", "ports", "an app needs at least one port"));
  for (auto& p : Ports) {
    p.Name = Trim(p.Name);
    p.Scheme = base::ToLower(Trim(p.Scheme));
    if (p.Scheme.ends_with("://")) p.Scheme.resize(p.Scheme.size() - 3);
    if (p.Mode.empty()) p.Mode = "raw";
    if (p.To == 0) p.To = p.From;
    if (p.Protocol != "tcp" && p.Protocol != "udp") return Fail(PortErr("protocol must be tcp or udp"));
    if (p.From < 1 || p.To > 65535 || p.To < p.From) return Fail(PortErr("ports are 1\u201365535 and from \u2264 to"));
    if (p.Mode != "raw" && p.Mode != "http" && p.Mode != "https" && p.Mode != "ssh") {
      return Fail(PortErr("mode must be raw, http, https or ssh"));
    }
    if (p.Mode != "raw" && p.Protocol != "tcp") return Fail(PortErr("http, https and ssh need tcp"));
    if (p.Mode == "ssh" && (p.From != 22 || p.To != 22 || HostDeviceID.empty())) {
      return Fail(ErrBadRequest("invalid_ssh_port", "ports", "SSH is served by the agent on port 22 of the host device"));
    }
    if (!p.Scheme.empty() && (p.Mode != "raw" || !validScheme(p.Scheme))) {
      return Fail(ErrBadRequest("invalid_scheme", "ports", "a protocol handler is a URL scheme like ssh, for raw ports"));
    }
  }
  return base::Ok();
}

audit::Details appDetails(const ResourceInput& in) {
  audit::Value::List ports;
  for (const auto& p : in.Ports) ports.emplace_back(fmt::format("{}/{}-{}", p.Protocol, p.From, p.To));
  audit::Details d{{"name", in.Name},
                   {"kind", in.Kind},
                   {"host_device_id", in.HostDeviceID},
                   {"gateway_device_id", in.GatewayDeviceID},
                   {"host_address", in.HostAddress},
                   {"ports", std::move(ports)}};
  if (in.HostType == "container") {
    d["host_type"] = in.HostType;
    d["container_network"] = in.ContainerNetwork;
  }
  if (in.Icon) d["icon"] = *in.Icon;
  if (in.Kind == kKindSubnet) d["cidr"] = in.CIDR;
  if (in.Kind == kKindInternet) {
    d["failure_mode"] = in.FailureMode;
    d["failover_device_id"] = in.FailoverDeviceID;
    audit::Value::List domains(in.Domains.begin(), in.Domains.end());
    d["domains"] = std::move(domains);
  }
  return d;
}

std::pair<std::string, std::string> creator(const authn::Principal& p) {
  const audit::Actor a = p.Actor();
  std::string type = a.Type == "superadmin" || p.Kind == authn::kKindSupport ? "superadmin" : a.Type;
  return {std::move(type), a.ID};
}

bool isFKErr(const base::Failure& f) { return f.message().find("FOREIGN KEY constraint failed") != std::string::npos; }

std::string routeApproverName(std::string_view name) {
  if (name.starts_with(kRouteByResource) || name.starts_with(kRouteAdoptedByResource)) {
    return "~" + std::string(name);
  }
  return std::string(name);
}

PortSpec portSpec(const sqlcgen::ResourcePort& port) {
  return PortSpec{.ID = port.ID, .Protocol = port.Protocol, .From = port.PortFrom, .To = port.PortTo,
                  .Mode = port.Mode, .Name = port.Name, .Scheme = port.Scheme};
}

}  // namespace kestramar::core
