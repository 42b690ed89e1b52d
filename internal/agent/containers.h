#pragma once
// The container watch: the Docker Engine's running containers, listed
// every interval and handed to the reporter when the list changed.

#include <chrono>
#include <functional>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/docker/client.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"

namespace kestramar::agent {

// The listing interval when the configuration gives none.
inline constexpr std::chrono::seconds kContainerInterval{30};

// Lists the running containers, ordered by name.
using containerLister =
    std::function<base::Task<base::Result<std::vector<docker::Container>>>(base::Context ctx)>;

// The listing as the reporter sends it, in the same order.
std::vector<controlproto::Container> toContainers(const std::vector<docker::Container>& listed);

}  // namespace kestramar::agent
