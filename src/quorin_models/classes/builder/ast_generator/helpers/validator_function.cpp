// The callable `build_validator_node`: a function-like type of the module's own, with the
// metadata that introspection reads, and the binding of its arguments.
#include "validator_function.hpp"

#include <array>
#include <cstring>

#include "module_globals.hpp"
#include "node_builder.hpp"

#include <structmember.h>

namespace quorin {
namespace {

constexpr Py_ssize_t required_parameter_count = 4;
constexpr Py_ssize_t parameter_count = 5;
constexpr std::array<Str, parameter_count> parameter_names = {Str::prop_name, Str::validator_name,
                                                              Str::ast_dependency_generator,
                                                              Str::validator, Str::options};
constexpr Py_ssize_t options_position = 4;

struct ValidatorFunction {
    PyObject_HEAD
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* doc;
    PyObject* code;
    PyObject* globals;
    PyObject* dict;
    PyObject* weakrefs;
};

using BoundValues = std::array<Owned, parameter_count>;

void raise_count_error(const char* bound, Py_ssize_t expected, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, bound, expected, "s", given);
}

// Code point equality of two text objects, of any `str` type; never runs Python code.
[[nodiscard]] bool same_text(PyObject* left, PyObject* right) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(left);
    const int kind = PyUnicode_KIND(left);
    return length == PyUnicode_GET_LENGTH(right) && kind == PyUnicode_KIND(right) &&
           std::memcmp(PyUnicode_DATA(left), PyUnicode_DATA(right),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// The parameter at a position in [first, last) whose name is this very key, or -1.
[[nodiscard]] Py_ssize_t position_by_identity(PyObject* key, Py_ssize_t first,
                                              Py_ssize_t last) noexcept {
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

enum class Lookup { found, missing, failed };

// Finds a parameter among the keywords: first the very name object, then an equal name. Only
// a key that is not an exact `str` can run Python code here, so only then are the key and its
// value held while it is compared (the comparison may change the dict).
[[nodiscard]] Lookup find_keyword(PyObject* kwargs, PyObject* parameter, Owned& value) noexcept {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* found = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &found)) {
        if (key == parameter) {
            value = Owned::from_borrowed(found);
            return Lookup::found;
        }
    }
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
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        Py_ssize_t parameter = position_by_identity(key, positional_count, parameter_count);
        if (parameter < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
                return false;
            }
            if (PyUnicode_READY(key) < 0) {
                return false;  // GCOVR_EXCL_LINE an allocation that no test refuses
            }
            parameter = position_by_text(key, positional_count, parameter_count);
        }
        if (parameter < 0) {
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

[[nodiscard]] bool bind_arguments(PyObject* args, PyObject* kwargs, BoundValues& bound) noexcept {
    const Py_ssize_t positional_count = PyTuple_GET_SIZE(args);
    const Py_ssize_t keyword_count = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    if (positional_count > parameter_count) {
        raise_count_error("at most", parameter_count, positional_count);
        return false;
    }
    if (keyword_count == 0 && positional_count < required_parameter_count) {
        raise_count_error("at least", required_parameter_count, positional_count);
        return false;
    }
    for (Py_ssize_t position = 0; position < positional_count; ++position) {
        bound[position] = Owned::from_borrowed(PyTuple_GET_ITEM(args, position));
    }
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
            case Lookup::missing:
                // The count reported is the missing parameter's position, as documented.
                raise_count_error("at least", required_parameter_count, position);
                return false;
            case Lookup::found:
                --unconsumed;
                break;
        }
    }
    if (positional_count <= options_position && unconsumed > 0) {
        Owned options;
        switch (find_keyword(kwargs, interned(Str::options), options)) {
            case Lookup::failed:
                return false;
            case Lookup::found:
                bound[options_position] = std::move(options);
                --unconsumed;
                break;
            case Lookup::missing:
                break;
        }
    }
    return unconsumed == 0 || scan_surplus_keywords(kwargs, positional_count, bound);
}

[[nodiscard]] bool require_exact_str(const Owned& value, const char* parameter) noexcept {
    if (PyUnicode_CheckExact(value.get())) {
        return true;
    }
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 "str", Py_TYPE(value.get())->tp_name);
    return false;
}

// The caller's keyword dict is read in its critical section: a caller of the C API may share it
// with another thread.
[[nodiscard]] bool bind_arguments_of_call(PyObject* args, PyObject* kwargs,
                                          BoundValues& bound) noexcept {
    if (kwargs == nullptr) {
        return bind_arguments(args, kwargs, bound);
    }
    const compat::CriticalSection section(kwargs);
    return bind_arguments(args, kwargs, bound);
}

