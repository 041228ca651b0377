// Verification of the node classes and, at load, the check of the direct construction against
// the running interpreter's calls (see direct_nodes.hpp).
#include "direct_nodes.hpp"

#include <cstring>

// The interpreter's own initialisation function of `_ast`, which every CPython build exports.
// Weak, so that a process without it loads the module all the same, with every class called.
extern "C" {
[[gnu::weak]] PyObject* PyInit__ast();  // NOLINT(bugprone-reserved-identifier)
}

namespace quorin {
namespace {

// ---- Verification, at load -----------------------------------------------------------------

// Clears the error set, unless it is a MemoryError: the preparation of the direct path fails the
// load only where the load itself could fail the same way, for want of memory, and any other
// error leaves the classes concerned to their calls. True when the error was cleared.
[[nodiscard]] bool clear_unless_memory_error() noexcept {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// The interpreter's own node classes, as a new instance of its `_ast` module holds them: made
// from that module's definition in the table of builtin modules, so that no name a caller may
// have rebound, no import hook and no node class's store is involved, and no Python code runs.
// Only the interpreter's own entry is asked for its definition: an embedder's own `_ast`
// (another function in the table) could be a single-phase one, which makes and fills its
// module, running any code it holds, a second time. Empty without an exception where the table
// has no such module, or another one.
[[nodiscard]] Owned new_ast_classes_module() noexcept {
    const char* module_name = name_texts[static_cast<std::size_t>(Str::ast_classes_module)].text;
    const _inittab* entry = PyImport_Inittab;
    while (entry->name != nullptr && std::strcmp(entry->name, module_name) != 0) {
        ++entry;
    }
    if (entry->name == nullptr || PyInit__ast == nullptr || entry->initfunc != PyInit__ast) {
        return {};
    }
    PyObject* definition = entry->initfunc();  // a definition is static, not a new reference
    if (definition == nullptr) {
        return {};  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    if (!PyObject_TypeCheck(definition, &PyModuleDef_Type)) {
        // GCOVR_EXCL_START a failure that no CPython of 3.10 to 3.15 presents here
        const Owned made_module = Owned::from_new(definition);
        return {};
    }
    // GCOVR_EXCL_STOP
    auto* module_definition = reinterpret_cast<PyModuleDef*>(definition);
    // The spec is read for its `name` alone.
    const Owned spec = Owned::from_new(PyModule_NewObject(interned(Str::ast_classes_module)));
    if (!spec || PyObject_SetAttr(spec.get(), interned(Str::spec_name),
                                  interned(Str::ast_classes_module)) < 0) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    Owned module = Owned::from_new(
        PyModule_FromDefAndSpec2(module_definition, spec.get(), PYTHON_API_VERSION));
    if (!module || PyModule_ExecDef(module.get(), module_definition) < 0) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    return module;
}

// The class of each node, or null where one could not be found; false on an error.
[[nodiscard]] bool find_own_classes(std::array<PyTypeObject*, node_count>& own) noexcept {
    own = {};
    const Owned module = new_ast_classes_module();
    if (!module) {
        return !PyErr_Occurred() || clear_unless_memory_error();
    }
    PyObject* classes = PyModule_GetDict(module.get());
    for (const NodeShape& shape : node_shapes) {
        PyObject* found = PyDict_GetItemWithError(classes, interned(shape.node));
        if (found == nullptr && PyErr_Occurred()) {
            return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents
                           // here
        }
        // Borrowed: the interpreter's own classes live as long as it does.
        own[static_cast<std::size_t>(shape.node)] = found != nullptr && PyType_Check(found)
                                                        ? reinterpret_cast<PyTypeObject*>(found)
                                                        : nullptr;
    }
    return true;
}

// What attribute lookup on the class finds, as a new reference: the MRO's dicts in turn, no
// code run. Strong references throughout, since on a free-threaded build another thread may
// replace what was found and release it.
[[nodiscard]] Owned find_in_mro(PyTypeObject* type, PyObject* name, bool& failed) noexcept {
    const Owned mro = compat::class_mro(type, interned(Str::dunder_mro));
    if (!mro) {
        // GCOVR_EXCL_START a failure that no CPython of 3.10 to 3.15 presents here
        failed = PyErr_Occurred() != nullptr;
        return {};
        // GCOVR_EXCL_STOP
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(mro.get()); ++index) {
        const Owned dict = Owned::from_new(
            compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), index))));
        if (Owned found = compat::dict_item(dict.get(), name)) {
            return found;
        }
        if (PyErr_Occurred()) {
            // GCOVR_EXCL_START a failure that no CPython of 3.10 to 3.15 presents here
            failed = true;
            return {};
            // GCOVR_EXCL_STOP
        }
    }
    return {};
}

