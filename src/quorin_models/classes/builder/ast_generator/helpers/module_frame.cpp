// The module frame: loading (entry function, create and exec steps, the process-wide load
// state), the callable `build_validator_node` and its argument binding.
#include <array>
#include <cstdint>
#include <cstring>

#include "module_globals.hpp"
#include "node_builder.hpp"
#include "refs.hpp"

#include <structmember.h>

namespace quorin {
namespace {

// ---- Process-wide load state ---------------------------------------------------------------

// One interpreter per process may own the module; -1 until the first create step.
int64_t owning_interpreter = -1;
// Recorded at the start of an exec step, given up only when that step fails.
PyObject* module_instance = nullptr;
// The callable's type, made by the first exec step that gets that far.
PyTypeObject* function_type = nullptr;

// Fills only the slots still null, so a second call after a partial failure goes on from the first
// missing name, and a call after success does no more than walk the table. `create_module` and
// `fill_namespace` both run it before their first `interned` read. On false a Python exception is
// set and the names made so far stay in `load_state`.
[[nodiscard]] bool intern_names() noexcept {
    for (std::size_t index = 0; index < name_count; ++index) {
        PyObject*& slot = load_state.names[index];
        if (slot == nullptr) {
            slot = PyUnicode_InternFromString(name_texts[index]);
            if (slot == nullptr) {
                return false;
            }
        }
    }
    // This one empty tuple serves `make_code` three times: for the names, the free variables and
    // the cell variables.
    if (load_state.empty_tuple == nullptr) {
        load_state.empty_tuple = PyTuple_New(0);
    }
    return load_state.empty_tuple != nullptr;
}

// ---- The callable --------------------------------------------------------------------------

constexpr Py_ssize_t required_parameter_count = 4;
// The four required parameters come first and the optional one last, so positions 0 to 3 must be
// given and position 4 may be absent.
constexpr Py_ssize_t parameter_count = 5;
// The order is the positional order of the call. An index here is also the index in `BoundValues`
// and the position that the lookups return, so changing the order means changing
// `call_validator_function`, `annotation_entries` and `make_code` with it.
constexpr std::array<Str, parameter_count> parameter_names = {Str::prop_name, Str::validator_name,
                                                              Str::ast_dependency_generator,
                                                              Str::validator, Str::options};
constexpr Py_ssize_t options_position = 4;

// The instance layout behind `function_type`. Apart from `weakrefs`, the pointers below the head
// are owned references; a new owned field also needs a line in the traverse and clear functions
// and a value in `make_validator_function`, because the allocation does not zero it.
struct ValidatorFunction {
    PyObject_HEAD
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    // Reported to Python only: the value used when `options` is absent is the None set in
    // `bind_arguments`, so assigning `__defaults__` does not change a call.
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* code;
    PyObject* globals;
    // Starts null. The `__dictoffset__` member tells the type where this field is, and the generic
    // `__dict__` getter makes the dict on first use.
    PyObject* dict;
    // Head of the weak reference list, found through `__weaklistoffset__`. It owns nothing, so
    // traverse and clear leave it out and only dealloc deals with it.
    PyObject* weakrefs;
};

using BoundValues = std::array<Owned, parameter_count>;

// Six positional arguments, for example, give "takes at most 5 positional arguments (6 given)".
// The precision of 8 just fits both bounds in use, "at most" and "at least"; a longer word would
// be cut.
void raise_count_error(const char* bound, Py_ssize_t expected, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, bound, expected, "s", given);
}

// Code point equality of two text objects, of any `str` type; never runs Python code.
[[nodiscard]] bool same_text(PyObject* left, PyObject* right) noexcept {
    // Both objects must be ready, since length, kind and data are read directly. A ready string
    // uses the narrowest kind that holds its largest code point, so equal texts have equal kinds
    // and differing kinds settle the answer. The byte count is length times kind: 4 code points of
    // kind 2 compare 8 bytes.
    const Py_ssize_t length = PyUnicode_GET_LENGTH(left);
    const int kind = PyUnicode_KIND(left);
    return length == PyUnicode_GET_LENGTH(right) && kind == PyUnicode_KIND(right) &&
           std::memcmp(PyUnicode_DATA(left), PyUnicode_DATA(right),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// The parameter at a position in [first, last) whose name is this very key, or -1.
[[nodiscard]] Py_ssize_t position_by_identity(PyObject* key, Py_ssize_t first,
                                              Py_ssize_t last) noexcept {
    // The range may be empty, as [5, 5) is when all five arguments were given by position; the
    // result is then -1.
    for (Py_ssize_t position = first; position < last; ++position) {
        if (key == interned(parameter_names[position])) {
            return position;
        }
    }
    return -1;
}

// The same by text; the key must be a ready `str`.
[[nodiscard]] Py_ssize_t position_by_text(PyObject* key, Py_ssize_t first,
                                          Py_ssize_t last) noexcept {
    for (Py_ssize_t position = first; position < last; ++position) {
        if (same_text(key, interned(parameter_names[position]))) {
            return position;
        }
    }
    return -1;
}

// `failed` means a Python exception is set and the call must end. `missing` sets none, so the
// caller chooses between an error and a default.
enum class Lookup { found, missing, failed };

// Finds a parameter among the keywords: first the very name object, then an equal name. Only
// a key that is not an exact `str` can run Python code here, so only then are the key and its
// value held while it is compared (the comparison may change the dict).
[[nodiscard]] Lookup find_keyword(PyObject* kwargs, PyObject* parameter, Owned& value) noexcept {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* found = nullptr;
    // This pass compares pointers only and runs no Python code, so the borrowed key and value stay
    // valid. It settles the usual case, where the keyword is the interned name itself, before any
    // text is compared.
    while (PyDict_Next(kwargs, &position, &key, &found)) {
        if (key == parameter) {
            value = Owned::from_borrowed(found);
            return Lookup::found;
        }
    }
    // `PyDict_Next` uses this as its cursor, so it must go back to 0 or the second pass would
    // start where the first one ended and see nothing.
    position = 0;
    while (PyDict_Next(kwargs, &position, &key, &found)) {
        if (PyUnicode_CheckExact(key)) {
            if (PyUnicode_READY(key) < 0) {
                return Lookup::failed;
            }
            if (same_text(key, parameter)) {
                value = Owned::from_borrowed(found);
                return Lookup::found;
            }
            continue;
        }
        const Owned held_key = Owned::from_borrowed(key);
        Owned held_value = Owned::from_borrowed(found);
        // This is Python equality, so a `str` subclass with its own `__eq__` decides for itself
        // whether it matches, and a key of another type may match too. An exception in the
        // comparison comes back as -1.
        const int equal = PyObject_RichCompareBool(held_key.get(), parameter, Py_EQ);
        if (equal < 0) {
            return Lookup::failed;
        }
        if (equal > 0) {
            value = std::move(held_value);
            return Lookup::found;
        }
    }
    return Lookup::missing;
}

// Runs when keywords are left over after the lookups: binds what fits a parameter not given
// positionally and raises for the first keyword that fits none.
[[nodiscard]] bool scan_surplus_keywords(PyObject* kwargs, Py_ssize_t positional_count,
                                         BoundValues& bound) noexcept {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Walks the whole dict, not just the leftovers, because the caller has only a count of them. A
    // keyword bound earlier is matched again and its value stored again.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        // Only positions from `positional_count` on may take a keyword. With 3 positional
        // arguments the candidates are `validator` at 3 and `options` at 4.
        Py_ssize_t parameter = position_by_identity(key, positional_count, parameter_count);
        if (parameter < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
                return false;
            }
            if (PyUnicode_READY(key) < 0) {
                return false;
            }
            // By text, not by Python equality as in `find_keyword`: a `str` subclass key spelled
            // `options` whose `__eq__` denies the match is missed there but bound here.
            parameter = position_by_text(key, positional_count, parameter_count);
        }
        if (parameter < 0) {
            // The keyword fits no open parameter, so the positions already filled are searched to
            // pick the message. With 3 positional arguments, `prop_name` is found in [0, 3) and
            // reported as given twice; a name found nowhere is reported as unexpected.
            if (position_by_identity(key, 0, positional_count) >= 0 ||
                position_by_text(key, 0, positional_count) >= 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             function_name, key);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             function_name, key);
            }
            return false;
        }
        bound[parameter] = Owned::from_borrowed(value);
    }
    return true;
}