PyObject* call_validator_function(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
    // Held for the whole call: the caller's dict may change while the body runs Python code.
    BoundValues bound;
    if (!bind_arguments_of_call(args, kwargs, bound)) {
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
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->defaults);
    Py_VISIT(function->kwdefaults);
    Py_VISIT(function->annotations);
    Py_VISIT(function->doc);
    Py_VISIT(function->code);
    Py_VISIT(function->globals);
    Py_VISIT(function->dict);
    return 0;
}

int clear_validator_function(PyObject* self) {
    auto* function = reinterpret_cast<ValidatorFunction*>(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->kwdefaults);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->code);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->dict);
    return 0;
}

void dealloc_validator_function(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<ValidatorFunction*>(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);  // GCOVR_EXCL_LINE a caller's state that no test sets up
    }
    clear_validator_function(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// `__name__` and `__qualname__` stay text, as on Python functions; after the collector has
// cleared a cycle through the function they read as None.
// Each attribute of the function is read and written in its critical section, so that another
// thread's store cannot release a value between its read and its new reference.
template <PyObject* ValidatorFunction::* Field>
PyObject* get_text(PyObject* self, void* /*closure*/) {
    const compat::CriticalSection section(self);
    PyObject* text = reinterpret_cast<ValidatorFunction*>(self)->*Field;
    return Py_NewRef(text != nullptr ? text : Py_None);
}

PyObject* repr_validator_function(PyObject* self) {
    const Owned qualname = Owned::from_new(get_text<&ValidatorFunction::qualname>(self, nullptr));
    return PyUnicode_FromFormat("<function %S at %p>", qualname.get(), self);
}

template <PyObject* ValidatorFunction::* Field>
int set_text(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char*>(closure));
        return -1;
    }
    const compat::CriticalSection section(self);
    Py_SETREF(reinterpret_cast<ValidatorFunction*>(self)->*Field, Py_NewRef(value));
    return 0;
}

[[nodiscard]] bool names_attribute(PyObject* name, Str attribute) noexcept {
    PyObject* text = interned(attribute);
    return name == text || (PyUnicode_Check(name) && PyUnicode_Compare(name, text) == 0);
}

// `__module__` is served here rather than by a member descriptor: the type's own `__module__`
// is the text in its dict, and a descriptor stored there under that name would hide it.
[[nodiscard]] bool names_module_attribute(PyObject* name) noexcept {
    return names_attribute(name, Str::dunder_module);
}

PyObject* getattro_validator_function(PyObject* self, PyObject* name) {
    auto* function = reinterpret_cast<ValidatorFunction*>(self);
    if (names_module_attribute(name)) {
        const compat::CriticalSection section(self);
        return Py_NewRef(function->module != nullptr ? function->module : Py_None);
    }
    // The function has no documentation of its own; the type's text, which help() shows, is
    // not inherited. `__doc__` is served here for the same reason as `__module__`.
    if (names_attribute(name, Str::dunder_doc)) {
        const compat::CriticalSection section(self);
        return Py_NewRef(function->doc != nullptr ? function->doc : Py_None);
    }
    return PyObject_GenericGetAttr(self, name);
}

