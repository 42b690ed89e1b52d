#pragma once
// The keys of a generated organisation's devices, as ctrl_synth_seed writes
// them and ctrl_loadgen speaks with them: the node key is the policy
// fixtures' key of the device id, the machine key is derived from it, so
// that neither program needs the other's output beyond the ids.

#include <string_view>

#include "internal/controlproto/keys.h"
#include "internal/policy/fixture.h"

namespace kestramar::bench {

inline controlproto::MachinePrivate SynthMachine(std::string_view device_id) {
  controlproto::KeyBytes b = policy::FixtureKey(device_id).bytes();
  // Any fixed change gives a key of its own; X25519 clamps the scalar.
  for (auto& byte : b) byte ^= 0x5a;
  return controlproto::MachinePrivate::FromBytes(b);
}

}  // namespace kestramar::bench