// The constructor that the root node class was made with, if it still has it: the slot is the
// one that its own `__init__` wrapper was made from.
[[nodiscard]] bool has_native_init(PyTypeObject* type, bool& failed) noexcept {
    const Owned mro = compat::class_mro(type, interned(Str::dunder_mro));
    if (!mro) {
        // GCOVR_EXCL_START a failure that no CPython of 3.10 to 3.15 presents here
        failed = PyErr_Occurred() != nullptr;
        return false;
        // GCOVR_EXCL_STOP
    }
    const Py_ssize_t length = PyTuple_GET_SIZE(mro.get());
    if (length < 2) {
        return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    auto* root = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), length - 2));
    const initproc root_init = compat::load_shared(root->tp_init);
    if (compat::load_shared(root->tp_base) != &PyBaseObject_Type ||
        compat::load_shared(type->tp_init) != root_init) {
        return false;
    }
    const Owned root_dict = Owned::from_new(compat::type_dict(root));
    const Owned init = compat::dict_item(root_dict.get(), interned(Str::dunder_init));
    if (!init) {
        // GCOVR_EXCL_START a caller's state that no test sets up
        failed = PyErr_Occurred() != nullptr;
        return false;
        // GCOVR_EXCL_STOP
    }
    return Py_IS_TYPE(init.get(), &PyWrapperDescr_Type) && PyDescr_TYPE(init.get()) == root &&
           reinterpret_cast<PyWrapperDescrObject*>(init.get())->d_wrapped ==
               reinterpret_cast<void*>(root_init);
}

// Every slot that a call of the class runs is the generic one, or the native constructor.
[[nodiscard]] bool has_native_slots(PyTypeObject* type, bool& failed) noexcept {
    return PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
           compat::load_shared(type->tp_vectorcall) == nullptr &&
           compat::load_shared(type->tp_new) == PyType_GenericNew &&
           compat::load_shared(type->tp_alloc) == PyType_GenericAlloc &&
           compat::load_shared(type->tp_setattro) == PyObject_GenericSetAttr &&
           type->tp_dictoffset > 0 && has_native_init(type, failed);
}

// Every key of the dict is an exact str, so that no lookup in it can run an `__eq__`. Walked in
// the dict's critical section, which a free-threaded build needs for PyDict_Next.
[[nodiscard]] bool has_str_keys(PyObject* dict) noexcept {
    [[maybe_unused]] const compat::CriticalSection section(dict);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    while (PyDict_Next(dict, &position, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// So are the keys in the dicts of the class and its bases, for the lookups here and in a field
// store. Later keys come through the class's own store, which makes them exact, and change the
// class.
[[nodiscard]] bool has_plain_keys(PyTypeObject* type) noexcept {
    const Owned mro = compat::class_mro(type, interned(Str::dunder_mro));
    if (!mro) {
        return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(mro.get()); ++index) {
        const Owned dict = Owned::from_new(
            compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), index))));
        if (!has_str_keys(dict.get())) {
            return false;
        }
    }
    return true;
}

// A store of the field runs no code: the class and its bases have nothing under its name, or
// None, as the interpreter leaves optional fields (None cannot become a descriptor).
[[nodiscard]] bool stores_plainly(PyTypeObject* type, PyObject* field, bool& failed) noexcept {
    const Owned found = find_in_mro(type, field, failed);
    return !failed && (found.get() == nullptr || found.get() == Py_None);
}

// The position of the first item that is `name` itself, or -1.
[[nodiscard]] Py_ssize_t position_in(PyObject* tuple, PyObject* name) noexcept {
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(tuple); ++index) {
        if (PyTuple_GET_ITEM(tuple, index) == name) {
            return index;
        }
    }
    return -1;
}

