// Two hook executors in turn: the session's own engine first, then an outside executor on the
// event as the engine left it. The engine's Block, Skip or Retry stands; its change applies
// unless the outside executor changes the event again. Shared and immutable.
#pragma once

#include <memory>

#include "core/hooks/hook_engine.hpp"

namespace ovrin::code {

// `outside` alone while the engine holds no hooks.
HookExecutorHandle chain_hooks(std::shared_ptr<const HookEngine> engine,
                               HookExecutorHandle outside);

}  // namespace ovrin::code
