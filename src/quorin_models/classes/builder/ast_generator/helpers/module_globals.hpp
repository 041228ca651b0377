// What loading leaves behind for the call path: interned names, the module namespace, the
// builtins module and the builtin `classmethod`. All of it lives for the rest of the process.
#pragma once

#include <array>
#include <cstddef>

#include "refs.hpp"

namespace quorin {

inline constexpr const char* full_module_name =
    "quorin_models.classes.builder.ast_generator.helpers.build_validator_node";
inline constexpr const char* function_name = "build_validator_node";

// Every name the module uses, made once so that no call builds a string or hashes one anew.
enum class Str : std::size_t {
    // Module-global names read at call time.
    ast,
    date,
    datetime,
    Any,
    field_validator,
    // Node classes.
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
    // Node fields, in addition to `arg` and `ast` above.
    name,
    args,
    body,
    decorator_list,
    returns,
    posonlyargs,
    kwonlyargs,
    kw_defaults,
    defaults,
    annotation,
    id,
    ctx,
    func,
    keywords,
    value,
    elts,
    // Identifiers written as literals.
    cls,
    options,
    // Attributes.
    add_python_type_dependency,
    dunder_name,
    // Parameters (with `options` above) and the body's locals.
    prop_name,
    validator_name,
    ast_dependency_generator,
    validator,
    call_kwargs,
    option,
    return_annotation,
    // Loading only.
    builtins,
    classmethod,
    collections_abc,
    typing,
    pydantic,
    dependency_generator,
    Callable,
    AstDependencyGenerator,
    build_validator_node,
    full_module_name,
    dunder_spec,
    initializing,
    spec_name,
    loader,
    origin,
    parent,
    submodule_search_locations,
    dunder_loader,
    dunder_file,
    dunder_package,
    dunder_path,
    count
};

inline constexpr std::size_t name_count = static_cast<std::size_t>(Str::count);

inline constexpr std::array<const char*, name_count> name_texts = {
    "ast",
    "date",
    "datetime",
    "Any",
    "field_validator",
    "FunctionDef",
    "arguments",
    "arg",
    "Name",
    "Load",
    "Return",
    "Call",
    "Constant",
    "keyword",
    "List",
    "name",
    "args",
    "body",
    "decorator_list",
    "returns",
    "posonlyargs",
    "kwonlyargs",
    "kw_defaults",
    "defaults",
    "annotation",
    "id",
    "ctx",
    "func",
    "keywords",
    "value",
    "elts",
    "cls",
    "options",
    "add_python_type_dependency",
    "__name__",
    "prop_name",
    "validator_name",
    "ast_dependency_generator",
    "validator",
    "call_kwargs",
    "option",
    "return",
    "builtins",
    "classmethod",
    "collections.abc",
    "typing",
    "pydantic",
    "quorin_models.classes.builder.ast_generator.dependency_generator",
    "Callable",
    "AstDependencyGenerator",
    "build_validator_node",
    full_module_name,
    "__spec__",
    "_initializing",
    "name",
    "loader",
    "origin",
    "parent",
    "submodule_search_locations",
    "__loader__",
    "__file__",
    "__package__",
    "__path__",
};

// Plain pointers on purpose: these references are never given up, and a static destructor
// would run after the interpreter is gone.
struct LoadState {
    std::array<PyObject*, name_count> names{};
    PyObject* namespace_dict = nullptr;
    PyObject* builtins_module = nullptr;
    PyObject* classmethod_object = nullptr;
    PyObject* empty_tuple = nullptr;
};

inline LoadState load_state;

[[nodiscard]] inline PyObject* interned(Str text) noexcept {
    return load_state.names[static_cast<std::size_t>(text)];
}

// Looks a module-global name up as it stands now: the namespace first, then builtins.
[[nodiscard]] inline Owned resolve_global(Str name) noexcept {
    PyObject* key = interned(name);
    if (PyObject* found = PyDict_GetItemWithError(load_state.namespace_dict, key)) {
        return Owned::from_borrowed(found);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    PyObject* builtin = nullptr;
    const int status = _PyObject_LookupAttr(load_state.builtins_module, key, &builtin);
    if (status == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    }
    return Owned::from_new(builtin);
}

}  // namespace quorin
