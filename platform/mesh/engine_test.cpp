// The assembled engine without a packet device: it starts, reconfigures
// only what changed, and closes with nothing left running.

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/http/runtime.h"
#include "platform/mesh/engine.h"
#include "platform/wireguard/keys.h"

namespace kestramar::mesh {
namespace {

TEST(MeshEngine, StartsReconfiguresAndCloses) {
  http::Runtime rt(2, 1);
  base::SystemClock clock;
  for (bool reconfigure : {false, true}) {
    SCOPED_TRACE(reconfigure);
    EngineConfig cfg;
    cfg.disco_private = wireguard::Key::GeneratePrivate().bytes();
    cfg.runtime = &rt;
    cfg.clock = &clock;
    auto eng = Engine::Create(std::move(cfg));
    ASSERT_TRUE(eng) << eng.error().message();
    if (reconfigure) {
      const WireGuardConfig wg{wireguard::Key::GeneratePrivate().bytes(),
                               {netip::Prefix::Parse("100.64.0.1/32").value()}};
      ASSERT_TRUE((*eng)->Reconfig(wg, {}, {}));
      auto again = (*eng)->Reconfig(wg, {}, {});
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(kNoChanges));
    }
    (*eng)->Close();
  }
}

}  // namespace
}  // namespace kestramar::mesh
