#pragma once
// Helpers of logging a node in: the server URL as the agent stores it, and
// the HTTP client that reaches the control server.

#include <memory>
#include <string>
#include <string_view>

#include "internal/controlclient/http_client.h"
#include "platform/base/result.h"
#include "platform/http/dial.h"

namespace kestramar::agent {

// How long the server key may take to come at a login.
inline constexpr std::chrono::seconds kKeyFetchTimeout{20};
// The pause after a failed wait request of a pending login.
inline constexpr std::chrono::seconds kLoginRetry{2};
// A pending login lasts until the server's expiry plus this.
inline constexpr std::chrono::seconds kLoginGrace{60};

// Blanks trimmed, "https://" put in front of a bare host, one trailing "/"
// dropped; blank input gives "".
std::string normalizeServer(std::string_view server);

// An HTTP client with the environment's proxy, dialling through `dial`
// when given, trusting the certificates of `serverCA` besides the system's
// ("server CA: no certificates found" when the text holds none).
base::Result<std::shared_ptr<controlclient::HTTPClient>> httpClient(const std::string& serverCA, http::DialFunc dial);

}  // namespace kestramar::agent
