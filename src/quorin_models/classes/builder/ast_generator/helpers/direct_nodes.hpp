// The direct construction of nodes: which node classes the module makes nodes of without
// calling them, the guards checked before each such node, and the factory through which the tree
// (node_builder.cpp) gets every node, made directly or called. Verification and the check at
// load live in direct_nodes.cpp; the per-version facts in direct_nodes_compat.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "direct_nodes_compat.hpp"
#include "module_globals.hpp"
#include "node_classes.hpp"

namespace quorin {

// ---- Nodes made without calling their classes ------------------------------------------------
//
// What a call does: `ast.Name(id=..., ctx=...)` enters one recursion level and runs `type_call`,
// which runs the class's `__new__` (PyType_GenericNew: allocate, start tracking) and then the
// `__init__` that the class has at that moment, the native constructor: for each keyword in turn
// it finds the keyword in `_fields`, comparing it with the fields before it one level deeper,
// and stores it through the class's `__setattr__`; from 3.13 on it then gives each omitted field
// what `_field_types` declares for it.
//
// What the module does instead, for one of the interpreter's own classes found fit: the same
// level, the same allocation, the comparison's level checked once, each field stored with
// PyObject_GenericSetAttr in the same order and, on 3.13, the one new empty list; no keyword
// dict, no argument parsing, no search of `_fields`.
//
// Why no caller can tell the two apart:
// - Fit (`verify_node_class`): the metaclass is `type`, every slot that the call runs is the
//   generic one and `__init__` the native constructor; `_fields` names every keyword; nothing
//   but None or nothing is found under a stored field's name (no store can reach a descriptor);
//   every key in the MRO's dicts is an exact str (no lookup can run an `__eq__`); on 3.13 the
//   omitted fields are optional but for at most one list. The native constructor then makes
//   exactly the stores above, which leave the same instance dict and shared keys.
// - Before each node the class fetched must be that very class, unchanged since it was verified
//   (direct_nodes_compat.hpp: per version, what a change touches); a changed class is verified
//   again first, which runs no code, and called unless it is still fit.
// - Inside one node no Python code can run, so the class stays as checked to its end:
//     3.10, 3.11: the collector runs inside an allocation that takes the youngest generation's
//       count above its threshold: the node's own, its instance dict's in the first store and,
//       at the comparison's recursion limit, the RecursionError's. A node is made directly only
//       while none of them can (CollectionGuard, `tracked_allocations`), so nothing needs
//       checking again inside; otherwise the class is called and collects where it would.
//     3.12 on: an allocation only schedules a collection, which runs where the interpreter
//       checks for pending work: between bytecodes, or in a signal check (the options walk's
//       PyErr_CheckSignals runs one), never inside a node.
//     every version: stores and lookups run no code, by the fitness above.
// - At load one node of each fit class is made both ways and compared, warnings raised as
//   errors, in case the running interpreter's constructor is not the one described here; a
//   class that cannot be compared so (the warnings in a state that only code could change, an
//   exception from either node, no room for a direct one) is called. So is every class where
//   the internal state read does not behave as the running interpreter's
//   (direct_nodes_compat.hpp).
//   The load's preparation runs no caller code and fails the load only for want of memory.
// - RecursionError comes at the same depth with the same message (RecursionCounter).
// - On a free-threaded build another thread may change a class at any moment, and verify it
//   while a build reads its record: the build makes its node from a whole copy of the record,
//   checked against the class's version at that moment, so the node is what a call at that
//   moment makes (direct_nodes.cpp: how a record is published and verified there).

[[nodiscard]] inline bool still_as_verified(const VerifiedClass& verified) noexcept {
    return compat::class_unchanged(verified.type, verified.version) &&
           compat::field_types_version() == verified.field_types_version;
}

[[nodiscard, gnu::always_inline]] inline Owned fetch_node_class(Node node) noexcept {
    const Owned ast_module = resolve_global(Str::ast);
    if (!ast_module) {
        return {};
    }
    return Owned::from_new(PyObject_GetAttr(ast_module.get(), interned(node)));
}

// Stores the values under the shape's field names, in order, with a keyword dict's or an
// object's own store.
using FieldStore = int (*)(PyObject* target, PyObject* name, PyObject* value);

[[nodiscard, gnu::always_inline]] inline bool store_fields(Borrowed target, const NodeShape& shape,
                                                           std::initializer_list<Borrowed> values,
                                                           FieldStore store) noexcept {
    const Str* field = shape.fields.data();
    for (const Borrowed value : values) {
        if (store(target.get(), interned(*field++), value.get()) < 0) {
            return false;
        }
    }
    return true;
}

// Calling the class: keyword arguments only, the dict keeping the fields in the order given.
[[nodiscard, gnu::noinline]] inline Owned call_node_class(
    Borrowed node_class, const NodeShape& shape, std::initializer_list<Borrowed> values) noexcept {
    if (shape.field_count == 0) {
        return Owned::from_new(PyObject_Call(node_class.get(), load_state.empty_tuple, nullptr));
    }
    const Owned keywords = Owned::from_new(PyDict_New());
    if (!keywords || !store_fields(keywords, shape, values, PyDict_SetItem)) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    return Owned::from_new(PyObject_Call(node_class.get(), load_state.empty_tuple, keywords.get()));
}

// Verifies the class of `verified` as it is now; false with an exception set on an error.
[[nodiscard]] bool verify_node_class(const NodeShape& shape, VerifiedClass& verified) noexcept;

// The allocations of tracked objects that `allocate_and_fill` can make: the node, its instance
// dict (made by the first store), on 3.13 the empty list and, should the comparison's recursion
// check fail while an exception is being handled, the RecursionError and its argument tuple.
[[nodiscard, gnu::always_inline]] inline int tracked_allocations(const VerifiedClass& verified,
                                                                 const NodeShape& shape) noexcept {
    const bool filled = verified.filled_list_field != nullptr;
    const bool stores = shape.field_count > 0 || filled;
    const bool compares = verified.compared_fields != 0;
    return 1 + (stores ? 1 : 0) + (filled ? 1 : 0) + (compares ? 2 : 0);
}

// The node as the call of a fit class makes it (see the head of this file).
[[nodiscard, gnu::always_inline]] inline Owned allocate_and_fill(
    const VerifiedClass& verified, const NodeShape& shape, std::initializer_list<Borrowed> values,
    compat::RecursionCounter& recursion) noexcept {
    Owned node = Owned::from_new(PyType_GenericAlloc(verified.type, 0));
    if (!node) {
        return {};
    }
    if (verified.compared_fields != 0 && !recursion.check_nested(" in comparison")) {
        return {};
    }
    if (!store_fields(node, shape, values, PyObject_GenericSetAttr)) {
        return {};
    }
    if (verified.filled_list_field != nullptr) {
        const Owned empty = Owned::from_new(PyList_New(0));
        if (!empty ||
            PyObject_GenericSetAttr(node.get(), verified.filled_list_field, empty.get()) < 0) {
            return {};
        }
    }
    return node;
}

// Makes the nodes of one build, each as calling its class would make it. The thread is read
// once, when the build starts: a build runs on one thread from start to end.
class NodeFactory {
  public:
    NodeFactory() noexcept : NodeFactory(PyThreadState_Get()) {}