// Fills `bound` from the positional arguments, then looks up each required parameter still open,
// then `options`, counting down the keywords used. With 3 positional arguments plus `validator`
// and `options`, the count goes 2, 1, 0 and no scan is needed. If `prop_name` were passed in place
// of `options`, 1 would be left over and the scan would raise. On false an exception is set and
// `bound` may be partly filled.
[[nodiscard]] bool bind_arguments(PyObject* args, PyObject* kwargs, BoundValues& bound) noexcept {
    const Py_ssize_t positional_count = PyTuple_GET_SIZE(args);
    const Py_ssize_t keyword_count = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    if (positional_count > parameter_count) {
        raise_count_error("at most", parameter_count, positional_count);
        return false;
    }
    // Too few positional arguments can be refused at once only when there are no keywords;
    // otherwise the lookups below decide which parameter is absent.
    if (keyword_count == 0 && positional_count < required_parameter_count) {
        raise_count_error("at least", required_parameter_count, positional_count);
        return false;
    }
    for (Py_ssize_t position = 0; position < positional_count; ++position) {
        bound[position] = Owned::from_borrowed(PyTuple_GET_ITEM(args, position));
    }
    // The default goes in before any keyword is read, so every later success path leaves `options`
    // bound; a keyword found later replaces it.
    if (positional_count <= options_position) {
        bound[options_position] = Owned::from_borrowed(Py_None);
    }
    if (keyword_count == 0) {
        return true;
    }
    Py_ssize_t unconsumed = keyword_count;
    for (Py_ssize_t position = positional_count; position < required_parameter_count; ++position) {
        switch (find_keyword(kwargs, interned(parameter_names[position]), bound[position])) {
            case Lookup::failed:
                return false;
            // For a call with `prop_name` and `validator` as keywords and nothing positional,
            // position 0 is found and position 1 is missing, so the message says 1 given although
            // two arguments were passed.
            case Lookup::missing:
                // The count reported is the missing parameter's position, as documented.
                raise_count_error("at least", required_parameter_count, position);
                return false;
            case Lookup::found:
                --unconsumed;
                break;
        }
    }
    // Skipped when the required lookups used up all keywords. It is also skipped when five
    // positional arguments filled `options`, which leaves any keyword to the scan, where it can
    // only raise.
    if (positional_count <= options_position && unconsumed > 0) {
        Owned options;
        switch (find_keyword(kwargs, interned(Str::options), options)) {
            case Lookup::failed:
                return false;
            case Lookup::found:
                bound[options_position] = std::move(options);
                --unconsumed;
                break;
            // Not an error yet: the keyword left over is some other name, or one that only the
            // text comparison in the scan accepts.
            case Lookup::missing:
                break;
        }
    }
    return unconsumed == 0 || scan_surplus_keywords(kwargs, positional_count, bound);
}

