#pragma once
// What the wrapper's post-filter hook decides for an arriving packet.

namespace kestramar::mesh {

enum class HookVerdict { kAccept, kToStack, kDrop };

}  // namespace kestramar::mesh
