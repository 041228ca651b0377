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
        return {};
    }
    if (!PyObject_TypeCheck(definition, &PyModuleDef_Type)) {
        const Owned made_module = Owned::from_new(definition);
        return {};
    }
    auto* module_definition = reinterpret_cast<PyModuleDef*>(definition);
    // The spec is read for its `name` alone.
    const Owned spec = Owned::from_new(PyModule_NewObject(interned(Str::ast_classes_module)));
    if (!spec || PyObject_SetAttr(spec.get(), interned(Str::spec_name),
                                  interned(Str::ast_classes_module)) < 0) {
        return {};
    }
    Owned module = Owned::from_new(
        PyModule_FromDefAndSpec2(module_definition, spec.get(), PYTHON_API_VERSION));
    if (!module || PyModule_ExecDef(module.get(), module_definition) < 0) {
        return {};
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
            return false;
        }
        // Borrowed: the interpreter's own classes live as long as it does.
        own[static_cast<std::size_t>(shape.node)] = found != nullptr && PyType_Check(found)
                                                        ? reinterpret_cast<PyTypeObject*>(found)
                                                        : nullptr;
    }
    return true;
}

// What attribute lookup on the class finds, borrowed: the MRO's dicts in turn, no code run.
[[nodiscard]] PyObject* find_in_mro(PyTypeObject* type, PyObject* name, bool& failed) noexcept {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(mro); ++index) {
        const Owned dict = Owned::from_new(
            compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, index))));
        // Borrowed from the dict, which the type keeps alive.
        if (PyObject* found = PyDict_GetItemWithError(dict.get(), name)) {
            return found;
        }
        if (PyErr_Occurred()) {
            failed = true;
            return nullptr;
        }
    }
    return nullptr;
}

// The constructor that the root node class was made with, if it still has it: the slot is the
// one that its own `__init__` wrapper was made from.
[[nodiscard]] bool has_native_init(PyTypeObject* type, bool& failed) noexcept {
    PyObject* mro = type->tp_mro;
    const Py_ssize_t length = PyTuple_GET_SIZE(mro);
    if (length < 2) {
        return false;
    }
    auto* root = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, length - 2));
    if (root->tp_base != &PyBaseObject_Type || type->tp_init != root->tp_init) {
        return false;
    }
    const Owned root_dict = Owned::from_new(compat::type_dict(root));
    PyObject* init = PyDict_GetItemWithError(root_dict.get(), interned(Str::dunder_init));
    if (init == nullptr) {
        failed = PyErr_Occurred() != nullptr;
        return false;
    }
    return Py_IS_TYPE(init, &PyWrapperDescr_Type) && PyDescr_TYPE(init) == root &&
           reinterpret_cast<PyWrapperDescrObject*>(init)->d_wrapped ==
               reinterpret_cast<void*>(root->tp_init);
}

// Every slot that a call of the class runs is the generic one, or the native constructor.
[[nodiscard]] bool has_native_slots(PyTypeObject* type, bool& failed) noexcept {
    return PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && type->tp_vectorcall == nullptr &&
           type->tp_new == PyType_GenericNew && type->tp_alloc == PyType_GenericAlloc &&
           type->tp_setattro == PyObject_GenericSetAttr && type->tp_dictoffset > 0 &&
           has_native_init(type, failed);
}

// Every key of the dict is an exact str, so that no lookup in it can run an `__eq__`.
[[nodiscard]] bool has_str_keys(PyObject* dict) noexcept {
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
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(mro); ++index) {
        const Owned dict = Owned::from_new(
            compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, index))));
        if (!has_str_keys(dict.get())) {
            return false;
        }
    }
    return true;
}