// Any value may be stored in either, and deleting leaves None, as on a Python function.
int setattro_validator_function(PyObject* self, PyObject* name, PyObject* value) {
    auto* function = reinterpret_cast<ValidatorFunction*>(self);
    if (names_module_attribute(name)) {
        const compat::CriticalSection section(self);
        Py_XSETREF(function->module, Py_XNewRef(value));
        return 0;
    }
    if (names_attribute(name, Str::dunder_doc)) {
        const compat::CriticalSection section(self);
        Py_XSETREF(function->doc, Py_XNewRef(value));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// What a Python function takes for `__defaults__`, `__kwdefaults__` and `__annotations__`: a
// value of one type, or None, which (as deleting does) leaves the attribute unset. The first two
// raise the audit events of a function's on every read and change.
struct OptionalValueRule {
    const char* attribute;
    const char* type_name;
    int (*accepts)(PyObject*) noexcept;
    bool audited;
};

int is_tuple(PyObject* value) noexcept {
    return PyTuple_Check(value);
}

int is_dict(PyObject* value) noexcept {
    return PyDict_Check(value);
}

constexpr OptionalValueRule defaults_rule = {"__defaults__", "tuple", is_tuple, true};
constexpr OptionalValueRule kwdefaults_rule = {"__kwdefaults__", "dict", is_dict, true};
constexpr OptionalValueRule annotations_rule = {"__annotations__", "dict", is_dict, false};

[[nodiscard]] const OptionalValueRule& rule_of(void* closure) noexcept {
    return *static_cast<const OptionalValueRule*>(closure);
}

template <PyObject* ValidatorFunction::* Field>
PyObject* get_optional_value(PyObject* self, void* closure) {
    const OptionalValueRule& rule = rule_of(closure);
    if (rule.audited && PySys_Audit("object.__getattr__", "Os", self, rule.attribute) < 0) {
        return nullptr;
    }
    const compat::CriticalSection section(self);
    PyObject* value = reinterpret_cast<ValidatorFunction*>(self)->*Field;
    return Py_NewRef(value != nullptr ? value : Py_None);
}

// An unset `__annotations__` reads as a new empty dict, which it then keeps.
PyObject* get_annotations(PyObject* self, void* /*closure*/) {
    const compat::CriticalSection section(self);
    PyObject*& annotations = reinterpret_cast<ValidatorFunction*>(self)->annotations;
    if (annotations == nullptr) {
        annotations = PyDict_New();
        if (annotations == nullptr) {
            return nullptr;  // GCOVR_EXCL_LINE an allocation that no test refuses
        }
    }
    return Py_NewRef(annotations);
}

template <PyObject* ValidatorFunction::* Field>
int set_optional_value(PyObject* self, PyObject* value, void* closure) {
    const OptionalValueRule& rule = rule_of(closure);
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && rule.accepts(value) == 0) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", rule.attribute,
                     rule.type_name);
        return -1;
    }
    if (rule.audited) {
        const int audited =
            value != nullptr ? PySys_Audit("object.__setattr__", "OsO", self, rule.attribute, value)
                             : PySys_Audit("object.__delattr__", "Os", self, rule.attribute);
        if (audited < 0) {
            return -1;
        }
    }
    const compat::CriticalSection section(self);
    Py_XSETREF(reinterpret_cast<ValidatorFunction*>(self)->*Field, Py_XNewRef(value));
    return 0;
}

[[nodiscard]] void* closure_of(const OptionalValueRule& rule) noexcept {
    return const_cast<OptionalValueRule*>(&rule);
}

// Copies and pickles by name, as a module-level function does.
PyObject* reduce_validator_function(PyObject* self, PyObject* /*unused*/) {
    return get_text<&ValidatorFunction::qualname>(self, nullptr);
}

