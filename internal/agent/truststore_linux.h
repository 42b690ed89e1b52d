#pragma once
// The Linux trust store: the certificate as a file in the anchor directory
// of the distribution's CA package, then that package's refresh tool.
//
// The stores, tried in order; a row is usable when its anchor directory's
// parent exists and its tool is on the search path:
//
//   /usr/local/share/ca-certificates           update-ca-certificates
//   /etc/pki/ca-trust/source/anchors           update-ca-trust extract
//   /etc/ca-certificates/trust-source/anchors  trust extract-compat
//   /usr/share/pki/trust/anchors               update-ca-certificates

#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/truststore.h"
#include "platform/base/clock.h"
#include "platform/base/worker_pool.h"

namespace kestramar::agent {

// How long a refresh tool may run before it is killed.
inline constexpr std::chrono::seconds kToolLimit{60};

class linuxTrust final : public TrustStore {
 public:
  // `root` is prefixed to every path of the table ("" on the machine);
  // `searchPath` is where tools are looked for (':'-separated). The tool
  // runs on a worker of `pool` under a limit counted by `clock`; both must
  // outlive this.
  linuxTrust(const base::Clock& clock, base::WorkerPool& pool, std::string root = "",
             std::string searchPath = defaultSearchPath());

  struct storeRow {
    std::string anchors;  // the anchor directory, under the root
    std::string tool;     // the tool's path, as found
    std::vector<std::string> args;
  };
  // The first usable row, or "no supported trust store (ca-certificates
  // or p11-kit) found".
  base::Result<storeRow> store() const;

  base::Task<base::Status> Install(base::Context ctx, std::string name, std::string pem) override;
  base::Task<base::Status> Remove(base::Context ctx, std::string name, std::string pem) override;

  // PATH, or the usual directories when it is not set.
  static std::string defaultSearchPath();

 private:
  // Runs the tool with its arguments; its name, the failure and its joined
  // output make the failure's text.
  base::Task<base::Status> runTool(base::Context ctx, storeRow row);

  // The file steps of Install and Remove (blocking, small): the row whose
  // tool is to run next.
  base::Result<storeRow> placeFile(const std::string& name, const std::string& pem) const;
  base::Result<storeRow> dropFile(const std::string& name) const;

  const base::Clock& clock_;
  base::WorkerPool& pool_;
  std::string root_;
  std::string searchPath_;
};

}  // namespace kestramar::agent
