// Loading: the entry function, the create and exec steps and the process-wide state that
// they keep; the exec step fills the module namespace and binds the callable.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "direct_nodes.hpp"
#include "module_globals.hpp"
#include "validator_function.hpp"

namespace quorin {
namespace {

// ---- Process-wide load state ---------------------------------------------------------------
//
// Process-wide, but it belongs to one runtime of the interpreter: an embedding program may
// finalise the interpreter and initialise it again, and every object recorded here then
// belonged to a runtime that is gone. The first create step of each runtime registers
// `forget_load_state` with Py_AtExit. Py_FinalizeEx runs it last, once the interpreter is torn
// down and no Python code can run any more, and it only forgets what the state points to, so
// the next runtime loads afresh. Other ways were weighed: a reset from the deallocation of an
// object of the runtime (in module state or the interpreter's dict) runs while finalisation can
// still call the module, and never when that object is leaked; a mark looked up at the next
// load would have to live in the main interpreter's dict, written there by whichever
// interpreter loads first. Py_AtExit keeps 32 functions per runtime, for every extension; when
// they are taken, nothing could forget this state, so the load is refused.

// Calls no Python API: it runs after finalisation, and the objects are not its to release.
void forget_load_state() noexcept {
    load_state = LoadState{};
    compat::forget_field_types_watch();
}

[[nodiscard]] bool record_owner(int64_t interpreter) noexcept {
    if (Py_AtExit(forget_load_state) < 0) {
        PyErr_SetString(PyExc_ImportError,
                        "cannot load build_validator_node: the interpreter's table of exit "
                        "functions (Py_AtExit) is full");
        return false;
    }
    load_state.owning_interpreter = interpreter;
    return true;
}

// Fills the slots still empty with the interned texts.
template <typename Entry, std::size_t count>
[[nodiscard]] bool intern_each(std::array<PyObject*, count>& slots,
                               const std::array<Entry, count>& table,
                               const char* Entry::* text) noexcept {
    for (std::size_t index = 0; index < count; ++index) {
        PyObject*& slot = slots[index];
        if (slot == nullptr) {
            slot = PyUnicode_InternFromString(table[index].*text);
            if (slot == nullptr) {
                return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
            }
        }
    }
    return true;
}

[[nodiscard]] bool intern_names() noexcept {
    if (!intern_each(load_state.names, name_texts, &NameText::text) ||
        !intern_each(load_state.class_names, node_shapes, &NodeShape::class_name)) {
        return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    if (load_state.empty_tuple == nullptr) {
        load_state.empty_tuple = PyTuple_New(0);
    }
    return load_state.empty_tuple != nullptr;
}

// ---- Create step ---------------------------------------------------------------------------

struct SpecCopy {
    Str from;
    Str to;
};

constexpr std::array<SpecCopy, 4> spec_copies = {{
    {Str::loader, Str::dunder_loader},
    {Str::origin, Str::dunder_file},
    {Str::parent, Str::dunder_package},
    {Str::submodule_search_locations, Str::dunder_path},
}};

[[nodiscard]] bool copy_spec_attributes(PyObject* spec, PyObject* module) noexcept {
    PyObject* module_dict = PyModule_GetDict(module);
    for (const SpecCopy& copy : spec_copies) {
        PyObject* value = nullptr;
        const int found = PyObject_GetOptionalAttr(spec, interned(copy.from), &value);
        const Owned value_ref = Owned::from_new(value);
        if (found < 0) {
            return false;
        }
        if (found == 0 || (copy.to == Str::dunder_path && value == Py_None)) {
            continue;
        }
        if (PyDict_SetItem(module_dict, interned(copy.to), value) < 0) {
            return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
        }
    }
    return true;
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*definition*/) {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) {
        return nullptr;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    // Given up before the spec is read: reading it runs the caller's code, which may import
    // again.
    std::optional<compat::LoadStateLock> lock(std::in_place);
    if (load_state.owning_interpreter == -1) {
        if (!record_owner(interpreter)) {
            return nullptr;
        }
    } else if (load_state.owning_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (load_state.module_instance != nullptr) {
        return Py_NewRef(load_state.module_instance);
    }
    if (!intern_names()) {
        return nullptr;  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    lock.reset();
    const Owned name = Owned::from_new(PyObject_GetAttr(spec, interned(Str::spec_name)));
    if (!name) {
        return nullptr;  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    Owned module = Owned::from_new(PyModule_NewObject(name.get()));
    if (!module || !copy_spec_attributes(spec, module.get())) {
        return nullptr;
    }
    return module.release();
}

// ---- Exec step -----------------------------------------------------------------------------

[[nodiscard]] bool hold_builtins() noexcept {
    PyObject* builtins = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(Str::builtins));
    if (builtins == nullptr) {
        // GCOVR_EXCL_START a caller's state that no test sets up
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, interned(Str::builtins));
            // GCOVR_EXCL_STOP
        }
        return false;  // GCOVR_EXCL_LINE a caller's state that no test sets up
    }
    Py_XSETREF(load_state.builtins_module, Py_NewRef(builtins));
    return true;
}

// The major and minor numbers at the start of the running interpreter's version text.
[[nodiscard]] bool check_runtime_version() noexcept {
    const char* text = Py_GetVersion();
    auto read_number = [&text] {
        int number = 0;
        while (*text >= '0' && *text <= '9') {
            number = number * 10 + (*text++ - '0');
        }
        return number;
    };
    const int major = read_number();
    if (*text == '.') {
        ++text;
    }
    const int minor = read_number();
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return true;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s "
                            "runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, full_module_name, "does not match",
                            major, minor) == 0;
}

[[nodiscard]] bool register_in_module_table(Borrowed module) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* key = interned(Str::full_module_name);
    if (PyDict_GetItemWithError(modules, key) != nullptr) {
        return true;  // whatever is there stays
    }
    return !PyErr_Occurred() && PyDict_SetItem(modules, key, module.get()) == 0;
}

[[nodiscard]] bool hold_classmethod() noexcept {
    PyObject* classmethod = nullptr;
    const int found = PyObject_GetOptionalAttr(load_state.builtins_module,
                                               interned(Str::classmethod), &classmethod);
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", interned(Str::classmethod));
    }
    if (found <= 0) {
        return false;
    }
    Py_XSETREF(load_state.classmethod_object, classmethod);
    return true;
}