// Why the class's `_fields` or a field's store is unfit, or `none`: `_fields` must be a tuple of
// exact strings naming every keyword passed, each stored plainly. The constructor looks each
// keyword up in `_fields` by comparing it with the fields in turn, and the one it is matches at
// once; only the fields before it are compared for real.
[[nodiscard]] Refusal refusal_of_fields(PyTypeObject* type, const NodeShape& shape, Owned& fields,
                                        unsigned& compared_fields, bool& failed) noexcept {
    fields = find_in_mro(type, interned(Str::node_fields), failed);
    if (fields.get() == nullptr || !PyTuple_CheckExact(fields.get())) {
        return Refusal::keyword_not_in_fields;
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(fields.get()); ++index) {
        PyObject* field = PyTuple_GET_ITEM(fields.get(), index);
        if (!PyUnicode_CheckExact(field) || !PyUnicode_CHECK_INTERNED(field)) {
            return Refusal::keyword_not_in_fields;
        }
    }
    compared_fields = 0;
    for (std::size_t index = 0; index < shape.field_count; ++index) {
        const Py_ssize_t position = position_in(fields.get(), interned(shape.fields[index]));
        if (position < 0) {
            return Refusal::keyword_not_in_fields;
        }
        if (!stores_plainly(type, interned(shape.fields[index]), failed)) {
            return Refusal::field_not_stored_plainly;
        }
        compared_fields |= (position > 0 ? 1U : 0U) << index;
    }
    return Refusal::none;
}

[[nodiscard]] bool is_passed(const NodeShape& shape, PyObject* field) noexcept {
    for (std::size_t index = 0; index < shape.field_count; ++index) {
        if (interned(shape.fields[index]) == field) {
            return true;
        }
    }
    return false;
}

// On versions whose constructor fills omitted fields: which one it fills with a new empty list,
// if any (borrowed from `fields`). False when the constructor would do anything else with them
// (warn, fail, fill more than one, in an order that a set decides), or when the store could run
// code; `failed` on an error. The dict is watched before it is read, so that a change after
// the read is counted.
[[nodiscard]] bool find_filled_field(PyTypeObject* type, const NodeShape& shape, PyObject* fields,
                                     PyObject*& filled, bool& failed) noexcept {
    filled = nullptr;
    if (!compat::constructor_fills_omitted_fields) {
        return true;
    }
    const Owned field_types = find_in_mro(type, interned(Str::node_field_types), failed);
    // Its lookups below must run no code either; a key added later is seen by its watcher.
    if (field_types.get() == nullptr || !PyDict_CheckExact(field_types.get()) ||
        !has_str_keys(field_types.get())) {
        return false;
    }
    bool watched = false;
    if (!compat::watch_field_types(field_types.get(), watched)) {
        // GCOVR_EXCL_START a failure that no CPython of 3.10 to 3.15 presents here
        failed = true;
        return false;
        // GCOVR_EXCL_STOP
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(fields); ++index) {
        PyObject* field = PyTuple_GET_ITEM(fields, index);
        if (is_passed(shape, field)) {
            continue;
        }
        const Owned declared = compat::dict_item(field_types.get(), field);
        if (declared.get() == nullptr) {
            failed = PyErr_Occurred() != nullptr;
            return false;
        }
        if (Py_IS_TYPE(declared.get(), load_state.union_type)) {
            continue;  // optional: left to the class default
        }
        if (!Py_IS_TYPE(declared.get(), &Py_GenericAliasType) || filled != nullptr) {
            return false;
        }
        filled = field;
    }
    if (filled != nullptr && !stores_plainly(type, filled, failed)) {
        return false;
    }
    return watched;
}

// The first check of verification that the class fails, in the order of the head of
// direct_nodes.hpp. `fields` keeps `filled` alive.
[[nodiscard]] Refusal first_refusal(PyTypeObject* type, const NodeShape& shape, Owned& fields,
                                    PyObject*& filled, unsigned& compared_fields,
                                    bool& failed) noexcept {
    if (!Py_IS_TYPE(type, &PyType_Type)) {
        return Refusal::metaclass;  // GCOVR_EXCL_LINE a node class of another metaclass: no CPython
                                    // makes one
    }
    if (!has_plain_keys(type)) {
        return Refusal::key_not_str;
    }
    if (!has_native_slots(type, failed)) {
        return Refusal::slot_replaced;
    }
    if (const Refusal refusal = refusal_of_fields(type, shape, fields, compared_fields, failed);
        refusal != Refusal::none) {
        return refusal;
    }
    if (!find_filled_field(type, shape, fields.get(), filled, failed)) {
        return Refusal::omitted_fields;
    }
    return Refusal::none;
}

