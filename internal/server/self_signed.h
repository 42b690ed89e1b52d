#pragma once
// The self-signed certificate that answers every name but the public host.
//
// Kept as "tls/selfsigned.crt" and "tls/selfsigned.key" under the data
// directory; reused while more than 30 days remain, otherwise (or when a
// file is missing, unreadable or the pair does not match) replaced by a
// new pair: ECDSA P-256, subject "Kestramar instance", valid from an hour
// ago for one calendar year, for "localhost", 127.0.0.1 and ::1, server
// authentication only.

#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/http/tls.h"

namespace kestramar::server {

inline constexpr std::string_view kSelfSignedCommonName = "Kestramar instance";

base::Result<std::shared_ptr<const http::Certificate>> selfSigned(const std::string& data_dir,
                                                                  const base::Clock& clock);

}  // namespace kestramar::server
