#pragma once
// The organisation's CA in the operating system's store of trusted roots.
//
// When the node's map asks its devices to trust the organisation's CA, the
// agent installs the certificate through a TrustStore, replaces it when it
// changes and removes it when the map stops asking or the node logs out.
// The installed one is recorded in "state.json", so that exactly that one
// is removed later, after a restart too.

#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/state.h"
#include "internal/controlproto/proto.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"

namespace kestramar::agent {

// Where a certificate is installed. `name` is the certificate's name (see
// caName), `pem` its PEM text.
class TrustStore {
 public:
  virtual ~TrustStore() = default;
  virtual base::Task<base::Status> Install(base::Context ctx, std::string name, std::string pem) = 0;
  virtual base::Task<base::Status> Remove(base::Context ctx, std::string name, std::string pem) = 0;
};

// The prefix of every installed certificate's name.
inline constexpr std::string_view kCANamePrefix = "kestramar-";

// The certificate the map asks to be installed: the map's state is
// "active", its CA is to be installed and its PEM is not empty.
std::optional<trustedCA> wantedCA(const controlproto::Netmap* nm);

// Whether `name` is "kestramar-" and 1 to 63 of [a-z0-9-]; only such names
// become file names.
bool validCAName(std::string_view name);

// The DER bytes of the first PEM block of `pem`, which must be a
// "CERTIFICATE"; else "no certificate in PEM".
base::Result<std::string> certDER(std::string_view pem);

}  // namespace kestramar::agent
