// relay_load: the relay server and its load, in two processes
// (bench/relay.sh pins the server to one core and the load to others).
//
//   relay_load stub ADDRESS        an admission stub that allows every key,
//                                  for a server in another process; prints
//                                  "stub URL"; ends on SIGINT or SIGTERM
//   relay_load serve ADDRESS DIR [VERIFY_URL]
//                                  the relay over TLS on ADDRESS with a
//                                  self-signed certificate made in DIR,
//                                  admitting through VERIFY_URL or else
//                                  through a stub of its own on loopback
//                                  (whose work then counts as the server's);
//                                  prints the raw seal-plus-open rate of
//                                  AES-256-GCM on 16 KiB records on this
//                                  core, then "listening ADDRESS PIN"; ends
//                                  on SIGINT or SIGTERM
//   relay_load flood ADDRESS PIN SIZE SECONDS PAIRS
//                                  PAIRS senders each send SIZE-byte datagrams
//                                  to a receiver of their own as fast as the
//                                  queues take them; prints frames/s and
//                                  payload MB/s received
//   relay_load rtt ADDRESS PIN RATE SECONDS
//                                  one pair: A sends RATE datagrams a second
//                                  to B, which echoes them; prints p50 and p99
//   relay_load setup ADDRESS PIN COUNT PARALLEL
//                                  COUNT clients connect (TLS, upgrade, proof,
//                                  admission), PARALLEL at a time; prints
//                                  set-ups per second
//   relay_load idle ADDRESS PIN COUNT SECONDS [KEYS]
//                                  COUNT clients connect and stay idle;
//                                  prints "ready" once all are up, holds them
//                                  SECONDS, then ends. KEYS: a file of
//                                  private keys in hex, one a line, for a
//                                  relay that admits only those

#include <malloc.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/encoding.h"
#include "platform/base/read_file.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/http/tls_client.h"
#include "platform/relay/client.h"
#include "platform/relay/server.h"

using namespace kestramar;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Seal plus open of 16 KiB records with AES-256-GCM, bytes a second.
double SealOpenRate() {
  unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
  std::vector<unsigned char> in(16384, 7), out(16384 + 16), back(16384);
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_DecryptInit_ex(d, EVP_aes_256_gcm(), nullptr, key, iv);
  std::size_t bytes = 0;
  const auto start = Steady::now();
  while (Steady::now() - start < 1s) {
    for (int i = 0; i < 64; ++i) {
      int n = 0;
      EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(e, out.data(), &n, in.data(), static_cast<int>(in.size()));
      EVP_EncryptFinal_ex(e, out.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag);
      EVP_DecryptInit_ex(d, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(d, back.data(), &n, out.data(), static_cast<int>(in.size()));
      EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(d, back.data() + n, &n) != 1) std::abort();
      bytes += in.size();
    }
  }
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  return static_cast<double>(bytes) / std::chrono::duration<double>(Steady::now() - start).count();
}

// Blocks until SIGINT or SIGTERM; SIGUSR1 runs `on_usr1` meanwhile.
void WaitForTheEnd(const std::function<void()>& on_usr1) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int sig = 0; sigwait(&set, &sig) == 0 && sig == SIGUSR1;) on_usr1();
}

http::Handler AllowEveryone() {
  return http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("{\"Allow\":true}"); });
}

int Stub(const std::string& address) {
  http::Runtime rt(1, 1);
  http::ServerOptions vo;
  vo.handler = AllowEveryone();
  http::Server stub(rt.io(), std::move(vo));
  auto ln = http::ListenTcp(rt.io(), address);
  if (!ln) {
    std::fprintf(stderr, "%s\n", ln.error().message().c_str());
    return 1;
  }
  std::printf("stub http://%s/admit\n", (*ln)->Addr().c_str());
  std::fflush(stdout);
  stub.Serve(std::move(*ln), nullptr);
  WaitForTheEnd([] {});
  stub.Close();
  return 0;
}