PyMethodDef validator_function_methods[] = {
    {"__reduce__", reduce_validator_function, METH_NOARGS,
     "Copied and pickled by name, as a module-level function is."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef validator_function_getset[] = {
    {"__name__", get_text<&ValidatorFunction::name>, set_text<&ValidatorFunction::name>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_text<&ValidatorFunction::qualname>, set_text<&ValidatorFunction::qualname>,
     nullptr, const_cast<char*>("__qualname__")},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    // The reported metadata; `__defaults__` only reports the default, which binding fixes itself.
    {"__defaults__", get_optional_value<&ValidatorFunction::defaults>,
     set_optional_value<&ValidatorFunction::defaults>, nullptr, closure_of(defaults_rule)},
    {"__kwdefaults__", get_optional_value<&ValidatorFunction::kwdefaults>,
     set_optional_value<&ValidatorFunction::kwdefaults>, nullptr, closure_of(kwdefaults_rule)},
    {"__annotations__", get_annotations, set_optional_value<&ValidatorFunction::annotations>,
     nullptr, closure_of(annotations_rule)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef validator_function_members[] = {
    {"__code__", T_OBJECT, offsetof(ValidatorFunction, code), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(ValidatorFunction, globals), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(ValidatorFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ValidatorFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// What help(build_validator_node) shows: pydoc documents the type of a callable that is not a
// Python function.
constexpr const char* function_help =
    "build_validator_node(prop_name, validator_name, ast_dependency_generator, validator,\n"
    "                     options=None)\n"
    "\n"
    "Builds the ast.FunctionDef of a pydantic v2 field-validator method that delegates\n"
    "to validator, and registers with the collector what the generated code imports.\n"
    "\n"
    "Parameters\n"
    "  prop_name: str (exactly; a subclass is refused)\n"
    "      The field that the method validates: @field_validator(prop_name).\n"
    "  validator_name: str (exactly)\n"
    "      The method's name.\n"
    "  ast_dependency_generator: a collector, such as AstDependencyGenerator()\n"
    "      Its add_python_type_dependency(obj) is called five times, in this order,\n"
    "      with date, datetime, Any, field_validator and validator.\n"
    "  validator: a callable\n"
    "      Called by the method as validator(value), named by its __name__: define\n"
    "      it at the top level of a module that the generated code can import.\n"
    "  options: an iterable or None\n"
    "      When truthy, walked once; each element becomes a constant of the\n"
    "      call's keyword options=[...].\n"
    "\n"
    "Returns\n"
    "  A new ast.FunctionDef, without source positions (call\n"
    "  ast.fix_missing_locations before ast.unparse or compile):\n"
    "\n"
    "      @field_validator(prop_name)\n"
    "      @classmethod\n"
    "      def validator_name(cls: type, value: Any) -> Any:\n"
    "          return validator(value)\n"
    "\n"
    "  with options=[...] added to the call when options is truthy.\n"
    "\n"
    "Raises\n"
    "  TypeError for a wrong call or a name that is not exactly str, before any\n"
    "  registration; whatever options or the collector raise; AttributeError when\n"
    "  validator has no __name__, after the five registrations.\n";

PyType_Slot validator_function_slots[] = {
    {Py_tp_doc, const_cast<char*>(function_help)},
    {Py_tp_call, reinterpret_cast<void*>(call_validator_function)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_validator_function)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_validator_function)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_validator_function)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_validator_function)},
    {Py_tp_getattro, reinterpret_cast<void*>(getattro_validator_function)},
    {Py_tp_setattro, reinterpret_cast<void*>(setattro_validator_function)},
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

[[nodiscard]] Owned make_annotations() noexcept {
    Owned annotations = Owned::from_new(PyDict_New());
    if (!annotations) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    for (const AnnotationEntry& entry : annotation_entries) {
        const Owned text = Owned::from_new(PyUnicode_FromString(entry.text));
        if (!text || PyDict_SetItem(annotations.get(), interned(entry.key), text.get()) < 0) {
            return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
        }
    }
    return annotations;
}

// The parameters, then the body's locals, as the code description lists them.
constexpr std::array<Str, 2> body_locals = {Str::call_kwargs, Str::option};

[[nodiscard]] Owned make_local_names() noexcept {
    Owned names =
        Owned::from_new(PyTuple_New(parameter_count + static_cast<Py_ssize_t>(body_locals.size())));
    if (!names) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    Py_ssize_t index = 0;
    for (const Str name : parameter_names) {
        PyTuple_SET_ITEM(names.get(), index++, Py_NewRef(interned(name)));
    }
    for (const Str name : body_locals) {
        PyTuple_SET_ITEM(names.get(), index++, Py_NewRef(interned(name)));
    }
    return names;
}

// A code description for introspection only; it is never run.
[[nodiscard]] Owned make_code() noexcept {
    const Owned varnames = make_local_names();
    if (!varnames) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    return compat::new_code_description(full_module_name, function_name,
                                        static_cast<int>(parameter_count), varnames.get(),
                                        CO_OPTIMIZED | CO_NEWLOCALS);
}

}  // namespace

Owned make_validator_function() noexcept {
    if (load_state.function_type == nullptr) {
        load_state.function_type =
            reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&validator_function_spec));
        if (load_state.function_type == nullptr) {
            // From 3.11 on, a refused allocation inside can end it with no exception set.
            // GCOVR_EXCL_START an allocation that no test refuses
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
                // GCOVR_EXCL_STOP
            }
            return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
        }
    }
    Owned annotations = make_annotations();
    Owned defaults = annotations ? Owned::from_new(PyTuple_Pack(1, Py_None)) : Owned();
    Owned code = defaults ? make_code() : Owned();
    if (!code) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    auto* function = PyObject_GC_New(ValidatorFunction, load_state.function_type);
    if (function == nullptr) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    function->name = Py_NewRef(interned(Str::build_validator_node));
    function->qualname = Py_NewRef(interned(Str::build_validator_node));
    function->module = Py_NewRef(interned(Str::full_module_name));
    function->defaults = defaults.release();
    function->kwdefaults = nullptr;  // unset: reads as None
    function->annotations = annotations.release();
    function->doc = nullptr;
    function->code = code.release();
    function->globals = Py_NewRef(load_state.namespace_dict);
    function->dict = nullptr;
    function->weakrefs = nullptr;
    PyObject_GC_Track(function);
    return Owned::from_new(reinterpret_cast<PyObject*>(function));
}

}  // namespace quorin