    // The class is called unless it is the interpreter's own and fit as it is now, and no code
    // can run while its node is made; a class changed since its latest verification is verified
    // again first, which runs no code.
    [[nodiscard, gnu::always_inline]] Owned make(Node node, Borrowed node_class,
                                                 std::initializer_list<Borrowed> values) noexcept {
        bool made_directly = false;
        return make(node, node_class, values, made_directly);
    }

    // The same, saying whether the node was made directly.
    [[nodiscard, gnu::always_inline]] Owned make(Node node, Borrowed node_class,
                                                 std::initializer_list<Borrowed> values,
                                                 bool& made_directly) noexcept {
        const NodeShape& shape = shape_of(node);
        VerifiedClass& verified = load_state.verified_classes[static_cast<std::size_t>(node)];
        made_directly = false;
        if (compat::free_threaded) {
            return make_from_copy(shape, verified, node_class, values, made_directly);
        }
        if (node_class.get() != reinterpret_cast<PyObject*>(verified.type)) {
            return call_node_class(node_class, shape, values);
        }
        if (!still_as_verified(verified) && !verify_node_class(shape, verified)) {
            return {};  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
        }
        return make_as_verified(verified, shape, node_class, values, made_directly);
    }

  private:
    // On a free-threaded build a verification in another thread may write the record meanwhile:
    // the node is made from a copy of it, taken whole, and checked against the class as it is
    // now; where no whole copy can be had, or the class changes during its verification, the
    // class is called. The node is then what a call at the moment of the check would make.
    [[nodiscard, gnu::always_inline]] Owned make_from_copy(const NodeShape& shape,
                                                           VerifiedClass& record,
                                                           Borrowed node_class,
                                                           std::initializer_list<Borrowed> values,
                                                           bool& made_directly) noexcept {
        VerifiedClass verified;
        if (!copy_record(record, verified) ||
            node_class.get() != reinterpret_cast<PyObject*>(verified.type)) {
            return call_node_class(node_class, shape, values);
        }
        if (!still_as_verified(verified)) {
            if (!verify_node_class(shape, record)) {
                return {};  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents
                            // here
            }
            if (!copy_record(record, verified) ||
                node_class.get() != reinterpret_cast<PyObject*>(verified.type) ||
                !still_as_verified(verified)) {
                return call_node_class(node_class, shape, values);
            }
        }
        return make_as_verified(verified, shape, node_class, values, made_directly);
    }