// Exact means that a `str` subclass is refused just as None or a number is. `parameter` is used
// only in the message.
[[nodiscard]] bool require_exact_str(const Owned& value, const char* parameter) noexcept {
    if (PyUnicode_CheckExact(value.get())) {
        return true;
    }
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 "str", Py_TYPE(value.get())->tp_name);
    return false;
}

// Binding errors come before type errors, and `prop_name` is checked before `validator_name`. The
// other three values go to `build_validator_function_def` with no type check here. The result's
// reference passes to the caller through `release`, while `bound` drops its own references on
// return.
PyObject* call_validator_function(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
    // Held for the whole call: the caller's dict may change while the body runs Python code.
    BoundValues bound;
    if (!bind_arguments(args, kwargs, bound)) {
        return nullptr;
    }
    if (!require_exact_str(bound[0], "prop_name") ||
        !require_exact_str(bound[1], "validator_name")) {
        return nullptr;
    }
    return build_validator_function_def({bound[0], bound[1], bound[2], bound[3], bound[4]})
        .release();
}

int traverse_validator_function(PyObject* self, visitproc visit, void* arg) {
    auto* function = reinterpret_cast<ValidatorFunction*>(self);
    // An instance of a heap type owns a reference to its type, so the collector must be told of it
    // to find cycles that run through the type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->defaults);
    Py_VISIT(function->kwdefaults);
    Py_VISIT(function->annotations);
    Py_VISIT(function->code);
    Py_VISIT(function->globals);
    Py_VISIT(function->dict);
    return 0;
}

