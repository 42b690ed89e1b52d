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

#include "internal/store/store.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"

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

class Service {
 public:
  Service(store::Store& store, base::Logger log, std::string bootstrap_public_url);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  store::Store& Store;
  const base::Logger Log;
  const std::string BootstrapPublicURL;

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

  // ---- Organisations and their settings record.

  // ---- Access tokens, service accounts and SCIM enablement.

  // ---- Networks, managers, per-object rights and organisation relay nodes.

  // ---- Device addresses, quarantine and names.

  // For tests: runs between the read of the settings row and the filling of
  // the cache, so that a change can be committed in that window. Set before
  // the service is used.
  void SetSettingsReadHookForTest(std::function<void()> hook) { settings_read_hook_ = std::move(hook); }

 private:
  friend std::unique_ptr<Service> New(store::Store&, base::Logger, std::string);
  // Drops the cached settings; a read begun earlier will not fill the cache.
  void InvalidateInstanceSettings();

  std::atomic<std::shared_ptr<const core::InstanceSettings>> inst_;
  // Bumped by every invalidation. A read fills the cache only when no
  // invalidation came since it began, so a row read before a commit never
  // replaces the drop that the commit's event caused.
  std::mutex inst_mu_;
  std::uint64_t inst_generation_ = 0;  // guarded by inst_mu_
  std::function<void()> settings_read_hook_;

  // ---- Private state and helpers of the areas, in the order above.
};

// Builds the service and subscribes its cache handlers on the store's bus.
std::unique_ptr<Service> New(store::Store& store, base::Logger log, std::string bootstrap_public_url);

}  // namespace kestramar::core
