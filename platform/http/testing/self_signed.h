#pragma once
// Tests only: a self-signed ECDSA P-256 certificate made by the openssl
// tool, for servers under test that clients reach with verification off
// or with the certificate pinned.

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/base/result.h"
#include "platform/base/testing/shell.h"
#include "platform/http/tls.h"

namespace kestramar::http::testing {

// Writes c.pem and k.pem into `dir` (made if missing) for the subject
// CN=`common_name`, and loads them.
inline base::Result<std::shared_ptr<const Certificate>> SelfSigned(const std::filesystem::path& dir,
                                                                   const std::string& common_name = "localhost") {
  std::filesystem::create_directories(dir);
  auto gen = base::testutil::Sh(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                            "-days 2 -subj /CN={1} -keyout {0}/k.pem -out {0}/c.pem 2>&1",
                                            dir.string(), common_name));
  if (gen.status != 0) return base::Fail("openssl req: " + gen.out);
  return Certificate::LoadFiles((dir / "c.pem").string(), (dir / "k.pem").string());
}

}  // namespace kestramar::http::testing
