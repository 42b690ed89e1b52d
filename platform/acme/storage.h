#pragma once
// Where the ACME client keeps what must survive a restart: accounts with
// their keys, certificates with their keys and metadata.
//
// Keys are paths of segments separated by "/", without a leading or
// trailing "/". A key is a "directory" when other keys lie below it.
// Implementations: a directory of files (the server), and later a remote
// store reached through the control protocol (gateways).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::acme {

// What Load and Delete report for a key that holds nothing.
inline const base::FailureKind kNotExist{"acme storage: key does not exist"};

// What Stat tells of a key.
struct KeyInfo {
  std::string key;
  base::TimePoint modified{};
  int64_t size = 0;
  bool is_terminal = false;  // holds a value, rather than only prefixing other keys
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Creates or replaces the item under `key`.
  virtual base::Status Store(const base::Context& ctx, std::string_view key, std::string_view value) = 0;
  // The item under `key`; kNotExist when there is none.
  virtual base::Result<std::string> Load(const base::Context& ctx, std::string_view key) = 0;
  // Removes the item and everything below it; kNotExist when nothing matched.
  virtual base::Status Delete(const base::Context& ctx, std::string_view key) = 0;
  // Whether the item exists or any key lies below it.
  virtual bool Exists(const base::Context& ctx, std::string_view key) = 0;
  // The keys directly below `dir` (every key below it when `recursive`),
  // sorted; an empty `dir` lists from the top.
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view dir,
                                                      bool recursive) = 0;
  // The key's information; kNotExist when neither a value nor a key below
  // it exists.
  virtual base::Result<KeyInfo> Stat(const base::Context& ctx, std::string_view key) = 0;
  // Takes the named lock, waiting while another holder has it (a holder
  // that vanished loses it after a while); fails when `ctx` ends first.
  virtual base::Status Lock(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Status Unlock(const base::Context& ctx, std::string_view name) = 0;
};

// Whether `key` is a well-formed key: segments of letters, digits and
// ". _ - @ +", none empty, "." or "..".
base::Status ValidateKey(std::string_view key);

// One key segment made from arbitrary text (an e-mail address, a host
// name): lower-cased, every character outside the key alphabet replaced by
// "_", and never "." or "..".
std::string SafeSegment(std::string_view text);

// The store in a directory of files: each key is a file below `root`,
// written whole (a temporary file renamed into place), mode 0600, in
// folders of mode 0700. Locks are files under "locks" created exclusively;
// one older than `stale_after` is taken over.
std::shared_ptr<Storage> NewFileStorage(std::string root,
                                        std::chrono::seconds stale_after = std::chrono::minutes(10));

}  // namespace kestramar::acme