[[nodiscard]] bool bind_in_namespace(Str name, Borrowed value) noexcept {
    return PyDict_SetItem(load_state.namespace_dict, interned(name), value.get()) == 0;
}

[[nodiscard]] Owned import_module(Str module_name, PyObject* fromlist) noexcept {
    const Owned locals = Owned::from_new(PyDict_New());
    if (!locals) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    return Owned::from_new(PyImport_ImportModuleLevelObject(
        interned(module_name), load_state.namespace_dict, locals.get(), fromlist, 0));
}

// A module table entry still being initialised says so on `__spec__._initializing`.
[[nodiscard]] int read_initializing(Borrowed module) noexcept {
    PyObject* spec = nullptr;
    const int has_spec = PyObject_GetOptionalAttr(module.get(), interned(Str::dunder_spec), &spec);
    const Owned spec_ref = Owned::from_new(spec);
    if (has_spec <= 0) {
        return has_spec;
    }
    PyObject* flag = nullptr;
    const int has_flag = PyObject_GetOptionalAttr(spec, interned(Str::initializing), &flag);
    const Owned flag_ref = Owned::from_new(flag);
    if (has_flag <= 0) {
        return has_flag;
    }
    return PyObject_IsTrue(flag);
}

// Read as the import system reads it for `import ast`, which clears an error there on some
// versions and raises it on others.
[[nodiscard]] int is_initializing(Borrowed module) noexcept {
    const int initializing = read_initializing(module);
    if (initializing < 0 && compat::import_clears_initializing_errors) {
        PyErr_Clear();
        return 0;
    }
    return initializing;
}

[[nodiscard]] bool import_plain(Str module_name) noexcept {
    PyObject* entry = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(module_name));
    if (entry == nullptr && PyErr_Occurred()) {
        return false;  // GCOVR_EXCL_LINE a caller's state that no test sets up
    }
    // None in the table halts the import: the import function raises as `import ast` does.
    if (entry != nullptr && entry != Py_None) {
        const Owned module = Owned::from_borrowed(entry);
        const int initializing = is_initializing(module);
        if (initializing < 0) {
            return false;
        }
        if (initializing == 0) {
            return bind_in_namespace(module_name, module);
        }
    }
    const Owned module = import_module(module_name, nullptr);
    return module && bind_in_namespace(module_name, module);
}

// A submodule that the package does not expose as an attribute may still be in the table.
[[nodiscard]] Owned submodule_from_table(Borrowed module, PyObject* name) noexcept {
    PyObject* package_name = nullptr;
    const int has_name =
        PyObject_GetOptionalAttr(module.get(), interned(Str::dunder_name), &package_name);
    const Owned package_name_ref = Owned::from_new(package_name);
    if (has_name < 0) {
        PyErr_Clear();  // GCOVR_EXCL_LINE a caller's state that no test sets up
    }
    if (has_name <= 0 || !PyUnicode_Check(package_name)) {
        return {};
    }
    const Owned full_name = Owned::from_new(PyUnicode_FromFormat("%U.%U", package_name, name));
    if (!full_name) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    return Owned::from_borrowed(PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.get()));
}