// Breaks reference cycles for the collector and also does the field cleanup for dealloc.
// `Py_CLEAR` nulls each field before dropping its reference, so code run by that drop does not
// meet a stale pointer, and a second call does nothing. The type reference is left to dealloc.
int clear_validator_function(PyObject* self) {
    auto* function = reinterpret_cast<ValidatorFunction*>(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->kwdefaults);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->code);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->dict);
    return 0;
}

void dealloc_validator_function(PyObject* self) {
    // Read now because `self` is gone after `tp_free`, yet the type must outlive that call; its
    // reference is therefore dropped last.
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first so that a collection started by the cleanup below does not traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<ValidatorFunction*>(self)->weakrefs != nullptr) {
        // Weak reference callbacks can run Python code, so this happens while the fields are still
        // in place.
        PyObject_ClearWeakRefs(self);
    }
    clear_validator_function(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* repr_validator_function(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>",
                                reinterpret_cast<ValidatorFunction*>(self)->qualname, self);
}

// `__name__` and `__qualname__` stay text, as on Python functions.
template <PyObject* ValidatorFunction::* Field>
PyObject* get_text(PyObject* self, void* /*closure*/) {
    return Py_NewRef(reinterpret_cast<ValidatorFunction*>(self)->*Field);
}

// Serves both names; `closure` carries the attribute's name for the message. Deletion arrives as a
// null value and is refused like a value that is not text, so the field is not emptied this way.
// `str` subclasses are accepted.
template <PyObject* ValidatorFunction::* Field>
int set_text(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char*>(closure));
        return -1;
    }
    Py_SETREF(reinterpret_cast<ValidatorFunction*>(self)->*Field, Py_NewRef(value));
    return 0;
}

// Copies and pickles by name, as a module-level function does.
PyObject* reduce_validator_function(PyObject* self, PyObject* /*unused*/) {
    // The pickle and copy protocols take a plain string from `__reduce__` as the name of a global.
    // Because this is the current `__qualname__`, assigning that attribute changes the name pickle
    // looks up.
    return Py_NewRef(reinterpret_cast<ValidatorFunction*>(self)->qualname);
}