int Serve(const std::string& address, const std::string& dir, std::string url) {
  std::printf("seal+open aes-256-gcm 16KiB: %.1f MB/s\n", SealOpenRate() / 1e6);
  std::filesystem::create_directories(dir);
  const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                          "-subj /CN=relay.bench -keyout " + dir + "/k.pem -out " + dir + "/c.pem >/dev/null 2>&1";
  if (std::system(gen.c_str()) != 0) return 1;
  auto cert = http::Certificate::LoadFiles(dir + "/c.pem", dir + "/k.pem");
  if (!cert) return 1;
  http::Runtime rt(1, 1);
  base::SystemClock clock;
  http::ServerOptions vo;
  vo.handler = AllowEveryone();
  http::Server verifier(rt.io(), std::move(vo));
  if (url.empty()) {
    auto vln = http::ListenTcp(rt.io(), "127.0.0.1:0");
    if (!vln) return 1;
    url = "http://" + (*vln)->Addr() + "/admit";
    verifier.Serve(std::move(*vln), nullptr);
  }

  relay::ServerOptions ro;
  ro.private_key = relay::NewPrivateKey();
  ro.verify_url = url;
  ro.clock = &clock;
  ro.executor = rt.io().get_executor();
  auto server = relay::Server::New(std::move(ro));
  if (!server) return 1;
  if (!(*server)->Start(base::Context::Background())) return 1;
  http::TlsServerOptions t;
  t.default_certificate = *cert;
  t.alpn = {"http/1.1"};
  auto tls = http::TlsContext::NewServer(t);
  http::ServerOptions so;
  so.tls = *tls;
  so.handler = (*server)->UpgradeHandler();
  http::Server front(rt.io(), std::move(so));
  auto ln = http::ListenTcp(rt, address);
  if (!ln) {
    std::fprintf(stderr, "%s\n", ln.error().message().c_str());
    return 1;
  }
  const std::string addr = (*ln)->Addr();
  front.Serve(std::move(*ln), nullptr);
  const std::string der = (*cert)->LeafDer();
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  std::printf("listening %s sha256-raw:%s\n", addr.c_str(),
              base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), 32)).c_str());
  std::fflush(stdout);
  // SIGUSR1: the heap's figures (what is in use and what is free).
  WaitForTheEnd([&] {
    const struct mallinfo2 mi = mallinfo2();
    std::printf("heap in use %zu KiB, free %zu KiB, clients %zu\n", mi.uordblks / 1024, mi.fordblks / 1024,
                (*server)->Clients());
    std::fflush(stdout);
  });
  front.Close();
  (*server)->Close();
  verifier.Close();
  return 0;
}

// The load side's clients.
struct Load {
  http::Runtime rt{4, 1};
  base::SystemClock clock;
  std::string address, pin;
  std::shared_ptr<http::TlsClientConfig> tls = *http::TlsClientConfig::New("");
  std::vector<std::unique_ptr<relay::Client>> clients;
  std::mutex mu;
  std::condition_variable cv;
  int up = 0;

  relay::Client& Add(std::function<void(const relay::Key&, std::string_view)> on_datagram = nullptr,
                     std::optional<relay::Key> key = std::nullopt) {
    relay::ClientOptions o;
    o.private_key = key ? *key : relay::NewPrivateKey();
    o.node.ipv4 = address.substr(0, address.rfind(':'));
    o.node.port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    o.node.cert_name = pin;
    o.tls_config = tls;
    o.clock = &clock;
    o.executor = rt.io().get_executor();
    o.on_datagram = std::move(on_datagram);
    o.on_state = [this](bool is_up, const std::string&) {
      std::lock_guard lock(mu);
      if (is_up) ++up;
      cv.notify_all();
    };
    auto c = relay::Client::New(std::move(o));
    if (!c) std::abort();
    if (!(*c)->Start(base::Context::Background())) std::abort();
    clients.push_back(std::move(*c));
    return *clients.back();
  }
  bool WaitUp(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return up >= n; });
  }
  ~Load() {
    for (auto& c : clients) c->Close();
  }
};

int Flood(Load& load, std::size_t size, double seconds, int pairs) {
  std::atomic<std::uint64_t> frames{0};
  std::vector<relay::Client*> senders, receivers;
  for (int i = 0; i < pairs; ++i) {
    receivers.push_back(&load.Add([&](const relay::Key&, std::string_view) { frames.fetch_add(1, std::memory_order_relaxed); }));
    senders.push_back(&load.Add());
  }
  for (auto* c : receivers) c->Connect();
  for (auto* c : senders) c->Connect();
  if (!load.WaitUp(2 * pairs, 30s)) return 1;
  const std::string payload(size, 'p');
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    threads.emplace_back([&, i] {
      const relay::Key dst = receivers[i]->PublicKey();
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 32; ++k) senders[i]->Send(dst, payload);
        std::this_thread::yield();
      }
    });
  }
  std::this_thread::sleep_for(1s);  // warm up
  const std::uint64_t f0 = frames.load();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t f1 = frames.load();
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  const double fps = static_cast<double>(f1 - f0) / secs;
  std::printf("size %zu pairs %d frames/s %.0f payload MB/s %.1f\n", size, pairs, fps, fps * static_cast<double>(size) / 1e6);
  return 0;
}

