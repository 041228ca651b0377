// What loading leaves behind for the call path, and everything else that the loaded module
// keeps for the process (module_loading.cpp says for how long), in one record; and the lookup of
// a module-global name.
#pragma once

#include <array>
#include <cstdint>

#include "names.hpp"
#include "node_classes.hpp"
#include "python_compat.hpp"
#include "refs.hpp"

namespace quorin {

// Plain pointers on purpose: these references are never given up, and a static destructor
// would run after the interpreter is gone. When the runtime ends the whole record is forgotten,
// not released (module_loading.cpp).
struct LoadState {
    // One interpreter per runtime may own the module; -1 until the first create step.
    std::int64_t owning_interpreter = -1;
    // Recorded at the start of an exec step, given up only when that step fails.
    PyObject* module_instance = nullptr;
    // The state marker that the import system gave the instance for its last exec step
    // (module_loading.cpp).
    void* instance_marker = nullptr;
    // Interned names, the module namespace, the builtins module and the builtin `classmethod`.
    std::array<PyObject*, name_count> names{};
    std::array<PyObject*, node_count> class_names{};
    PyObject* namespace_dict = nullptr;
    PyObject* builtins_module = nullptr;
    PyObject* classmethod_object = nullptr;
    PyObject* empty_tuple = nullptr;
    // The type of the callable, made by the first exec step that gets that far.
    PyTypeObject* function_type = nullptr;
    // The interpreter's own node classes and what their latest verification found.
    std::array<VerifiedClass, node_count> verified_classes;
    // The type of `X | None`, made once at load where the constructor fills omitted fields.
    PyTypeObject* union_type = nullptr;
    // Free-threaded: the names of list fields that records no longer hold but a build may still
    // be using (direct_nodes.cpp), each once.
    std::array<PyObject*, 16> retired_list_fields{};
};

inline LoadState load_state;

[[nodiscard]] inline PyObject* interned(Str text) noexcept {
    return load_state.names[static_cast<std::size_t>(text)];
}

// The name of the node class.
[[nodiscard]] inline PyObject* interned(Node node) noexcept {
    return load_state.class_names[static_cast<std::size_t>(node)];
}

// Looks a module-global name up as it stands now: the namespace first, then builtins.
[[nodiscard]] inline Owned resolve_global(Str name) noexcept {
    PyObject* key = interned(name);
    if (Owned found = compat::dict_item(load_state.namespace_dict, key)) {
        return found;
    }
    if (PyErr_Occurred()) {
        return {};
    }
    PyObject* builtin = nullptr;
    const int status = PyObject_GetOptionalAttr(load_state.builtins_module, key, &builtin);
    if (status == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    }
    return Owned::from_new(builtin);
}

}  // namespace quorin
