// The callable that the exec step binds in the module namespace.
#pragma once

#include "refs.hpp"

namespace quorin {

// A new `build_validator_node` with the namespace as its globals; needs the interned names.
[[nodiscard]] Owned make_validator_function() noexcept;

// At the end of the runtime: drops the callable's type, without touching it, so that the next
// runtime makes its own. Calls no Python API.
void forget_validator_function_type() noexcept;

}  // namespace quorin