// Both tables of methods and attributes end with an all-null entry, which is how the interpreter
// finds their end.
PyMethodDef validator_function_methods[] = {
    {"__reduce__", reduce_validator_function, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The last field of the two name entries is the closure that `set_text` prints, so it must match
// the attribute name. The `__dict__` entry relies on the dict offset given in the members table.
PyGetSetDef validator_function_getset[] = {
    {"__name__", get_text<&ValidatorFunction::name>, set_text<&ValidatorFunction::name>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_text<&ValidatorFunction::qualname>, set_text<&ValidatorFunction::qualname>,
     nullptr, const_cast<char*>("__qualname__")},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The reported metadata; `__defaults__` only reports the default, which binding fixes itself.
PyMemberDef validator_function_members[] = {
    {"__module__", T_OBJECT, offsetof(ValidatorFunction, module), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(ValidatorFunction, defaults), 0, nullptr},
    {"__kwdefaults__", T_OBJECT, offsetof(ValidatorFunction, kwdefaults), 0, nullptr},
    {"__annotations__", T_OBJECT, offsetof(ValidatorFunction, annotations), 0, nullptr},
    {"__code__", T_OBJECT, offsetof(ValidatorFunction, code), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(ValidatorFunction, globals), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(ValidatorFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ValidatorFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// `PyType_FromSpec` reads this up to the zero slot. The traverse and clear entries belong with the
// collector flag in the spec below, and no `tp_new` is given because instances come only from
// `make_validator_function`.
PyType_Slot validator_function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(call_validator_function)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_validator_function)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_validator_function)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_validator_function)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_validator_function)},
    {Py_tp_methods, validator_function_methods},
    {Py_tp_getset, validator_function_getset},
    {Py_tp_members, validator_function_members},
    {0, nullptr},
};

// Binding reads the argument tuple and dict as given, so the type takes `tp_call` rather than
// vectorcall: the vectorcall protocol would refuse non-text keywords before binding sees them.
PyType_Spec validator_function_spec = {
    "quorin_models.classes.builder.ast_generator.helpers.build_validator_node.ValidatorFunction",
    sizeof(ValidatorFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    validator_function_slots,
};

struct AnnotationEntry {
    Str key;
    const char* text;
};

// Texts, never evaluated: making the callable needs none of the annotated names.
constexpr std::array<AnnotationEntry, 6> annotation_entries = {{
    {Str::prop_name, "str"},
    {Str::validator_name, "str"},
    {Str::ast_dependency_generator, "AstDependencyGenerator"},
    {Str::validator, "Callable[[type, Any], Any]"},
    {Str::options, "list[Any] | None"},
    {Str::return_annotation, "ast.FunctionDef | ast.stmt"},
}};

// Returns an empty `Owned` with an exception set if any step fails; the partly filled dict is then
// released. `PyDict_SetItem` takes its own references, so `text` can end with each turn of the
// loop.
[[nodiscard]] Owned make_annotations() noexcept {
    Owned annotations = Owned::from_new(PyDict_New());
    if (!annotations) {
        return {};
    }
    for (const AnnotationEntry& entry : annotation_entries) {
        const Owned text = Owned::from_new(PyUnicode_FromString(entry.text));
        if (!text || PyDict_SetItem(annotations.get(), interned(entry.key), text.get()) < 0) {
            return {};
        }
    }
    return annotations;
}

// A code description for introspection only; it is never run.
[[nodiscard]] Owned make_code() noexcept {
    // A code object lists its arguments first among its local names, so the five parameters lead
    // in call order and the two further locals follow. The 7 here must equal the local count
    // passed below.
    const Owned varnames = Owned::from_new(
        PyTuple_Pack(7, interned(Str::prop_name), interned(Str::validator_name),
                     interned(Str::ast_dependency_generator), interned(Str::validator),
                     interned(Str::options), interned(Str::call_kwargs), interned(Str::option)));
    // LOAD_CONST 0 (None), RETURN_VALUE.
    const Owned bytecode = Owned::from_new(PyBytes_FromStringAndSize("d\0S\0", 4));
    const Owned consts = Owned::from_new(PyTuple_Pack(1, Py_None));
    const Owned linetable = Owned::from_new(PyBytes_FromStringAndSize(nullptr, 0));
    if (!varnames || !bytecode || !consts || !linetable) {
        return {};
    }
    // The numbers say five arguments, none of them positional-only or keyword-only, seven locals
    // and a stack of one, which is what loading a single constant needs. `inspect` derives
    // parameter names from these counts and `varnames`. The module name stands in the file name
    // position.
    return Owned::from_new(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        parameter_count, 0, 0, 7, 1, CO_OPTIMIZED | CO_NEWLOCALS, bytecode.get(), consts.get(),
        load_state.empty_tuple, varnames.get(), load_state.empty_tuple, load_state.empty_tuple,
        interned(Str::full_module_name), interned(Str::build_validator_node), 1, linetable.get())));
}

