#pragma once
// Certificate storage of a gateway. The certificate manager of the entry
// proxy keeps its account, certificates and keys in a key-value storage;
// on a gateway that storage is the server, one request over the control
// channel per operation. So that the gateway keeps serving (and can
// restart its proxy) while the server is out of reach, the certificates
// are mirrored into the state directory and read from there during an
// outage.
//
// Also here: three helpers of the sidecar proxy's certificate files.
//
// The storage blocks its caller for each exchange, as the certificate
// manager expects (it calls from its own worker threads). Never call it
// with the agent's mutex held, nor from the control client's executor.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/config.h"
#include "internal/controlproto/entry.h"
#include "platform/acme/storage.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::controlclient {
class Client;
}

namespace kestramar::agent {

// The certificate manager's storage as the server offers it, plus an
// existence test that tells a failure from "no".
class serverStorage : public acme::Storage {
 public:
  virtual base::Result<bool> exists(const base::Context& ctx, std::string_view key) = 0;
};

// The current control client, or null while there is none.
using ClientSource = std::function<std::shared_ptr<controlclient::Client>()>;

// Every operation is one request to the server's storage route.
class remoteStorage final : public serverStorage {
 public:
  explicit remoteStorage(ClientSource client) : client_(std::move(client)) {}

  // One request: the response, "not connected" without a client, and the
  // does-not-exist error alone (acme::kNotExist) for the server's
  // "not_exist".
  base::Result<controlproto::StorageResponse> do_(const base::Context& ctx, std::string op, std::string key,
                                                  std::string value, bool recursive);

  base::Status Store(const base::Context& ctx, std::string_view key, std::string_view value) override;
  base::Result<std::string> Load(const base::Context& ctx, std::string_view key) override;
  // A key the server does not have counts as deleted.
  base::Status Delete(const base::Context& ctx, std::string_view key) override;
  bool Exists(const base::Context& ctx, std::string_view key) override;
  base::Result<bool> exists(const base::Context& ctx, std::string_view key) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view dir,
                                              bool recursive) override;
  base::Result<acme::KeyInfo> Stat(const base::Context& ctx, std::string_view key) override;
  base::Status Lock(const base::Context& ctx, std::string_view name) override;
  base::Status Unlock(const base::Context& ctx, std::string_view name) override;

 private:
  ClientSource client_;
};

// The server's storage with the local mirror of "certificates/" keys.
class cachedStorage final : public acme::Storage {
 public:
  cachedStorage(std::shared_ptr<serverStorage> remote, std::shared_ptr<acme::Storage> local, LogFunc logf)
      : remote_(std::move(remote)), local_(std::move(local)), logf_(std::move(logf)) {}

  base::Status Store(const base::Context& ctx, std::string_view key, std::string_view value) override;
  base::Result<std::string> Load(const base::Context& ctx, std::string_view key) override;
  base::Status Delete(const base::Context& ctx, std::string_view key) override;
  bool Exists(const base::Context& ctx, std::string_view key) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view dir,
                                              bool recursive) override;
  base::Result<acme::KeyInfo> Stat(const base::Context& ctx, std::string_view key) override;
  // No local fallback: issuance is coordinated by the server's locks alone.
  base::Status Lock(const base::Context& ctx, std::string_view name) override;
  base::Status Unlock(const base::Context& ctx, std::string_view name) override;

  // Mirrors `value` under `key` when it is a certificate key, unless the
  // mirror already holds these bytes; a failure is logged only.
  void keep(const base::Context& ctx, std::string_view key, std::string_view value);
  // Whether `err` means the server could not be reached (or failed on its
  // side), as opposed to an answer.
  static bool unreachable(const base::Failure& err);

 private:
  void logLocal(const base::Failure& err) const;

  std::shared_ptr<serverStorage> remote_;
  std::shared_ptr<acme::Storage> local_;
  LogFunc logf_;
};

// The mirror of the certificates in a state directory.
inline constexpr std::string_view kEntryCertsDir = "entry-certs";
inline constexpr std::string_view kSidecarCertsDir = "sidecar-certs";

// The path of `domain`'s sidecar certificate file in `stateDir`, or ""
// when there is no state directory or the name could leave the folder.
std::string sidecarCertPath(std::string_view stateDir, std::string_view domain);

// Writes `bytes` to `path` through "<path>.tmp" (mode 0600) and one
// rename, making the folders (0700) first. The first failing step's error
// comes back unchanged; a ".tmp" file left by a failure stays.
base::Status writePrivate(const std::string& path, std::string_view bytes);

// The SHA-256 of the first certificate of a PEM text, 64 lower-case hex
// digits; "" without a certificate block.
std::string leafFingerprint(std::string_view pem);

}  // namespace kestramar::agent