// A store of the field runs no code: the class and its bases have nothing under its name, or
// None, as the interpreter leaves optional fields (None cannot become a descriptor).
[[nodiscard]] bool stores_plainly(PyTypeObject* type, PyObject* field, bool& failed) noexcept {
    PyObject* found = find_in_mro(type, field, failed);
    return !failed && (found == nullptr || found == Py_None);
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
[[nodiscard]] Refusal refusal_of_fields(PyTypeObject* type, const NodeShape& shape,
                                        PyObject*& fields, unsigned& compared_fields,
                                        bool& failed) noexcept {
    fields = find_in_mro(type, interned(Str::node_fields), failed);
    if (fields == nullptr || !PyTuple_CheckExact(fields)) {
        return Refusal::keyword_not_in_fields;
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(fields); ++index) {
        PyObject* field = PyTuple_GET_ITEM(fields, index);
        if (!PyUnicode_CheckExact(field) || !PyUnicode_CHECK_INTERNED(field)) {
            return Refusal::keyword_not_in_fields;
        }
    }
    compared_fields = 0;
    for (std::size_t index = 0; index < shape.field_count; ++index) {
        const Py_ssize_t position = position_in(fields, interned(shape.fields[index]));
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
// if any. False when the constructor would do anything else with them (warn, fail, fill more
// than one, in an order that a set decides), or when the store could run code; `failed` on an
// error.
[[nodiscard]] bool find_filled_field(PyTypeObject* type, const NodeShape& shape, PyObject* fields,
                                     PyObject*& filled, bool& failed) noexcept {
    filled = nullptr;
    if (!compat::constructor_fills_omitted_fields) {
        return true;
    }
    PyObject* field_types = find_in_mro(type, interned(Str::node_field_types), failed);
    // Its lookups below must run no code either; a key added later is seen by its watcher.
    if (field_types == nullptr || !PyDict_CheckExact(field_types) || !has_str_keys(field_types)) {
        return false;
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(fields); ++index) {
        PyObject* field = PyTuple_GET_ITEM(fields, index);
        if (is_passed(shape, field)) {
            continue;
        }
        PyObject* declared = PyDict_GetItemWithError(field_types, field);
        if (declared == nullptr) {
            failed = PyErr_Occurred() != nullptr;
            return false;
        }
        if (Py_IS_TYPE(declared, load_state.union_type)) {
            continue;  // optional: left to the class default
        }
        if (!Py_IS_TYPE(declared, &Py_GenericAliasType) || filled != nullptr) {
            return false;
        }
        filled = field;
    }
    if (filled != nullptr && !stores_plainly(type, filled, failed)) {
        return false;
    }
    bool watched = false;
    if (!compat::watch_field_types(field_types, watched)) {
        failed = true;
        return false;
    }
    return watched;
}

// The first check of verification that the class fails, in the order of the head of
// direct_nodes.hpp.
[[nodiscard]] Refusal first_refusal(PyTypeObject* type, const NodeShape& shape, PyObject*& filled,
                                    unsigned& compared_fields, bool& failed) noexcept {
    PyObject* fields = nullptr;
    if (!Py_IS_TYPE(type, &PyType_Type)) {
        return Refusal::metaclass;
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
    if (!find_filled_field(type, shape, fields, filled, failed)) {
        return Refusal::omitted_fields;
    }
    return Refusal::none;
}

// Leaves the class to its call for the rest of the load, for the reason given.
void refuse_for_good(VerifiedClass& verified, Refusal refusal) noexcept {
    verified.refusal = refusal;
    Py_CLEAR(verified.type);
}

}  // namespace

// Verifies the class as it is now and records it, fit or not, so that it is looked at again
// only once it changes; false on an error.
bool verify_node_class(const NodeShape& shape, VerifiedClass& verified) noexcept {
    PyTypeObject* type = verified.type;
    bool failed = false;
    PyObject* filled = nullptr;
    unsigned compared_fields = 0;
    const Refusal refusal = first_refusal(type, shape, filled, compared_fields, failed);
    if (failed) {
        return false;
    }
    // Last, so that nothing read above can have changed the class after it was recorded. A
    // class that cannot be recorded cannot be guarded, and is called from now on.
    if (!compat::record_class_version(type, interned(Str::node_fields), verified.version)) {
        refuse_for_good(verified, Refusal::version_unrecorded);
        return true;
    }
    verified.field_types_version = compat::field_types_version();
    Py_XSETREF(verified.filled_list_field, Py_XNewRef(filled));
    verified.compared_fields = compared_fields;
    verified.refusal = refusal;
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
        return true;
    }
    const Owned called_dict = Owned::from_new(PyObject_GenericGetDict(called.get(), nullptr));
    const Owned made_dict =
        called_dict ? Owned::from_new(PyObject_GenericGetDict(made.get(), nullptr)) : Owned();
    if (!made_dict) {
        return false;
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
        case 4:
            return use({value(0), value(1), value(2), value(3)});
        default:
            return use({value(0), value(1), value(2), value(3), value(4)});
    }
}

// Whether a node of the class, called and made directly, shows a caller the same, a warning from
// the call included (which the "error" filter raises). A class whose node could not be made both
// ways (an exception from either, or no room to make one directly) is not `same`, nor
// `compared`. False with an exception set only for want of memory.
[[nodiscard]] bool matches_its_call(const VerifiedClass& verified, const NodeShape& shape,
                                    NodeFactory& nodes, bool& compared, bool& same) noexcept {
    compared = false;
    same = false;
    const Borrowed node_class(reinterpret_cast<PyObject*>(verified.type));
    return with_sample_values(shape, [&](std::initializer_list<Borrowed> values) {
        const Owned called = call_node_class(node_class, shape, values);
        if (!called) {
            // A warning is what the call shows differently; anything else stops the comparison.
            compared = PyErr_ExceptionMatches(PyExc_Warning) != 0;
            return clear_unless_memory_error();
        }
        bool made_directly = false;
        const Owned made = nodes.make(shape.node, node_class, values, made_directly);
        if (!made) {
            return clear_unless_memory_error();
        }
        if (!made_directly) {
            return true;
        }
        compared = compare_nodes(called, made, same);
        return compared || clear_unless_memory_error();
    });
}

// Whether the interpreter's read of the warnings module's `__spec__._initializing`, made each
// time that a warning is raised, and of its truth value runs no code: the spec is None, or an
// object read by the generic lookup whose class and bases have no `_initializing` and whose
// own is missing or False (True would make the interpreter wait for the module's import).
[[nodiscard]] bool has_plain_spec(PyObject* module_dict) noexcept {
    PyObject* spec = PyDict_GetItemWithError(module_dict, interned(Str::dunder_spec));
    if (spec == nullptr || spec == Py_None) {
        // Without one the module's `__getattr__` would be asked.
        return spec != nullptr;
    }
    PyTypeObject* type = Py_TYPE(spec);
    bool failed = false;
    if (type->tp_getattro != PyObject_GenericGetAttr || !has_plain_keys(type) ||
        find_in_mro(type, interned(Str::initializing), failed) != nullptr || failed) {
        return false;
    }
    if (type->tp_dictoffset == 0) {
        return true;
    }
    const Owned spec_dict = Owned::from_new(PyObject_GenericGetDict(spec, nullptr));
    if (!spec_dict || !PyDict_CheckExact(spec_dict.get()) || !has_str_keys(spec_dict.get())) {
        return false;
    }
    PyObject* initializing = PyDict_GetItemWithError(spec_dict.get(), interned(Str::initializing));
    return initializing == nullptr ? PyErr_Occurred() == nullptr : initializing == Py_False;
}

// The dict of the warnings module as the interpreter's warnings read it, where the load can give
// it other filters and back without running code: the module table's `warnings` is an exact
// module whose dict's keys are exact str, with a plain spec, its `filters` an exact list, and no
// context's filters are in use. Empty without an exception otherwise.
[[nodiscard]] Owned plain_warnings_dict() noexcept {
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(Str::warnings));
    if (module == nullptr || !PyModule_CheckExact(module)) {
        return {};
    }
    PyObject* module_dict = PyModule_GetDict(module);
    if (!has_str_keys(module_dict) || !has_plain_spec(module_dict)) {
        return {};
    }
    PyObject* filters = PyDict_GetItemWithError(module_dict, interned(Str::filters));
    if (filters == nullptr || !PyList_CheckExact(filters)) {
        return {};
    }
    bool context_aware = false;
    if (!compat::context_aware_warnings(context_aware)) {
        return {};
    }
    if (context_aware) {
        PyObject* context = PyDict_GetItemWithError(module_dict, interned(Str::warnings_context));
        if (context == nullptr || !PyContextVar_CheckExact(context)) {
            return {};
        }
        PyObject* in_use = nullptr;
        if (PyContextVar_Get(context, nullptr, &in_use) < 0 || in_use != nullptr) {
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
        Owned registry =
            Owned::from_borrowed(PyDict_GetItemWithError(globals, interned(Str::warning_registry)));
        if (!registry && PyErr_Occurred()) {
            return clear_unless_memory_error();
        }
        const Owned sample_filters = Owned::from_new(
            Py_BuildValue("[(sOOOi)]", "error", Py_None, PyExc_Warning, Py_None, 0));
        const Owned sample_registry = registry ? Owned::from_new(PyDict_New()) : Owned();
        if (!sample_filters || (registry && !sample_registry)) {
            return false;
        }
        // Both keys are there, so these stores only replace values.
        Owned filters = Owned::from_borrowed(
            PyDict_GetItemWithError(module_dict.get(), interned(Str::filters)));
        if (PyDict_SetItem(module_dict.get(), interned(Str::filters), sample_filters.get()) < 0) {
            return false;
        }
        module_dict_ = std::move(module_dict);
        filters_ = std::move(filters);
        globals_ = Owned::from_borrowed(globals);
        registry_ = std::move(registry);
        return !registry_ ||
               PyDict_SetItem(globals, interned(Str::warning_registry), sample_registry.get()) == 0;
    }

    [[nodiscard]] bool in_place() const noexcept { return static_cast<bool>(module_dict_); }

    // Replaces the values of keys that are there, or removes a key: no memory is needed,
    // whatever the samples did. False with an exception set.
    [[nodiscard]] bool restore() noexcept {
        if (!module_dict_) {
            return true;
        }
        if (PyDict_SetItem(module_dict_.get(), interned(Str::filters), filters_.get()) < 0) {
            return false;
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
};

// A later micro release could change a constructor without changing the headers that the direct
// path was written against. So each class that verification found fit makes one node both ways,
// with the warnings that the samples raise as errors (SampleWarnings); a class whose two nodes
// differ, whose call warns or fails, or whose node could not be made directly here, is called
// from then on. So is every class where the warnings' state is not one that the load can
// change without running code. No Python code runs in between: the classes are fit, and a
// warning is raised, not shown. False with an exception set for want of memory.
[[nodiscard]] bool compare_with_calls() noexcept {
    SampleWarnings sample_warnings;
    if (!sample_warnings.swap_in()) {
        // A failed store can leave the filters swapped in; putting them back needs no memory.
        static_cast<void>(sample_warnings.restore());
        return false;
    }
    // Up to 3.11 the direct sample is made only where no collection can start in it; with the
    // collector held off, it always is, rather than being a second called node.
    const bool collector_was_enabled = PyGC_Disable() != 0;
    NodeFactory nodes;
    bool ok = true;
    for (const NodeShape& shape : node_shapes) {
        VerifiedClass& verified = load_state.verified_classes[static_cast<std::size_t>(shape.node)];
        if (verified.type == nullptr || verified.refusal != Refusal::none) {
            continue;
        }
        bool compared = false;
        bool same = false;
        if (sample_warnings.in_place() && ok) {
            ok = matches_its_call(verified, shape, nodes, compared, same);
        }
        if (!same) {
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
    // A new load verifies afresh; until a class passes, it is called.
    for (VerifiedClass& verified : load_state.verified_classes) {
        refuse_for_good(verified, Refusal::not_found);
    }
    if (compat::free_threaded) {
        // Another thread could change a class between its check and its node: every class is
        // called, and the load compares no samples (which would swap the warnings' filters
        // under the other threads).
        for (VerifiedClass& verified : load_state.verified_classes) {
            verified.refusal = Refusal::free_threaded;
        }
        return true;
    }
    if (compat::constructor_fills_omitted_fields && load_state.union_type == nullptr) {
        const Owned union_example =
            Owned::from_new(PyNumber_Or(reinterpret_cast<PyObject*>(&PyLong_Type), Py_None));
        if (!union_example) {
            return false;
        }
        load_state.union_type = Py_TYPE(union_example.get());  // a static type
    }
    bool plausible = false;
    if (!compat::check_internal_state(plausible)) {
        return false;
    }
    if (!plausible) {
        // Where what is read of the interpreter is not its own, every node is called.
        for (VerifiedClass& verified : load_state.verified_classes) {
            verified.refusal = Refusal::state_not_plausible;
        }
        return true;
    }
    std::array<PyTypeObject*, node_count> own{};
    if (!find_own_classes(own)) {
        return false;
    }
    for (const NodeShape& shape : node_shapes) {
        VerifiedClass& verified = load_state.verified_classes[static_cast<std::size_t>(shape.node)];
        PyTypeObject* type = own[static_cast<std::size_t>(shape.node)];
        if (type == nullptr) {
            continue;
        }
        verified.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
        if (!verify_node_class(shape, verified)) {
            if (!clear_unless_memory_error()) {
                return false;
            }
            refuse_for_good(verified, Refusal::not_compared);
        }
    }
    return compare_with_calls();
}
}  // namespace quorin