int Rtt(Load& load, double rate, double seconds) {
  relay::Client* b_ptr = nullptr;
  std::mutex mu;
  std::vector<double> samples;
  relay::Client& a = load.Add([&](const relay::Key&, std::string_view d) {
    std::int64_t sent;
    std::memcpy(&sent, d.data(), sizeof sent);
    const double us = static_cast<double>(Steady::now().time_since_epoch().count() - sent) / 1e3;
    std::lock_guard lock(mu);
    samples.push_back(us);
  });
  relay::Client& b = load.Add([&](const relay::Key& src, std::string_view d) { b_ptr->Send(src, d); });
  b_ptr = &b;
  a.Connect();
  b.Connect();
  if (!load.WaitUp(2, 30s)) return 1;
  const auto gap = std::chrono::duration<double>(1.0 / rate);
  const auto end = Steady::now() + std::chrono::duration<double>(seconds);
  auto next = Steady::now();
  std::string d(64, 'r');
  while (Steady::now() < end) {
    const std::int64_t now = Steady::now().time_since_epoch().count();
    std::memcpy(d.data(), &now, sizeof now);
    a.Send(b.PublicKey(), d);
    next += std::chrono::duration_cast<Steady::duration>(gap);
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  if (samples.empty()) return 1;
  std::sort(samples.begin(), samples.end());
  std::printf("rtt at %.0f/s: %zu samples p50 %.0f us p99 %.0f us\n", rate, samples.size(),
              samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
  return 0;
}

int Setup(Load& load, int count, int parallel) {
  const auto t0 = Steady::now();
  for (int done = 0; done < count;) {
    const int batch = std::min(parallel, count - done);
    for (int i = 0; i < batch; ++i) load.Add().Connect();
    if (!load.WaitUp(done + batch, 60s)) return 1;
    // Close the batch so that the server's count stays flat.
    for (int i = 0; i < batch; ++i) load.clients[static_cast<std::size_t>(done + i)]->Close();
    done += batch;
  }
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  std::printf("setups %d in %.2f s: %.0f/s\n", count, secs, count / secs);
  return 0;
}

// The private keys in hex of the file at `path`, one a line.
std::vector<relay::Key> ReadKeys(const std::string& path) {
  std::vector<relay::Key> keys;
  auto text = base::ReadWholeFile(path);
  if (!text) return keys;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    auto raw = base::HexDecode(std::string_view(*text).substr(at, end - at));
    if (raw && raw->size() == 32) {
      relay::Key k;
      std::memcpy(k.data(), raw->data(), 32);
      keys.push_back(k);
    }
    at = end + 1;
  }
  return keys;
}

int Idle(Load& load, int count, double seconds, const std::vector<relay::Key>& keys) {
  if (!keys.empty() && keys.size() < static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "idle: %zu keys for %d clients\n", keys.size(), count);
    return 2;
  }
  for (int i = 0; i < count; ++i) {
    std::optional<relay::Key> key;
    if (!keys.empty()) key = keys[static_cast<std::size_t>(i)];
    load.Add(nullptr, key).Connect();
    if (i % 200 == 199 && !load.WaitUp(i + 1, 60s)) return 1;
  }
  if (!load.WaitUp(count, 120s)) return 1;
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "stub") return Stub(a[1]);
  if ((a.size() == 3 || a.size() == 4) && a[0] == "serve") return Serve(a[1], a[2], a.size() == 4 ? a[3] : "");
  if (a.size() < 3) {
    std::fprintf(stderr, "usage: see the head of bench/relay_load.cpp\n");
    return 2;
  }
  Load load;
  load.address = a[1];
  load.pin = a[2];
  if (a[0] == "flood" && a.size() == 6) return Flood(load, std::stoul(a[3]), std::stod(a[4]), std::stoi(a[5]));
  if (a[0] == "rtt" && a.size() == 5) return Rtt(load, std::stod(a[3]), std::stod(a[4]));
  if (a[0] == "setup" && a.size() == 5) return Setup(load, std::stoi(a[3]), std::stoi(a[4]));
  if (a[0] == "idle" && (a.size() == 5 || a.size() == 6))
    return Idle(load, std::stoi(a[3]), std::stod(a[4]), a.size() == 6 ? ReadKeys(a[5]) : std::vector<relay::Key>{});
  std::fprintf(stderr, "usage: see the head of bench/relay_load.cpp\n");
  return 2;
}
