#pragma once
// For the channel's tests against the Python peer: a TLS listener on
// loopback with a certificate made by openssl for the run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/http/tls.h"

namespace kestramar::control {

// The checkout: KM_SOURCE_DIR as the test runner sets it, else the working
// folder when it is the checkout, else two levels up (this package's folder).
inline std::string SourceDir() {
  if (const char* root = std::getenv("KM_SOURCE_DIR")) return root;
  if (std::filesystem::exists("tests/ctrlpeer/peer.py")) return ".";
  return "../..";
}

class LoopbackTLS {
 public:
  ~LoopbackTLS() {
    if (server_) server_->Close();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Makes the certificate in a folder of its own and serves `handler` on
  // 127.0.0.1 at a free port. Use with ASSERT_NO_FATAL_FAILURE.
  void Serve(boost::asio::io_context& io, http::Handler handler, const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("km-{}-{}", name, getpid());
    std::filesystem::create_directories(dir_);
    const int st = std::system(
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout {0}/k.pem -out {0}/c.pem "
                    ">/dev/null 2>&1",
                    dir_.string())
            .c_str());
    ASSERT_EQ(st, 0);
    auto cert = http::Certificate::LoadFiles((dir_ / "c.pem").string(), (dir_ / "k.pem").string());
    ASSERT_TRUE(cert);
    http::TlsServerOptions t;
    t.default_certificate = *cert;
    t.alpn = {"http/1.1"};
    auto tls = http::TlsContext::NewServer(t);
    ASSERT_TRUE(tls);
    http::ServerOptions o;
    o.handler = std::move(handler);
    o.tls = *tls;
    server_ = std::make_unique<http::Server>(io, std::move(o));
    auto ln = http::ListenTcp(io, "127.0.0.1:0");
    ASSERT_TRUE(ln);
    base_ = "https://127.0.0.1:" + (*ln)->Addr().substr((*ln)->Addr().rfind(':') + 1);
    server_->Serve(std::move(*ln), [](base::Status) {});
  }
  void Close() {
    if (server_) server_->Close();
  }
  // "https://127.0.0.1:PORT".
  const std::string& Base() const { return base_; }
  std::string CAFile() const { return (dir_ / "c.pem").string(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

}  // namespace kestramar::control
