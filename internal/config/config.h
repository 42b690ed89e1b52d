#pragma once
// The process configuration: what the server needs before its database is
// open. Read from a YAML file, then from KESTRAMAR_* environment variables,
// then defaulted and validated.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::config {

struct ListenConfig {
  std::string HTTPS;  // TCP address of the HTTPS listener
  std::string HTTP;   // TCP address of the plain HTTP listener; empty: off
  std::string DNS;    // ACME DNS-01 challenge server address; empty: none
};

struct Config {
  ListenConfig Listen;
  std::string DataDir;
  std::string PublicURL;      // "https://" + host[:port], nothing else
  std::string MasterKey;      // base64 text of 32 bytes
  std::string MasterKeyFile;  // read only when MasterKey is empty
  std::string Gateway;        // empty (off) or "builtin"

  // The 32 bytes of MasterKey, or empty when the text does not decode.
  std::string MasterKeyBytes() const;

  // Checks and normalises the record in place; Load's last step. Stops at
  // the first failure. Every listen address is checked here, so that a
  // mistyped one fails before anything is written to disk.
  base::Status validate();
};

inline constexpr std::string_view kConfigPathEnv = "KESTRAMAR_CONFIG";

// The value of an environment variable, or nothing when it is not set (an
// empty value is set).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnv();

// Reads the file at `path` (none when empty), applies the environment
// overrides and the defaults, and validates.
base::Result<Config> Load(std::string_view path);
base::Result<Config> Load(std::string_view path, const EnvLookup& env);

}  // namespace kestramar::config
