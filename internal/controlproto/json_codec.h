#pragma once
// Decoding from an already parsed JSON value, shared by the message readers,
// the stream reader and readers of documents that hold these records (the
// node's state file). Includes Boost.JSON; do not include
// it from public headers.

#include <boost/json/value.hpp>

#include "internal/controlproto/json.h"

namespace kestramar::controlproto {

// Every record that has a JSON form.
#define KM_CONTROLPROTO_RECORDS(X)                                                                    \
  X(Posture) X(Hostinfo) X(RegisterRequest) X(DeviceInfo) X(SharedNode) X(RegisterResponse)          \
  X(MapRequest) X(OrgInfo) X(UserRef) X(Node) X(DeviceStatus) X(RelayNode) X(RelayRegion) X(RelayMap) \
  X(PortRange) X(FilterRule) X(Filter) X(RelayService) X(JumpRoute) X(Translation) X(JumpService)    \
  X(ExitService) X(EntryDomain) X(EntryService) X(SidecarDomain) X(SidecarSite) X(SidecarService)    \
  X(SSHRule) X(SSHService) X(HostedStack) X(WireGuardDevice) X(WireGuardService) X(Services)         \
  X(DNSConfig) X(ExitChoice) X(DomainRoute) X(Exits) X(OrgCA) X(ResourcePort) X(Resource) X(Netmap)  \
  X(ExitName) X(MapResponse) X(ServerKey) X(Error) X(ContainerPort) X(Container) X(WireGuardLeg)     \
  X(Report) X(StackRequest) X(ExternalExitConfig) X(StackResponse) X(ExitLookupRequest)              \
  X(ExitLookupResponse) X(AdmitUpdate) X(EntryRedeemRequest) X(EntryCheckRequest) X(EntrySession)    \
  X(StorageRequest) X(StorageResponse) X(ACMERequest) X(CertRequest) X(CertResponse)                 \
  X(AssertionRequest) X(AssertionResponse)

// Decodes a parsed JSON value (an object, or null for the zero record) into a
// fresh `out`.
template <class T>
base::Status FromJSONValue(const boost::json::value& value, T& out);

}  // namespace kestramar::controlproto
