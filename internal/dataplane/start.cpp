#include "internal/dataplane/engine.h"
#include "internal/dataplane/keys.h"

namespace kestramar::dataplane {

// The mesh engine is not in this build yet: a start checks the key and
// reports that no engine can run, so that a node fails its start plainly.
base::Result<std::shared_ptr<Engine>> Start(std::string_view nodeKey, Options) {
  if (auto pub = NodeKeyOf(nodeKey); !pub) return base::Wrap(pub, "node key");
  return base::Fail("the data-plane engine is not part of this build");
}

}  // namespace kestramar::dataplane
