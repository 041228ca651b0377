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

// Run once per load, after `ast` is imported: records which of the interpreter's own node
// classes may have their nodes made without a call. Runs no Python code; whatever it meets
// leaves the classes concerned to their calls, but for want of memory: then false, with
// MemoryError set.
[[nodiscard]] bool verify_node_classes() noexcept;

// At the end of the runtime: drops what verification recorded, without touching it, so that
// the next runtime verifies afresh. Calls no Python API.
void forget_node_classes() noexcept;

// The `ast.FunctionDef` of the validator method, or empty with an exception set.
[[nodiscard]] Owned build_validator_function_def(const ValidatorArguments& arguments) noexcept;

}  // namespace quorin