[[nodiscard]] Owned make_validator_function() noexcept {
    // The type is made once and kept in the process-wide pointer, so a load that starts over after
    // a later failure uses the same type.
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&validator_function_spec));
        if (function_type == nullptr) {
            return {};
        }
    }
    Owned annotations = make_annotations();
    // Each step runs only if the one before it succeeded, so a failure's exception is not
    // overwritten and the last result, `code`, stands for all three.
    Owned defaults = annotations ? Owned::from_new(PyTuple_Pack(1, Py_None)) : Owned();
    Owned code = defaults ? make_code() : Owned();
    if (!code) {
        return {};
    }
    // Everything that can fail has been made by now. The memory comes back uninitialised, so the
    // fields below are set in one run with no early return between them.
    auto* function = PyObject_GC_New(ValidatorFunction, function_type);
    if (function == nullptr) {
        return {};
    }
    function->name = Py_NewRef(interned(Str::build_validator_node));
    function->qualname = Py_NewRef(interned(Str::build_validator_node));
    function->module = Py_NewRef(interned(Str::full_module_name));
    function->defaults = defaults.release();
    function->kwdefaults = Py_NewRef(Py_None);
    function->annotations = annotations.release();
    function->code = code.release();
    function->globals = Py_NewRef(load_state.namespace_dict);
    function->dict = nullptr;
    function->weakrefs = nullptr;
    // Tracking must wait until all fields are set, because from here on a collection may call the
    // traverse function, which reads them.
    PyObject_GC_Track(function);
    return Owned::from_new(reinterpret_cast<PyObject*>(function));
}

// ---- Loading -------------------------------------------------------------------------------

[[nodiscard]] bool bind_in_namespace(Str name, Borrowed value) noexcept {
    return PyDict_SetItem(load_state.namespace_dict, interned(name), value.get()) == 0;
}

// Level 0 makes the import absolute. With a non-null `fromlist` the import returns the named
// module itself even for a dotted name; with null it returns the top-level package.
[[nodiscard]] Owned import_module(Str module_name, PyObject* fromlist) noexcept {
    const Owned locals = Owned::from_new(PyDict_New());
    if (!locals) {
        return {};
    }
    return Owned::from_new(PyImport_ImportModuleLevelObject(
        interned(module_name), load_state.namespace_dict, locals.get(), fromlist, 0));
}

// A module table entry still being initialised says so on `__spec__._initializing`.
[[nodiscard]] int is_initializing(Borrowed module) noexcept {
    PyObject* spec = nullptr;
    const int has_spec = _PyObject_LookupAttr(module.get(), interned(Str::dunder_spec), &spec);
    // Taken over before the result is checked, so the reference is released on every path out.
    // `flag_ref` does the same below.
    const Owned spec_ref = Owned::from_new(spec);
    // A missing attribute gives 0, so a module without a spec counts as fully initialised; -1
    // passes the exception on.
    if (has_spec <= 0) {
        return has_spec;
    }
    PyObject* flag = nullptr;
    const int has_flag = _PyObject_LookupAttr(spec, interned(Str::initializing), &flag);
    const Owned flag_ref = Owned::from_new(flag);
    if (has_flag <= 0) {
        return has_flag;
    }
    return PyObject_IsTrue(flag);
}

