#pragma once
// The OS DNS configurator that writes the resolver file (by default
// "/etc/resolv.conf").
//
// The first non-empty configuration moves the original aside, file or
// symlink, to "<path>.kestramar-backup" and writes ours (a temporary file,
// synced, renamed into place) under a first line that names the interface
// and the backup. A file that cannot be renamed because it is a mount point
// (bind-mounted, as in containers) is copied to the backup and rewritten in
// place. An empty configuration and Close put the original back; a file
// someone replaced meanwhile (without our first line) is left alone and the
// backup removed, with a warning.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/mesh/log.h"
#include "platform/mesh/os_dns.h"

namespace kestramar::mesh {

struct ResolvConfOptions {
  std::string path = "/etc/resolv.conf";
  LogFunc log;
};

// The nameservers and search domains of a resolver file's text. Lines
// longer than 64 KiB, comments ("#", ";") and addresses that do not parse
// are skipped; the last "search" or "domain" line gives the domains.
OsDnsConfig ParseResolvConf(std::string_view text);

class ResolvConfDns final : public OsDns {
 public:
  // Fails when the file (or, when there is none, its folder) is not writable.
  static base::Result<std::unique_ptr<ResolvConfDns>> Create(std::string interface, ResolvConfOptions options = {});
  ~ResolvConfDns() override;

  base::Status SetDNS(const OsDnsConfig& config) override;
  // The backup's configuration while ours is in place, else the file's.
  base::Result<OsDnsConfig> BaseConfig() override;
  bool SupportsSplitDNS() const override { return false; }
  void Close() override;

 private:
  ResolvConfDns(std::string interface, ResolvConfOptions options);
  base::Status RestoreLocked();
  base::Status WriteOursLocked(const OsDnsConfig& config);
  void Log(const std::string& line) const;

  const std::string interface_;
  const ResolvConfOptions opt_;
  const std::string backup_;
  std::mutex mu_;
  bool active_ = false;    // ours is in place, the original in the backup
  bool in_place_ = false;  // the file is a mount point: rewritten, not renamed
};

// The configurator of this host for `interface`.
base::Result<std::unique_ptr<OsDns>> NewOsDns(const std::string& interface, ResolvConfOptions options = {});

// Puts the original back when a run that crashed left ours for `interface`
// with its backup; otherwise does nothing.
base::Status CleanUpOsDns(const std::string& interface, ResolvConfOptions options = {});

}  // namespace kestramar::mesh