    // Whether `copy` is the record as one verification left it, every field of it.
    [[nodiscard, gnu::always_inline]] static bool copy_record(const VerifiedClass& record,
                                                              VerifiedClass& copy) noexcept {
        const unsigned begin = record.sequence.read_begin();
        copy.type = compat::load_shared(record.type);
        copy.version = compat::load_shared(record.version);
        copy.field_types_version = compat::load_shared(record.field_types_version);
        copy.refusal = compat::load_shared(record.refusal);
        copy.filled_list_field = compat::load_shared(record.filled_list_field);
        copy.compared_fields = compat::load_shared(record.compared_fields);
        return record.sequence.read_whole(begin);
    }

    // The node of a class that is as `verified` says.
    [[nodiscard, gnu::always_inline]] Owned make_as_verified(const VerifiedClass& verified,
                                                             const NodeShape& shape,
                                                             Borrowed node_class,
                                                             std::initializer_list<Borrowed> values,
                                                             bool& made_directly) noexcept {
        if (verified.refusal != Refusal::none || !recursion_.room_for_direct_node() ||
            !collection_.collects_none_within(tracked_allocations(verified, shape))) {
            return call_node_class(node_class, shape, values);
        }
        made_directly = true;
        // A call of a class counts against the recursion limit, and so does each comparison
        // that its constructor makes; the node made directly counts the same.
        if (!recursion_.enter(" while calling a Python object")) {
            return {};
        }
        Owned made = allocate_and_fill(verified, shape, values, recursion_);
        recursion_.leave();
        return made;
    }

    explicit NodeFactory(PyThreadState* thread) noexcept
        : recursion_(thread), collection_(thread) {}

    compat::RecursionCounter recursion_;
    compat::CollectionGuard collection_;
};

// Run once per load, after `ast` is imported: records which of the interpreter's own node
// classes may have their nodes made without a call. Runs no Python code; whatever it meets
// leaves the classes concerned to their calls, but for want of memory: then false, with
// MemoryError set.
[[nodiscard]] bool verify_node_classes() noexcept;

}  // namespace quorin