// Takes a finished module straight from the module table. If it is absent or still initialising it
// goes through the import system, which can wait for or complete the load.
[[nodiscard]] bool import_plain(Str module_name) noexcept {
    PyObject* entry = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(module_name));
    if (entry == nullptr && PyErr_Occurred()) {
        return false;
    }
    if (entry != nullptr) {
        // The table entry is borrowed, and reading the module's attributes can run Python code
        // that removes it, so a reference is held first.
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
        _PyObject_LookupAttr(module.get(), interned(Str::dunder_name), &package_name);
    const Owned package_name_ref = Owned::from_new(package_name);
    // A failed read of the name is treated like an absent one: the exception is dropped and the
    // caller reports the failed import instead.
    if (has_name < 0) {
        PyErr_Clear();
    }
    if (has_name <= 0 || !PyUnicode_Check(package_name)) {
        return {};
    }
    // The table key is the dotted name: package `a` and name `b` give `a.b`.
    const Owned full_name = Owned::from_new(PyUnicode_FromFormat("%U.%U", package_name, name));
    if (!full_name) {
        return {};
    }
    return Owned::from_borrowed(PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.get()));
}

[[nodiscard]] bool import_from(Str module_name, Str name) noexcept {
    const Owned fromlist = Owned::from_new(PyList_New(1));
    if (!fromlist) {
        return false;
    }
    // `PyList_SET_ITEM` takes over the reference it is given, hence the new one.
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(interned(name)));
    const Owned module = import_module(module_name, fromlist.get());
    if (!module) {
        return false;
    }
    PyObject* value = nullptr;
    const int has_attribute = _PyObject_LookupAttr(module.get(), interned(name), &value);
    Owned value_ref = Owned::from_new(value);
    // Only an absent attribute goes to the module table. A read that raised, -1, leaves
    // `value_ref` empty and ends in the ImportError below.
    if (has_attribute == 0) {
        value_ref = submodule_from_table(module, interned(name));
        if (!value_ref && PyErr_Occurred()) {
            return false;  // the table lookup itself failed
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

// Imported in this order until one fails. What gets bound is the attribute, not the module, so the
// third entry puts the class `datetime` in the namespace.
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

// The major and minor numbers at the start of the running interpreter's version text.
[[nodiscard]] bool check_runtime_version() noexcept {
    const char* text = Py_GetVersion();
    auto read_number = [&text] {
        int number = 0;
        // Stops at the first character that is not a digit and leaves `text` there for the next
        // read. A text starting "12.34.5" gives 12, then 34 once the dot is skipped, and the rest
        // is ignored.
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
    // A mismatch is only a warning and loading goes on, unless the warning filters turn it into an
    // exception; the result is then -1 and the load fails.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s "
                            "runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, full_module_name, "does not match",
                            major, minor) == 0;
}

[[nodiscard]] bool hold_builtins() noexcept {
    PyObject* builtins = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(Str::builtins));
    if (builtins == nullptr) {
        // A plain miss sets no exception, so one is raised here; an error from the lookup itself
        // is left as it is.
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, interned(Str::builtins));
        }
        return false;
    }
    // The field may still hold a reference from an earlier load that failed, so it is replaced and
    // the old one released. The other `load_state` fields set during loading follow the same rule.
    Py_XSETREF(load_state.builtins_module, Py_NewRef(builtins));
    return true;
}

[[nodiscard]] bool register_in_module_table(Borrowed module) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* key = interned(Str::full_module_name);
    if (PyDict_GetItemWithError(modules, key) != nullptr) {
        return true;  // whatever is there stays
    }
    // A null lookup result means either absent or failed, so the error check must come before the
    // insert.
    return !PyErr_Occurred() && PyDict_SetItem(modules, key, module.get()) == 0;
}

// Needs `hold_builtins` to have run, since it reads the attribute from the module stored there.
// The new reference from the lookup passes straight into `load_state`.
[[nodiscard]] bool hold_classmethod() noexcept {
    PyObject* classmethod = nullptr;
    const int found =
        _PyObject_LookupAttr(load_state.builtins_module, interned(Str::classmethod), &classmethod);
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", interned(Str::classmethod));
    }
    if (found <= 0) {
        return false;
    }
    Py_XSETREF(load_state.classmethod_object, classmethod);
    return true;
}

