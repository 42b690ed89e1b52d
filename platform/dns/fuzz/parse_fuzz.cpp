// libFuzzer target for Parse: any input either fails cleanly or parses into
// a message that packs, and whose packing parses back to the same message
// and packs to the same bytes (the round trip is stable).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestramar::dns;
  Message m;
  if (!Parse({data, size}, m)) return 0;
  std::vector<std::uint8_t> wire;
  // Pack may refuse what the wire carried only in forms it cannot write
  // back (an over-long name once escaped is still the same bytes): it must
  // not, since every parsed name came from the wire.
  if (!Pack(m, wire)) std::abort();
  Message again;
  if (!Parse(wire, again)) std::abort();
  if (!(again == m)) std::abort();
  std::vector<std::uint8_t> wire2;
  if (!Pack(again, wire2) || wire2 != wire) std::abort();
  return 0;
}
