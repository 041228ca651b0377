// The node classes that the tree is made of, the keywords each is called with, and what the
// latest verification of each found (direct_nodes.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "direct_nodes_compat.hpp"
#include "names.hpp"

namespace quorin {

// ---- Node classes --------------------------------------------------------------------------

enum class Node : std::size_t {
    FunctionDef,
    arguments,
    arg,
    Name,
    Load,
    Return,
    Call,
    Constant,
    keyword,
    List,
    count
};

inline constexpr std::size_t node_count = static_cast<std::size_t>(Node::count);
inline constexpr std::size_t max_fields = 5;

// Each class, its name and the keywords that it is called with, in the order they are passed.
struct NodeShape {
    Node node;
    const char* class_name;
    std::size_t field_count;
    std::array<Str, max_fields> fields;
};

inline constexpr std::array<NodeShape, node_count> node_shapes = {{
    {Node::FunctionDef,
     "FunctionDef",
     5,
     {Str::name, Str::args, Str::body, Str::decorator_list, Str::returns}},
    {Node::arguments,
     "arguments",
     5,
     {Str::posonlyargs, Str::args, Str::kwonlyargs, Str::kw_defaults, Str::defaults}},
    {Node::arg, "arg", 2, {Str::arg, Str::annotation}},
    {Node::Name, "Name", 2, {Str::id, Str::ctx}},
    {Node::Load, "Load", 0, {}},
    {Node::Return, "Return", 1, {Str::value}},
    {Node::Call, "Call", 3, {Str::func, Str::args, Str::keywords}},
    {Node::Constant, "Constant", 1, {Str::value}},
    {Node::keyword, "keyword", 2, {Str::arg, Str::value}},
    {Node::List, "List", 2, {Str::elts, Str::ctx}},
}};

static_assert(follows_enum_order(node_shapes, &NodeShape::node),
              "node_shapes must list every Node in enum order");

[[nodiscard]] inline const NodeShape& shape_of(Node node) noexcept {
    return node_shapes[static_cast<std::size_t>(node)];
}

// Why a class is called: the first check that refused it, at its latest verification or at
// load, one of a fixed set (as the interpreter's specializer keeps its failure kinds), so that
// a developer with a debugger can ask (`load_state.verified_classes[i].refusal`).
enum class Refusal : std::uint8_t {
    none,                 // fit: its nodes are made directly
    not_found,            // the interpreter's own `_ast` has no class of that name
    state_not_plausible,  // the internal state read is not the running interpreter's
    metaclass,            // its metaclass is not `type`
    key_not_str,          // a key of a dict of its MRO is not an exact str
    slot_replaced,        // a slot that a call runs is not the generic one or the native `__init__`
    keyword_not_in_fields,     // `_fields` is not a tuple of interned str naming every keyword
    field_not_stored_plainly,  // a field's store would find something in the class or a base
    omitted_fields,         // the constructor would fill an omitted field otherwise, or unwatched
    version_unrecorded,     // no version to guard it with (an MRO too long, tags run out)
    differs_from_its_call,  // at load, its sample differed from the call's, or the call warned
    not_compared,           // at load, it could not be compared with its call (or verified)
    list_fields_exhausted,  // free-threaded: the list fields it filled fill the record's room
};

// One of the interpreter's own node classes, found at load, and what its latest verification
// found. Plain pointers, held for the rest of the runtime like the rest of the load state. On a
// free-threaded build builds copy it while a verification writes it (direct_nodes.cpp).
struct VerifiedClass {
    PyTypeObject* type = nullptr;  // null: always called
    // The class as it was verified last; a class changed since is verified again before its
    // next node, whether it was fit then or not.
    compat::ClassVersion version;
    std::uint64_t field_types_version = 0;
    // Its nodes may be made directly only where this is `none`.
    Refusal refusal = Refusal::not_found;
    // An omitted field that the constructor fills with a new empty list (3.13), or null.
    PyObject* filled_list_field = nullptr;
    // Bit i: the constructor compares the i-th keyword passed with the field names before it
    // (to find its position), one level deeper than the call.
    unsigned compared_fields = 0;
    compat::SequenceCount sequence;
};

}  // namespace quorin
