// Any bytes to a responder core that has one peer, and to an initiator
// core awaiting that peer's response. Built with KM_FUZZ_WRITE_SEEDS it is
// instead a program that writes a valid message of each type (under the
// same fixed keys) into the directory it is given.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/wireguard/core.h"

namespace kestramar::wireguard {
namespace {

class Capture final : public Output {
 public:
  void Send(const netip::AddrPort&, Bytes d) override {
    if (!d.empty() && d[0] >= 1 && d[0] <= 4) last[d[0]] = std::vector<std::uint8_t>(d.begin(), d.end());
  }
  void Deliver(const Key&, Bytes) override {}
  void OnEvent(const Event&) override {}
  std::vector<std::uint8_t> last[5];
};

Key Fixed(std::uint8_t v) {
  Key::Bytes32 b;
  b.fill(v);
  return Key(b).Clamped();
}

struct World {
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  Capture out_a, out_b;
  std::unique_ptr<Core> a, b;
  Key pa = *Fixed(1).Public(), pb = *Fixed(2).Public();
  netip::AddrPort addr_a{netip::Addr::V4(10, 0, 0, 1), 1000}, addr_b{netip::Addr::V4(10, 0, 0, 2), 2000};

  World() {
    a = std::move(*Core::Make(CoreOptions{Fixed(1), &clock, &out_a, nullptr, {}}));
    b = std::move(*Core::Make(CoreOptions{Fixed(2), &clock, &out_b, nullptr, {}}));
    if (!a->AddPeer({pb, {}, addr_b, {}}) || !b->AddPeer({pa, {}, addr_a, {}})) std::abort();
    a->Initiate(pb);
  }

  // Keeps the initiator awaiting a response.
  void Rearm() {
    if (a->State(pb)->handshake_in_flight) return;
    clock.Advance(std::chrono::seconds(6));
    a->Initiate(pb);
  }
};

}  // namespace
}  // namespace kestramar::wireguard

using kestramar::wireguard::World;

#ifndef KM_FUZZ_WRITE_SEEDS

// g++ traces float comparisons (in the formatting library) through hooks
// that clang 14's libFuzzer runtime does not define.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  std::vector<std::uint8_t> copy(data, data + size);
  world->b->Receive(world->addr_a, copy);
  copy.assign(data, data + size);
  world->a->Receive(world->addr_b, copy);
  world->Rearm();
  return 0;
}

#else

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  World w;
  auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  auto init = w.out_a.last[1];
  write("initiation", init);
  w.b->SetUnderLoad(true);
  w.b->Receive(w.addr_a, init);
  write("cookie_reply", w.out_b.last[3]);
  w.b->SetUnderLoad(false);
  init = w.out_a.last[1];
  w.b->Receive(w.addr_a, init);
  auto resp = w.out_b.last[2];
  write("response", resp);
  w.a->Receive(w.addr_b, resp);
  write("transport", w.out_a.last[4]);
  return w.out_a.last[4].empty() ? 1 : 0;
}

#endif