// Exec steps after the module instance is recorded; the first failure ends them.
[[nodiscard]] bool fill_namespace(PyObject* module) noexcept {
    if (!intern_names()) {
        return false;
    }
    PyObject* namespace_dict = PyModule_GetDict(module);
    if (namespace_dict == nullptr) {
        return false;
    }
    Py_XSETREF(load_state.namespace_dict, Py_NewRef(namespace_dict));
    // The order matters: `hold_classmethod` reads what `hold_builtins` stored, and the imports use
    // the namespace set above. The module is in the table before the imports run, so code they run
    // can find it there.
    if (!hold_builtins() || !check_runtime_version() ||
        !register_in_module_table(Borrowed(module)) || !hold_classmethod() ||
        !import_dependencies()) {
        return false;
    }
    // Made last, so the callable appears in the namespace only after all imports have succeeded.
    const Owned function = make_validator_function();
    return function && bind_in_namespace(Str::build_validator_node, function);
}

int exec_module(PyObject* module) {
    if (module_instance != nullptr) {
        // Running the step again on the recorded module succeeds without doing anything, so a
        // reload does not fill the namespace again.
        if (module_instance == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'build_validator_node' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    // Recorded before the fill because the imports inside it can run arbitrary module code. A
    // nested create step then gets this same instance, and its exec step returns 0 at once.
    module_instance = Py_NewRef(module);
    if (!fill_namespace(module)) {
        // A later import may start over; names already bound stay where they are.
        Py_CLEAR(module_instance);
        return -1;
    }
    return 0;
}

struct SpecCopy {
    Str from;
    Str to;
};

// Left is the attribute read from the spec, right the module attribute it becomes.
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
        const int found = _PyObject_LookupAttr(spec, interned(copy.from), &value);
        const Owned value_ref = Owned::from_new(value);
        if (found < 0) {
            return false;
        }
        // An absent attribute is skipped without error. A None is copied for the other three, but
        // not for `__path__`, since having that attribute at all marks a module as a package.
        if (found == 0 || (copy.to == Str::dunder_path && value == Py_None)) {
            continue;
        }
        if (PyDict_SetItem(module_dict, interned(copy.to), value) < 0) {
            return false;
        }
    }
    return true;
}

// Returns a new reference to the recorded module if there is one, otherwise a fresh module named
// by the spec. The fresh module is not recorded here; that is left to `exec_module`, so two create
// steps with no exec step between them give two modules.
PyObject* create_module(PyObject* spec, PyModuleDef* /*definition*/) {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    // Here -1 means that reading the id failed and an exception is set; it cannot be a real owner,
    // which is why it can also mark "none yet".
    if (interpreter == -1) {
        return nullptr;
    }
    // The first interpreter to get here becomes the owner and stays so even if a later step fails.
    // Interpreter 1 is refused once interpreter 0 has been recorded.
    if (owning_interpreter == -1) {
        owning_interpreter = interpreter;
    } else if (owning_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_instance != nullptr) {
        return Py_NewRef(module_instance);
    }
    // Must come before the first `interned` read below, as this step runs ahead of `exec_module`.
    if (!intern_names()) {
        return nullptr;
    }
    const Owned name = Owned::from_new(PyObject_GetAttr(spec, interned(Str::spec_name)));
    if (!name) {
        return nullptr;
    }
    Owned module = Owned::from_new(PyModule_NewObject(name.get()));
    if (!module || !copy_spec_attributes(spec, module.get())) {
        return nullptr;
    }
    return module.release();
}

// The import system calls the create step first and hands its module to the exec step.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// The state size of 0 means no memory is kept per module object; the state lives in `load_state`
// and the process-wide variables at the top.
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

// Returns only the definition, which selects multi-phase initialisation: no module exists yet, and
// the import system runs the create and exec steps afterwards.
PyMODINIT_FUNC PyInit_build_validator_node() {
    return PyModuleDef_Init(&quorin::module_definition);
}
