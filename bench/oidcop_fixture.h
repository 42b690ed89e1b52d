#pragma once
// The running executable of the provider benchmarks: a data directory the
// preparing tool of tests/oidcop seeded (organisation "acme", its owner
// with a web session, the confidential, public and ES256 clients), the
// server on it with the organisation's key set made, the pinning of the
// server's and the clients' threads and the server's CPU accounting.
// KM_SERVER_BIN and KM_OIDCOP_SEED name the two programs. HTTPClient is
// one client of it: a keep-alive connection with a cookie jar.

#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace kestramar::bench {

// The seeded data directory and the server on it, shared by all threads.
struct OIDCServer {
  base::testutil::TempDir dir{"km-oidcop-bench-"};
  testutil::Served server;
  std::map<std::string, std::string> seed;
  std::string error;

  OIDCServer() {
    const std::string key = base::Base64Encode(std::string(32, 'b'));
    const std::string url = "https://op.bench.test";
    const std::string data = dir.File("data");
    const auto seeded = base::testutil::Sh(std::string(KM_OIDCOP_SEED) + " '" + data + "' '" + key + "' '" + url + "'");
    if (seeded.status != 0) {
      error = "seed: " + seeded.out;
      return;
    }
    seed = testutil::SeedLines(seeded.out);
    server = testutil::Served::Start(KM_SERVER_BIN, url, key, data);
    error = server.error;
    if (error.empty()) MakeKeySet();
  }
  ~OIDCServer() { server.Stop(); }

 private:
  // The organisation's first key set (an RSA and a P-256 key, made by the
  // first request that signs or lists them) is made now, so that no timed
  // loop counts the key generation.
  void MakeKeySet();
};

inline OIDCServer& SharedOIDCServer() {
  static OIDCServer f;
  return f;
}

// The server's processors (every thread of it): 0 to cpus - 1, or all
// when cpus is 0.
inline void PinServer(const OIDCServer& f, long cpus) {
  const long n = cpus > 0 ? cpus : sysconf(_SC_NPROCESSORS_ONLN);
  base::testutil::Sh("taskset -a -p -c 0-" + std::to_string(n - 1) + " " + std::to_string(f.server.process->pid()) +
                     " >/dev/null");
}

// The server's user and system CPU seconds so far, read from its stat
// file directly (a shell would take milliseconds inside a timed loop).
inline double ServerCPU(const OIDCServer& f) {
  std::ifstream in("/proc/" + std::to_string(f.server.process->pid()) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis, from the third on:
  // utime and stime are the 14th and 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The text of a JSON member holding a plain string (tokens, codes).

// One client: a keep-alive connection with an in-memory cookie jar.
class HTTPClient {
 public:
  explicit HTTPClient(const std::string& cookie) : curl_(curl_easy_init(), curl_easy_cleanup) {
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);  // the self-signed certificate, on loopback
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(c, CURLOPT_COOKIELIST,
                     ("Set-Cookie: __Host-kestramar_session=" + cookie + "; Path=/; Secure; HttpOnly").c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 keep-alive by default; KM_BENCH_H2 asks for HTTP/2.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                     std::getenv("KM_BENCH_H2") ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (std::getenv("KM_BENCH_VERBOSE")) curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
  // Status, Location and body of a GET (with a bearer token when given)
  // or, with a form, of a POST.
  long Send(const std::string& url, const std::string* form = nullptr, const std::string& bearer = "") {
    CURL* c = curl_.get();
    body_.clear();
    location_.clear();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (form) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* headers = nullptr;
    if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      body_ = curl_easy_strerror(rc);
      return 0;
    }
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location) location_ = location;
    return status;
  }
  const std::string& body() const { return body_; }
  const std::string& location() const { return location_; }

 private:
  std::unique_ptr<CURL, void (*)(CURL*)> curl_;
  std::string body_, location_;
};

inline void OIDCServer::MakeKeySet() {
  HTTPClient c(seed["cookie"]);
  if (const long status = c.Send("https://" + server.addr + "/o/acme/oauth/keys"); status != 200) {
    error = "key set: status " + std::to_string(status) + ": " + c.body();
  }
}

// This thread on the processors the server does not use (cpus to the
// last) while the server has fewer than all (PinServer), else on all of
// them, so that a client never takes the server's processor.
inline void PinClientThread(long cpus) {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (long i = cpus > 0 && cpus < n ? cpus : 0; i < n; ++i) CPU_SET(static_cast<int>(i), &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace kestramar::bench
