#pragma once
// Control service messages of a gateway's entry proxy and sidecar: sign-in
// sessions, certificate storage, ACME challenges, certificates and identity
// assertions.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/controlproto/proto.h"

namespace kestramar::controlproto {

struct EntryRedeemRequest {
  std::string code{};
  std::string domain{};
  friend bool operator==(const EntryRedeemRequest&, const EntryRedeemRequest&) = default;
};

struct EntryCheckRequest {
  std::string token{};
  std::string domain{};
  friend bool operator==(const EntryCheckRequest&, const EntryCheckRequest&) = default;
};

struct EntrySession {
  std::string token{};  // only from "/entry/redeem"
  UserRef user{};
  std::vector<std::string> groups{};
  std::string assertion{};
  Time expires{};
  friend bool operator==(const EntrySession&, const EntrySession&) = default;
};

struct StorageRequest {
  std::string op{};
  std::string key{};
  std::string value{};  // bytes; base64 in JSON
  bool recursive = false;
  friend bool operator==(const StorageRequest&, const StorageRequest&) = default;
};

struct StorageResponse {
  std::string value{};  // bytes; base64 in JSON
  bool exists = false;
  std::vector<std::string> keys{};
  std::int64_t size = 0;
  Time modified{};
  bool isTerminal = false;
  friend bool operator==(const StorageResponse&, const StorageResponse&) = default;
};

struct ACMERequest {
  std::string name{};
  std::string value{};
  bool present = false;
  friend bool operator==(const ACMERequest&, const ACMERequest&) = default;
};

struct CertRequest {
  std::string domain{};
  friend bool operator==(const CertRequest&, const CertRequest&) = default;
};

struct CertResponse {
  std::string certPem{};
  std::string keyPem{};
  friend bool operator==(const CertResponse&, const CertResponse&) = default;
};

struct AssertionRequest {
  std::string peer{};
  std::string domain{};
  friend bool operator==(const AssertionRequest&, const AssertionRequest&) = default;
};

struct AssertionResponse {
  std::string assertion{};
  Time expires{};
  friend bool operator==(const AssertionResponse&, const AssertionResponse&) = default;
};

}  // namespace kestramar::controlproto
