// The callable that the exec step binds in the module namespace.
#pragma once

#include "refs.hpp"

namespace quorin {

// A new `build_validator_node` with the namespace as its globals; needs the interned names.
[[nodiscard]] Owned make_validator_function() noexcept;

}  // namespace quorin
