// libFuzzer target: the discovery header and plaintext parsers, and the
// receiver that runs them, over arbitrary datagrams and plaintexts.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/mesh/disco.h"
#include "platform/mesh/discovery.h"

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar;
using namespace kestramar::mesh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto h = disco::ParseHeader(in)) {
    if (h->box.size() + disco::kHeaderSize != size) __builtin_trap();
  }
  if (auto m = disco::ParsePlaintext(in)) {
    if (auto* r = std::get_if<disco::Reach>(&*m); r && r->count > disco::kMaxReach) __builtin_trap();
  }
  // A receiver that knows one peer whose key id the input may carry.
  static Metrics metrics;
  static Discovery receiver = [] {
    Key priv{};
    priv[0] = 1;
    Discovery d(priv, metrics);
    Key peer_priv{};
    peer_priv[0] = 2;
    NodeRecord r;
    r.node_key[0] = 9;
    r.disco_key = disco::PublicOf(peer_priv);
    d.SetPeers(std::span(&r, 1));
    return d;
  }();
  static_cast<void>(receiver.Open(in));
  return 0;
}