// What verification reads of a class: its first refusal and what a node made directly needs.
struct ClassFindings {
    Owned fields;  // keeps `filled` alive
    PyObject* filled = nullptr;
    unsigned compared_fields = 0;
    Refusal refusal = Refusal::none;
};

// False with an exception set on an error.
[[nodiscard]] bool read_class(PyTypeObject* type, const NodeShape& shape,
                              ClassFindings& found) noexcept {
    bool failed = false;
    found.refusal =
        first_refusal(type, shape, found.fields, found.filled, found.compared_fields, failed);
    return !failed;
}

// ---- Publishing a verification ---------------------------------------------------------------
//
// With the global lock a record is written in place, and no build can read it half written. A
// free-threaded build writes it under a lock, one writer at a time, inside its sequence count,
// and builds copy it whole or not at all (NodeFactory). A list field's name that a build may
// still be using is not released while the process runs: it is kept among the load's retired
// names, each once, and a class that would need more room is called from then on.

struct RecordWriterPurpose;
using RecordWriterLock = compat::ProcessLock<RecordWriterPurpose>;

// Keeps the record's filled field alive for readers that may hold it; false when there is no
// room for it.
[[nodiscard]] bool retire_list_field(PyObject* field) noexcept {
    auto& retired = load_state.retired_list_fields;
    for (PyObject*& kept : retired) {
        if (kept == field) {
            return true;
        }
        if (kept == nullptr) {
            kept = Py_NewRef(field);
            return true;
        }
    }
    return false;  // GCOVR_EXCL_LINE free-threaded: more list field names than the record keeps
}

// Leaves the class to its call for the rest of the load, for the reason given. On a
// free-threaded build the caller holds the RecordWriterLock.
void refuse_for_good(VerifiedClass& verified, Refusal refusal) noexcept {
    PyTypeObject* type = verified.type;
    verified.sequence.write_begin();
    compat::store_shared(verified.refusal, refusal);
    compat::store_shared(verified.type, static_cast<PyTypeObject*>(nullptr));
    verified.sequence.write_end();
    Py_XDECREF(type);
}

// Records a verification's verdict in place of the class's record. On a free-threaded build the
// caller holds the RecordWriterLock.
void publish(VerifiedClass& verified, const compat::ClassVersion& version,
             std::uint64_t field_types_version, const ClassFindings& found) noexcept {
    PyObject* filled = found.filled;
    PyObject* previous = verified.filled_list_field;
    if (compat::free_threaded && previous != nullptr && previous != filled &&
        !retire_list_field(previous)) {
        // GCOVR_EXCL_START free-threaded: more list field names than the record keeps
        refuse_for_good(verified, Refusal::list_fields_exhausted);
        return;
        // GCOVR_EXCL_STOP
    }
    verified.sequence.write_begin();
    compat::store_shared(verified.version, version);
    compat::store_shared(verified.field_types_version, field_types_version);
    compat::store_shared(verified.filled_list_field, Py_XNewRef(filled));
    compat::store_shared(verified.compared_fields, found.compared_fields);
    compat::store_shared(verified.refusal, found.refusal);
    verified.sequence.write_end();
    Py_XDECREF(previous);
}

// Verification where another thread may change the class while it is read: its version, and the
// count of `_field_types` events, are taken before anything else is read. CPython takes a
// class's tag away before it changes the class (type_setattro, under the type lock) and never
// hands that tag out again, so a record made from reads that met a change is stale from the
// moment it is published: no node is made from it, and the next one verifies the class again.
// The node at hand is then called (NodeFactory).
[[nodiscard]] bool verify_shared_node_class(const NodeShape& shape, VerifiedClass& verified,
                                            PyTypeObject* type) noexcept {
    compat::ClassVersion version;
    if (!compat::record_class_version(type, interned(Str::node_fields), version)) {
        if (!compat::can_take_version_tag(type)) {
            [[maybe_unused]] const RecordWriterLock lock;
            if (verified.type == type) {
                refuse_for_good(verified, Refusal::version_unrecorded);
            }
        }
        return true;
    }
    const std::uint64_t field_types_version = compat::field_types_version();
    ClassFindings found;
    if (!read_class(type, shape, found)) {
        return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    [[maybe_unused]] const RecordWriterLock lock;
    if (verified.type == type) {
        publish(verified, version, field_types_version, found);
    }
    return true;
}

}  // namespace

