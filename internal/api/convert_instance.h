#pragma once
// Conversions of the instance console and of the gateways and exits an
// organisation uses: instance settings, backup status, organisation
// colours, instance gateways, VPN and external exits, entry targets and
// signing keys.

#include <optional>

#include "internal/api/gen/records/domains.h"
#include "internal/api/gen/records/exits.h"
#include "internal/api/gen/records/instance.h"
#include "internal/api/gen/records/instance_gateways.h"
#include "internal/api/gen/records/org.h"
#include "internal/api/gen/records/shared.h"
#include "internal/backup/backup.h"
#include "internal/core/core.h"
#include "internal/core/domain_certs.h"
#include "internal/core/external_exits.h"
#include "internal/core/instance_gateways.h"
#include "internal/core/instance_settings.h"
#include "internal/core/orgs.h"
#include "internal/core/signing_keys.h"
#include "internal/core/vpn_exits.h"

namespace kestramar::api {

// The settings without the replication's secret access key: only whether
// one is stored.
apigen::InstanceSettings instanceSettingsJSON(const core::InstanceSettings& s);
// The update of the settings; an absent secret access key keeps the
// stored one, a present one (also "") replaces it.
core::UpdateInstanceSettingsInput instanceSettingsInput(apigen::InstanceSettingsInput in);
apigen::BackupStatus backupStatusJSON(const backup::Status& s);
// Absent colours keep the stored ones; an absent colour of given colours
// is empty.
std::optional<core::BrandingColors> fromColors(const std::optional<apigen::BrandingColors>& c);

// Never the machine key, the token verifier, the relay certificate or the
// public key.
apigen::SharedGateway sharedGatewayJSON(const core::SharedGatewayView& v);
apigen::SharedVpnExit sharedVPNExitJSON(const core::SharedVPNExitView& v);
// Everything but `disabled`, which only an update passes, separately.
core::SharedGatewayInput sharedGatewayInput(apigen::SharedGatewayInput in);
core::SharedVPNExitInput sharedVPNExitInput(apigen::SharedVpnExitInput in);
core::ExternalExitInput fromExternalExit(apigen::ExternalExitInput in);
apigen::ExternalExit externalExitJSON(const core::ExternalExitView& v);
apigen::InstanceGateway instanceGatewayJSON(const core::InstanceGatewayView& v);
apigen::EntryTarget entryTargetJSON(const core::EntryTarget& t);
apigen::SigningKey signingKeyJSON(const core::SigningKeyView& k);

}  // namespace kestramar::api
