#pragma once
// The independent OpenID Connect provider of tests/peers (op.mjs) on
// loopback, and the browser's part of a sign-in at it (signin.mjs), for the
// tests of the upstream client and of the upstream sign-in. The test
// target defines KM_TEST_PEERS_SOURCE and KM_TEST_PEERS_INSTALL.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/core/idp_client.h"
#include "internal/core/idps.h"
#include "internal/netguard/netguard.h"
#include "platform/base/result.h"
#include "platform/base/testing/shell.h"
#include "tests/common/process.h"

namespace kestramar::core::testing {

// Where scripts/setup.sh installed the packages of tests/peers.
inline std::filesystem::path PeersInstall() {
  const char* deps = std::getenv("KESTRAMAR_DEPS_DIR");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  namespace fs = std::filesystem;
  const fs::path root = deps != nullptr    ? fs::path(deps)
                        : cache != nullptr ? fs::path(cache) / "kestramar"
                                           : fs::path(home != nullptr ? home : "/root") / ".cache" / "kestramar";
  return root / KM_TEST_PEERS_INSTALL;
}

// The guarded client of the identity-provider code through its test seam,
// which admits 127.0.0.1 and no other address.
inline std::shared_ptr<const oidc::HTTPClient> LoopbackIdpHTTP() {
  const auto only = *netip::Addr::Parse("127.0.0.1");
  netguard::ClientOptions seam;
  seam.address_check_for_tests = [only](const netip::Addr& a) { return a == only; };
  return idp::GuardedHTTP(std::make_shared<netguard::Client>(idp::Manager::kHTTPTimeout, seam));
}

inline std::string ShellQuote(const std::string& s) { return "'" + s + "'"; }

// One run of op.mjs on 127.0.0.1. Starting it again on the same port gives
// the same issuer with new signing keys.
class OpPeer {
 public:
  explicit OpPeer(int port = 0) { Start(port); }

  void Restart() {
    proc_.reset();  // killed by its pid and waited for
    Start(port_);
  }
  const std::string& issuer() const { return issuer_; }

  // Replaces the answer to the next request to a path (see op.mjs).
  void Next(const std::string& query) const {
    const auto r = base::testutil::Sh("curl -sf --max-time 10 -X POST " + ShellQuote(issuer_ + "/test/next?" + query));
    if (r.status != 0) ADD_FAILURE() << "next " << query << ": " << r.out;
  }

  // Requests the provider has seen for a path.
  int Count(const std::string& path) const {
    const auto r = base::testutil::Sh("curl -s --max-time 10 " + ShellQuote(issuer_ + "/test/counts"));
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(r.out, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "counts: " << r.out;
      return -1;
    }
    const auto* n = v.as_object().if_contains(path);
    return n != nullptr ? static_cast<int>(n->to_number<int>()) : 0;
  }

 private:
  void Start(int port) {
    const std::string cmd = fmt::format("cd {} && exec node {} {}", ShellQuote(PeersInstall().string()),
                                        ShellQuote(std::string(KM_TEST_PEERS_SOURCE) + "/op.mjs"), port);
    proc_ = std::make_unique<testutil::Process>("/bin/sh", std::vector<std::string>{"-c", cmd}, testutil::Env{});
    const std::string ready = "op: ready ";
    if (!proc_->WaitForStderr(ready, std::chrono::seconds(60))) {
      throw std::runtime_error("op.mjs did not start: " + proc_->err());
    }
    const std::string& err = proc_->err();
    const auto at = err.find(ready) + ready.size();
    issuer_ = err.substr(at, err.find('\n', at) - at);
    port_ = std::stoi(issuer_.substr(issuer_.rfind(':') + 1));
  }

  std::unique_ptr<testutil::Process> proc_;
  std::string issuer_;
  int port_ = 0;
};

// One provider for the tests of a suite: started by the suite's
// SetUpTestSuite when node and the packages are there, stopped by its
// TearDownTestSuite. A test's SetUp skips when NodeMissing and fails on a
// Problem.
class SharedOpPeer {
 public:
  static void Start() {
    if (NodeMissing() || !Installed()) return;
    try {
      peer_ = new OpPeer();
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  static void Stop() {
    delete peer_;
    peer_ = nullptr;
  }
  static bool NodeMissing() { return base::testutil::Sh("command -v node").status != 0; }
  // Empty when the peer runs; else why not.
  static std::string Problem() {
    if (!Installed()) return PeersInstall().string() + " is missing: run scripts/setup.sh";
    return failure_;
  }
  static const OpPeer& Get() { return *peer_; }

 private:
  static bool Installed() { return std::filesystem::exists(PeersInstall() / ".installed"); }
  inline static OpPeer* peer_ = nullptr;
  inline static std::string failure_;
};

// A fixture over `Base` whose suite shares one provider: its SetUp skips
// without node, fails on a Problem, then runs Base's.
template <class Base = ::testing::Test>
class WithSharedOpPeer : public Base {
 protected:
  static void SetUpTestSuite() { SharedOpPeer::Start(); }
  static void TearDownTestSuite() { SharedOpPeer::Stop(); }
  void SetUp() override {
    if (SharedOpPeer::NodeMissing()) GTEST_SKIP() << "node is not installed";
    ASSERT_EQ(SharedOpPeer::Problem(), "");
    Base::SetUp();
  }
};

// An enabled provider of an organisation at `issuer` (op.mjs) with client
// "kestra", every scope the provider knows and its role claims, whose role
// "editor" maps to admin.
inline IdpInput PeerIdpInput(const std::string& issuer) {
  IdpInput in;
  in.Name = "Peer";
  in.Preset = "generic";
  in.Issuer = issuer;
  in.ClientID = "kestra";
  in.ClientSecret = "kestra-secret";
  in.Scopes = {"openid", "email", "profile", "groups", "roles", "offline_access"};
  in.RolesClaimPath = "realm_access.roles";
  in.RolesClaimFormat = "string_array";
  in.Enabled = true;
  in.RoleMappings = {{"editor", "admin"}};
  return in;
}

// The browser's part of a sign-in (tests/peers/signin.mjs): the callback
// URL the provider redirects to (public URL "https://km.test"), without
// its final line break.
inline base::Result<std::string> CallbackURL(const std::string& auth_url, const std::string& login) {
  auto r = base::testutil::Sh(fmt::format("timeout 60 node {} {} {} 2>&1",
                                          ShellQuote(std::string(KM_TEST_PEERS_SOURCE) + "/signin.mjs"),
                                          ShellQuote(auth_url), ShellQuote(login)));
  const std::string prefix = "https://km.test/auth/callback?";
  if (r.status != 0 || !r.out.starts_with(prefix)) return base::Fail("sign-in at the provider: " + r.out);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return std::move(r.out);
}

// The code of that callback URL.
inline base::Result<std::string> Browse(const std::string& auth_url, const std::string& login) {
  KM_ASSIGN_OR_RETURN(const std::string url, CallbackURL(auth_url, login));
  const auto at = url.find("code=");
  if (at == std::string::npos) return base::Fail("no code in " + url);
  const auto end = url.find('&', at);
  return url.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

}  // namespace kestramar::core::testing