[[nodiscard]] bool import_from(Str module_name, Str name) noexcept {
    const Owned fromlist = Owned::from_new(PyList_New(1));
    if (!fromlist) {
        return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(interned(name)));
    const Owned module = import_module(module_name, fromlist.get());
    if (!module) {
        return false;
    }
    PyObject* value = nullptr;
    const int has_attribute = PyObject_GetOptionalAttr(module.get(), interned(name), &value);
    Owned value_ref = Owned::from_new(value);
    if (has_attribute == 0) {
        value_ref = submodule_from_table(module, interned(name));
        if (!value_ref && PyErr_Occurred()) {
            return false;  // GCOVR_EXCL_LINE a caller's state that no test sets up; the table
                           // lookup itself failed
        }
    }
    if (!value_ref) {
        // Replaces whatever the failed read raised.
        PyErr_Format(PyExc_ImportError, "cannot import name %S", interned(name));
        return false;
    }
    return bind_in_namespace(name, value_ref);
}

struct FromImport {
    Str module;
    Str name;
};

constexpr std::array<FromImport, 6> from_imports = {{
    {Str::collections_abc, Str::Callable},
    {Str::datetime, Str::date},
    {Str::datetime, Str::datetime},
    {Str::typing, Str::Any},
    {Str::pydantic, Str::field_validator},
    {Str::dependency_generator, Str::AstDependencyGenerator},
}};

[[nodiscard]] bool import_dependencies() noexcept {
    if (!import_plain(Str::ast)) {
        return false;
    }
    for (const FromImport& import : from_imports) {
        if (!import_from(import.module, import.name)) {
            return false;
        }
    }
    return true;
}

// Exec steps after the module instance is recorded; the first failure ends them.
[[nodiscard]] bool fill_namespace(PyObject* module) noexcept {
    if (!intern_names()) {
        return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    PyObject* namespace_dict = PyModule_GetDict(module);
    if (namespace_dict == nullptr) {
        return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    Py_XSETREF(load_state.namespace_dict, Py_NewRef(namespace_dict));
    if (!hold_builtins() || !check_runtime_version() ||
        !register_in_module_table(Borrowed(module)) || !hold_classmethod() ||
        !import_dependencies() || !verify_node_classes()) {
        return false;
    }
    const Owned function = make_validator_function();
    return function && bind_in_namespace(Str::build_validator_node, function);
}

// The import system runs the exec step only on a module whose state pointer is null, and
// before it does, gives it a new marker block (the module has no state, so the block is
// empty). A re-import hands the recorded instance back from the create step, and the import
// system then sets that module's state pointer to null: the marker of the last exec step is
// dropped, reachable through this record alone, and freed here. It is freed only once the
// module's state pointer no longer holds it, so that nothing can free or read it again, and
// nothing is freed when the import system keeps the marker. That depends on one undocumented
// thing: that the block comes from PyMem_Malloc, as PyModule_ExecDef allocates it (the tests
// re-import under the allocator's debug hooks, which stop the process on a mismatched free).
void release_dropped_marker(PyObject* module) noexcept {
    void* current = PyModule_GetState(module);
    if (current != load_state.instance_marker) {
        PyMem_Free(load_state.instance_marker);
        load_state.instance_marker = current;
    }
}

// Whether this exec step is the one that loads: it records the module instance, unless one is
// recorded already. False with an exception set when another instance is.
[[nodiscard]] bool record_module_instance(PyObject* module, bool& loads) noexcept {
    [[maybe_unused]] const compat::LoadStateLock lock;
    loads = load_state.module_instance == nullptr;
    if (loads) {
        load_state.module_instance = Py_NewRef(module);
        return true;
    }
    if (load_state.module_instance == module) {
        release_dropped_marker(module);
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'build_validator_node' has already been imported. "
                    "Re-initialisation is not supported.");
    return false;
}

int exec_module(PyObject* module) {
    bool loads = false;
    if (!record_module_instance(module, loads)) {
        return -1;
    }
    if (!loads) {
        return 0;
    }
    // Unlocked: the imports run other modules' code, which may import this one again.
    if (!fill_namespace(module)) {
        // A later import may start over; names already bound stay where they are. The record
        // is emptied under the lock and released after it, since a release may run code.
        Owned instance;
        {
            [[maybe_unused]] const compat::LoadStateLock lock;
            instance = Owned::from_new(std::exchange(load_state.module_instance, nullptr));
        }
        return -1;
    }
    load_state.instance_marker = PyModule_GetState(module);
    return 0;
}

// ---- Module definition ---------------------------------------------------------------------

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    compat::interpreter_support_slot,
    compat::gil_slot,
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "build_validator_node",
    nullptr,
    0,
    no_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorin

PyMODINIT_FUNC PyInit_build_validator_node() {
    return PyModuleDef_Init(&quorin::module_definition);
}