// Verifies the class as it is now and records it, fit or not, so that it is looked at again
// only once it changes; false on an error.
bool verify_node_class(const NodeShape& shape, VerifiedClass& verified) noexcept {
    PyTypeObject* type = compat::load_shared(verified.type);
    if (compat::free_threaded) {
        return type == nullptr || verify_shared_node_class(shape, verified, type);
    }
    ClassFindings found;
    if (!read_class(type, shape, found)) {
        return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    // Last, so that nothing read above can have changed the class after it was recorded. A
    // class that cannot be recorded cannot be guarded, and is called from now on.
    if (!compat::record_class_version(type, interned(Str::node_fields), verified.version)) {
        refuse_for_good(verified, Refusal::version_unrecorded);
        return true;
    }
    publish(verified, verified.version, compat::field_types_version(), found);
    return true;
}

namespace {

// ---- Checking the running interpreter, at load ------------------------------------------------

// Whether a node made directly shows a caller what the called one shows: the same type, the same
// GC tracking, and the same instance dict, key by key in order, each value the very one passed
// or, on both sides, a new empty list. False with an exception set on an error; `same` says.
[[nodiscard]] bool compare_nodes(Borrowed called, Borrowed made, bool& same) noexcept {
    same = false;
    if (Py_TYPE(called.get()) != Py_TYPE(made.get()) ||
        PyObject_GC_IsTracked(called.get()) != PyObject_GC_IsTracked(made.get())) {
        return true;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    const Owned called_dict = Owned::from_new(PyObject_GenericGetDict(called.get(), nullptr));
    const Owned made_dict =
        called_dict ? Owned::from_new(PyObject_GenericGetDict(made.get(), nullptr)) : Owned();
    if (!made_dict) {
        return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    if (PyDict_GET_SIZE(called_dict.get()) != PyDict_GET_SIZE(made_dict.get())) {
        return true;
    }
    Py_ssize_t called_position = 0;
    Py_ssize_t made_position = 0;
    PyObject* called_key = nullptr;
    PyObject* made_key = nullptr;
    PyObject* called_value = nullptr;
    PyObject* made_value = nullptr;
    while (PyDict_Next(called_dict.get(), &called_position, &called_key, &called_value) &&
           PyDict_Next(made_dict.get(), &made_position, &made_key, &made_value)) {
        const bool new_empty_lists = PyList_CheckExact(called_value) &&
                                     PyList_CheckExact(made_value) && called_value != made_value &&
                                     PyList_GET_SIZE(called_value) == 0 &&
                                     PyList_GET_SIZE(made_value) == 0;
        if (called_key != made_key || (called_value != made_value && !new_empty_lists)) {
            return true;
        }
    }
    same = true;
    return true;
}

// Runs `use` with the values that the load makes its sample nodes with: the field names.
template <typename Use>
[[nodiscard]] bool with_sample_values(const NodeShape& shape, Use use) noexcept {
    const auto value = [&shape](std::size_t index) {
        return Borrowed(interned(shape.fields[index]));
    };
    switch (shape.field_count) {
        case 0:
            return use(std::initializer_list<Borrowed>{});
        case 1:
            return use({value(0)});
        case 2:
            return use({value(0), value(1)});
        case 3:
            return use({value(0), value(1), value(2)});
        // GCOVR_EXCL_START no node class of the tree has four fields
        case 4:
            return use({value(0), value(1), value(2), value(3)});
        // GCOVR_EXCL_STOP
        default:
            return use({value(0), value(1), value(2), value(3), value(4)});
    }
}

// Whether the interpreter's read of the warnings module's `__spec__._initializing`, made each
// time that a warning is raised, and of its truth value runs no code: the spec is None, or an
// object read by the generic lookup whose class and bases have no `_initializing` and whose
// own is missing or False (True would make the interpreter wait for the module's import).
[[nodiscard]] bool has_plain_spec(PyObject* module_dict) noexcept {
    const Owned spec = compat::dict_item(module_dict, interned(Str::dunder_spec));
    if (spec.get() == nullptr || spec.get() == Py_None) {
        // Without one the module's `__getattr__` would be asked.
        return spec.get() != nullptr;  // GCOVR_EXCL_LINE a caller's state that no test sets up
    }
    PyTypeObject* type = Py_TYPE(spec.get());
    bool failed = false;
    if (type->tp_getattro != PyObject_GenericGetAttr || !has_plain_keys(type) ||
        find_in_mro(type, interned(Str::initializing), failed).get() != nullptr || failed) {
        return false;
    }
    if (type->tp_dictoffset == 0) {
        return true;  // GCOVR_EXCL_LINE a caller's state that no test sets up
    }
    const Owned spec_dict = Owned::from_new(PyObject_GenericGetDict(spec.get(), nullptr));
    if (!spec_dict || !PyDict_CheckExact(spec_dict.get()) || !has_str_keys(spec_dict.get())) {
        return false;  // GCOVR_EXCL_LINE a caller's state that no test sets up
    }
    const Owned initializing = compat::dict_item(spec_dict.get(), interned(Str::initializing));
    return initializing.get() == nullptr ? PyErr_Occurred() == nullptr
                                         : initializing.get() == Py_False;
}

// The dict of the warnings module as the interpreter's warnings read it, where the load can give
// it other filters and back without running code: the module table's `warnings` is an exact
// module whose dict's keys are exact str, with a plain spec, its `filters` an exact list, and no
// context's filters are in use. Empty without an exception otherwise.
[[nodiscard]] Owned plain_warnings_dict() noexcept {
    const Owned module = compat::dict_item(PyImport_GetModuleDict(), interned(Str::warnings));
    if (module.get() == nullptr || !PyModule_CheckExact(module.get())) {
        return {};
    }
    PyObject* module_dict = PyModule_GetDict(module.get());  // a module never swaps its dict
    if (!has_str_keys(module_dict) || !has_plain_spec(module_dict)) {
        return {};
    }
    const Owned filters = compat::dict_item(module_dict, interned(Str::filters));
    if (filters.get() == nullptr || !PyList_CheckExact(filters.get())) {
        return {};
    }
    bool context_aware = false;
    if (!compat::context_aware_warnings(context_aware)) {
        return {};  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    if (context_aware) {
        const Owned context = compat::dict_item(module_dict, interned(Str::warnings_context));
        if (context.get() == nullptr || !PyContextVar_CheckExact(context.get())) {
            return {};  // GCOVR_EXCL_LINE a caller's state that no test sets up
        }
        PyObject* in_use = nullptr;
        if (PyContextVar_Get(context.get(), nullptr, &in_use) < 0 || in_use != nullptr) {
            Py_XDECREF(in_use);
            return {};
        }
    }
    return Owned::from_borrowed(module_dict);
}

// What the samples warn with, while they run: the warnings module's filters are one "error"
// filter for every warning, and the registry of warnings already shown that the interpreter
// reads before any filter, `__warningregistry__` in the globals of the frame that warns (the
// import system's, shared by every extension's exec step), an empty one, so that no warning
// recorded there hides a sample's. Each is swapped for an object of its own, not changed in
// place, so that putting it back replaces a value in a dict and needs no memory; a registry
// that the interpreter adds for a sample is taken away again. Where the filters or the frame's
// globals are not what the load can change without running code, nothing is swapped and the
// samples are not made.
class SampleWarnings {
  public:
    // False with an exception set for want of memory.
    [[nodiscard]] bool swap_in() noexcept {
        Owned module_dict = plain_warnings_dict();
        PyObject* globals = PyEval_GetGlobals();
        if (!module_dict || globals == nullptr || !PyDict_CheckExact(globals) ||
            !has_str_keys(globals)) {
            return !PyErr_Occurred() || clear_unless_memory_error();
        }
        Owned registry = compat::dict_item(globals, interned(Str::warning_registry));
        if (!registry && PyErr_Occurred()) {
            return clear_unless_memory_error();  // GCOVR_EXCL_LINE a failure that no CPython
                                                 // of 3.10 to 3.15 presents here
        }
        if (compat::free_threaded) {
            // Every other thread would see what is swapped: nothing is, and each sample's
            // warning is looked for in the registry instead (recorded_a_warning).
            globals_ = Owned::from_borrowed(globals);
            registry_size_ = registry ? PyDict_Size(registry.get()) : 0;
            registry_ = std::move(registry);
            watching_ = true;
            return true;
        }
        const Owned sample_filters = Owned::from_new(
            Py_BuildValue("[(sOOOi)]", "error", Py_None, PyExc_Warning, Py_None, 0));
        const Owned sample_registry = registry ? Owned::from_new(PyDict_New()) : Owned();
        if (!sample_filters || (registry && !sample_registry)) {
            return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
        }
        // Both keys are there, so these stores only replace values.
        Owned filters = Owned::from_borrowed(
            PyDict_GetItemWithError(module_dict.get(), interned(Str::filters)));
        if (PyDict_SetItem(module_dict.get(), interned(Str::filters), sample_filters.get()) < 0) {
            return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents
                           // here
        }
        module_dict_ = std::move(module_dict);
        filters_ = std::move(filters);
        globals_ = Owned::from_borrowed(globals);
        registry_ = std::move(registry);
        return !registry_ ||
               PyDict_SetItem(globals, interned(Str::warning_registry), sample_registry.get()) == 0;
    }

    [[nodiscard]] bool in_place() const noexcept { return module_dict_ || watching_; }

    // On a free-threaded build, whether the registry recorded a warning since the last look: it
    // appeared, was replaced or changed its size. A warning that the registry holds already, or
    // one that an "always" filter shows, goes unseen; one of another thread's counts as the
    // sample's, which only leaves a class to its call. Elsewhere the swapped filters make every
    // warning an error, and nothing is looked for. False with an exception set on an error.
    [[nodiscard]] bool recorded_a_warning(bool& recorded) noexcept {
        recorded = false;
        if (!watching_) {
            return true;
        }
        Owned registry = compat::dict_item(globals_.get(), interned(Str::warning_registry));
        if (!registry && PyErr_Occurred()) {
            return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents
                           // here
        }
        const Py_ssize_t size = registry ? PyDict_Size(registry.get()) : 0;
        recorded = registry.get() != registry_.get() || size != registry_size_;
        registry_ = std::move(registry);
        registry_size_ = size;
        return true;
    }

    // Replaces the values of keys that are there, or removes a key: no memory is needed,
    // whatever the samples did. False with an exception set.
    [[nodiscard]] bool restore() noexcept {
        if (!module_dict_) {
            return true;
        }
        if (PyDict_SetItem(module_dict_.get(), interned(Str::filters), filters_.get()) < 0) {
            return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents
                           // here
        }
        if (registry_) {
            return PyDict_SetItem(globals_.get(), interned(Str::warning_registry),
                                  registry_.get()) == 0;
        }
        const int added = PyDict_Contains(globals_.get(), interned(Str::warning_registry));
        return added == 0 ||
               (added > 0 && PyDict_DelItem(globals_.get(), interned(Str::warning_registry)) == 0);
    }

  private:
    Owned module_dict_;
    Owned filters_;
    Owned globals_;
    Owned registry_;
    // Free-threaded: nothing swapped, the registry watched instead.
    bool watching_ = false;
    Py_ssize_t registry_size_ = 0;
};

// Whether a node of the class, called and made directly, shows a caller the same, a warning from
// the call included (which the "error" filter raises). A class whose node could not be made both
// ways (an exception from either, or no room to make one directly) is not `same`, nor
// `compared`. False with an exception set only for want of memory.
[[nodiscard]] bool matches_its_call(const VerifiedClass& verified, const NodeShape& shape,
                                    NodeFactory& nodes, SampleWarnings& sample_warnings,
                                    bool& compared, bool& same) noexcept {
    compared = false;
    same = false;
    const Borrowed node_class(reinterpret_cast<PyObject*>(compat::load_shared(verified.type)));
    return with_sample_values(shape, [&](std::initializer_list<Borrowed> values) {
        const Owned called = call_node_class(node_class, shape, values);
        if (!called) {
            // A warning is what the call shows differently; anything else stops the comparison.
            compared = PyErr_ExceptionMatches(PyExc_Warning) != 0;
            return clear_unless_memory_error();
        }
        bool warned = false;
        if (!sample_warnings.recorded_a_warning(warned)) {
            return clear_unless_memory_error();  // GCOVR_EXCL_LINE a failure that no CPython
                                                 // of 3.10 to 3.15 presents here
        }
        if (warned) {
            compared = true;
            return true;
        }
        bool made_directly = false;
        const Owned made = nodes.make(shape.node, node_class, values, made_directly);
        if (!made) {
            return clear_unless_memory_error();  // GCOVR_EXCL_LINE an allocation that no test
                                                 // refuses
        }
        if (!made_directly) {
            return true;
        }
        compared = compare_nodes(called, made, same);
        return compared || clear_unless_memory_error();
    });
}

// A later micro release could change a constructor without changing the headers that the direct
// path was written against. So each class that verification found fit makes one node both ways,
// with the warnings that the samples raise as errors (SampleWarnings); a class whose two nodes
// differ, whose call warns or fails, or whose node could not be made directly here, is called
// from then on. So is every class where the warnings' state is not one that the load can
// change without running code. No Python code runs in between: the classes are fit, and a
// warning is raised, not shown. False with an exception set for want of memory.
//
// A free-threaded build swaps nothing, since every other thread would see the swapped filters
// and registry: its samples run under the program's own filters, and a sample's warning is
// seen where a filter makes it an error or the registry records it (SampleWarnings, and the
// README on what this leaves unseen). Nor does it hold off the collector, which no node made
// directly can start there.
[[nodiscard]] bool compare_with_calls() noexcept {
    SampleWarnings sample_warnings;
    if (!sample_warnings.swap_in()) {
        // A failed store can leave the filters swapped in; putting them back needs no memory.
        // GCOVR_EXCL_START an allocation that no test refuses
        static_cast<void>(sample_warnings.restore());
        return false;
        // GCOVR_EXCL_STOP
    }
    // Up to 3.11 the direct sample is made only where no collection can start in it; with the
    // collector held off, it always is, rather than being a second called node.
    const bool collector_was_enabled = !compat::free_threaded && PyGC_Disable() != 0;
    NodeFactory nodes;
    bool ok = true;
    for (const NodeShape& shape : node_shapes) {
        VerifiedClass& verified = load_state.verified_classes[static_cast<std::size_t>(shape.node)];
        if (compat::load_shared(verified.type) == nullptr ||
            compat::load_shared(verified.refusal) != Refusal::none) {
            continue;
        }
        bool compared = false;
        bool same = false;
        if (sample_warnings.in_place() && ok) {
            ok = matches_its_call(verified, shape, nodes, sample_warnings, compared, same);
        }
        if (!same) {
            [[maybe_unused]] const RecordWriterLock lock;
            refuse_for_good(verified,
                            compared ? Refusal::differs_from_its_call : Refusal::not_compared);
        }
    }
    if (collector_was_enabled) {
        PyGC_Enable();
    }
    return sample_warnings.restore() && ok;
}
}  // namespace

bool verify_node_classes() noexcept {
    // A new load verifies afresh; until a class passes, it is called. The records are written
    // under their lock, since builds of an earlier instance may read them meanwhile.
    {
        [[maybe_unused]] const RecordWriterLock lock;
        for (VerifiedClass& verified : load_state.verified_classes) {
            refuse_for_good(verified, Refusal::not_found);
        }
    }
    if (compat::constructor_fills_omitted_fields && load_state.union_type == nullptr) {
        const Owned union_example =
            Owned::from_new(PyNumber_Or(reinterpret_cast<PyObject*>(&PyLong_Type), Py_None));
        if (!union_example) {
            return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
        }
        load_state.union_type = Py_TYPE(union_example.get());  // a static type
    }
    bool plausible = false;
    if (!compat::check_internal_state(plausible)) {
        return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    if (!plausible) {
        // Where what is read of the interpreter is not its own, every node is called.
        [[maybe_unused]] const RecordWriterLock
            lock;  // GCOVR_EXCL_LINE the lock's own line: no code on builds with the global lock
        for (VerifiedClass& verified : load_state.verified_classes) {
            refuse_for_good(verified, Refusal::state_not_plausible);
        }
        return true;
    }  // GCOVR_EXCL_LINE the lock's own line: no code on builds with the global lock
    std::array<PyTypeObject*, node_count> own{};
    if (!find_own_classes(own)) {
        return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    for (const NodeShape& shape : node_shapes) {
        VerifiedClass& verified = load_state.verified_classes[static_cast<std::size_t>(shape.node)];
        PyTypeObject* type = own[static_cast<std::size_t>(shape.node)];
        if (type == nullptr) {
            continue;
        }
        {
            [[maybe_unused]] const RecordWriterLock lock;
            verified.sequence.write_begin();
            compat::store_shared(verified.type, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
            verified.sequence.write_end();
        }
        if (!verify_node_class(shape, verified)) {
            // GCOVR_EXCL_START a failure that no CPython of 3.10 to 3.15 presents here
            if (!clear_unless_memory_error()) {
                return false;
                // GCOVR_EXCL_STOP
            }
            // GCOVR_EXCL_START a failure that no CPython of 3.10 to 3.15 presents here
            [[maybe_unused]] const RecordWriterLock lock;
            refuse_for_good(verified, Refusal::not_compared);
        }
        // GCOVR_EXCL_STOP
    }
    return compare_with_calls();
}
}  // namespace quorin
