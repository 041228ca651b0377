// The body of `build_validator_node`: takes bound arguments, returns the method's tree.
#pragma once

#include "refs.hpp"

namespace quorin {

// The five bound values, kept alive by the caller for the whole build.
struct ValidatorArguments {
    Borrowed prop_name;
    Borrowed validator_name;
    Borrowed dependency_collector;
    Borrowed validator;
    Borrowed options;
};

// The `ast.FunctionDef` of the validator method, or empty with an exception set.
[[nodiscard]] Owned build_validator_function_def(const ValidatorArguments& arguments) noexcept;

}  // namespace quorin
