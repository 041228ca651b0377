// The benchmark's floors: the validator method's tree built with nothing but the work that
// cannot be avoided in one call, each piece in its cheapest form. Every module-global name is
// looked up in the namespace dict (builtins only when it is missing), every node class is
// fetched as an attribute of `ast`, and every registration fetches the collector's method anew.
// `build_validator_node` makes every node by calling its class with a fresh keyword dict;
// `build_validator_node_fast` allocates it through its class and stores the fields into its
// instance dict, with no guard at all (what the module does once its guard has passed).
//
// Deliberately left out, because the floor has to stay below anything correct: argument
// binding and type checks. Errors are only propagated, never diagnosed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#endif

#if PY_VERSION_HEX < 0x030D0000
// Up to 3.12 the lookup behind LOAD_METHOD is declared in the public headers: it gives a plain
// function and its instance apart instead of a new bound method, exactly as a Python caller's
// `obj.method(arg)` does. 3.13 moved its declaration to the internal headers (the library still
// exports it), and the module reads the attribute as getattr does; the floor does the same, so
// that it stays what the module could reach.
inline int get_method(PyObject* obj, PyObject* name, PyObject** method) noexcept {
    return _PyObject_GetMethod(obj, name, method);
}
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** result) noexcept {
    return _PyObject_LookupAttr(obj, name, result);
}
#else
inline int get_method(PyObject* obj, PyObject* name, PyObject** method) noexcept {
    *method = PyObject_GetAttr(obj, name);
    return 0;
}
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** result) noexcept {
    return PyObject_GetOptionalAttr(obj, name, result);
}
#endif
// The constructor of 3.13 gives a FunctionDef that is not passed `type_params` an empty list.
constexpr bool function_def_gets_type_params = PY_VERSION_HEX >= 0x030D0000;

namespace {

// One owned reference; released at scope exit, so every early return cleans up.
class Ref {
  public:
    Ref() noexcept = default;
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    static Ref borrow(PyObject* object) noexcept {
        Py_INCREF(object);
        return Ref(object);
    }
    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    PyObject* object_ = nullptr;
};

enum Name : std::size_t {
    s_ast,
    s_date,
    s_datetime,
    s_Any,
    s_field_validator,
    s_FunctionDef,
    s_arguments,
    s_arg,
    s_Name,
    s_Load,
    s_Return,
    s_Call,
    s_Constant,
    s_keyword,
    s_List,
    s_name,
    s_args,
    s_body,
    s_decorator_list,
    s_returns,
    s_posonlyargs,
    s_kwonlyargs,
    s_kw_defaults,
    s_defaults,
    s_annotation,
    s_id,
    s_ctx,
    s_func,
    s_keywords,
    s_value,
    s_elts,
    s_cls,
    s_options,
    s_add,
    s_dunder_name,
    s_type_params,
    name_count
};

constexpr std::array<const char*, name_count> name_texts = {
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
    "type_params",
};

// Interned once, so that every dict probe and attribute read uses a cached hash.
PyObject* names[name_count];
PyObject* namespace_dict;
PyObject* builtins_module;
PyObject* classmethod_object;
PyObject* empty_tuple;

inline PyObject* str(Name n) noexcept {
    return names[n];
}

[[gnu::noinline, gnu::cold]] PyObject* builtin_global(PyObject* key) noexcept {
    PyObject* found = nullptr;
    if (lookup_attr(builtins_module, key, &found) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    }
    // Borrowed like the namespace hit: the builtins module keeps it alive.
    Py_XDECREF(found);
    return found;
}

// A module-global name as it stands now; borrowed, since nothing runs before it is used.
inline PyObject* global(Name n) noexcept {
    PyObject* key = str(n);
    PyObject* found = PyDict_GetItemWithError(namespace_dict, key);
    if (found != nullptr || PyErr_Occurred()) {
        return found;
    }
    return builtin_global(key);
}

inline Ref node_class(Name n) noexcept {
    PyObject* module = global(s_ast);
    if (module == nullptr) {
        return {};
    }
    return Ref(PyObject_GetAttr(module, str(n)));
}

// How the nodes are made: by calling their classes, or directly.
enum class Way { called, direct };

// The node allocated through its class, the fields stored as its constructor stores them.
inline Ref direct_node(const Ref& cls, std::initializer_list<PyObject*> fields,
                       bool gets_type_params) noexcept {
    Ref node(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(cls.get()), 0));
    if (!node) {
        return {};
    }
    for (const PyObject* const* field = fields.begin(); field != fields.end(); field += 2) {
        if (PyObject_GenericSetAttr(node.get(), const_cast<PyObject*>(field[0]),
                                    const_cast<PyObject*>(field[1])) < 0) {
            return {};
        }
    }
    if (gets_type_params) {
        Ref empty(PyList_New(0));
        if (!empty || PyObject_GenericSetAttr(node.get(), str(s_type_params), empty.get()) < 0) {
            return {};
        }
    }
    return node;
}

// cls(**{key: value, ...}), or the same node made directly; the values stay owned by the caller.
template <Way way>
inline Ref call_node(const Ref& cls, std::initializer_list<PyObject*> fields,
                     bool gets_type_params = false) noexcept {
    if constexpr (way == Way::direct) {
        return direct_node(cls, fields, gets_type_params);
    }
    Ref kwargs(PyDict_New());
    if (!kwargs) {
        return {};
    }
    for (const PyObject* const* field = fields.begin(); field != fields.end(); field += 2) {
        if (PyDict_SetItem(kwargs.get(), const_cast<PyObject*>(field[0]),
                           const_cast<PyObject*>(field[1])) < 0) {
            return {};
        }
    }
    return Ref(PyObject_Call(cls.get(), empty_tuple, kwargs.get()));
}

template <Way way>
inline Ref load_context() noexcept {
    Ref load = node_class(s_Load);
    if (!load) {
        return {};
    }
    if constexpr (way == Way::direct) {
        return Ref(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(load.get()), 0));
    }
    return Ref(PyObject_Call(load.get(), empty_tuple, nullptr));
}

// ast.Name(id=<identifier>, ctx=ast.Load()), with the class fetched before the identifier.
template <Way way, typename Identifier>
inline Ref load_name(Identifier identifier) noexcept {
    Ref name_class = node_class(s_Name);
    if (!name_class) {
        return {};
    }
    Ref id = identifier();
    if (!id) {
        return {};
    }
    Ref ctx = load_context<way>();
    if (!ctx) {
        return {};
    }
    return call_node<way>(name_class, {str(s_id), id.get(), str(s_ctx), ctx.get()});
}

inline Ref dunder_name(PyObject* object) noexcept {
    if (object == nullptr) {
        return {};
    }
    return Ref(PyObject_GetAttr(object, str(s_dunder_name)));
}

// The method is fetched before its argument is obtained.
template <typename Argument>
inline bool add_dependency(PyObject* collector, Argument argument) noexcept {
    PyObject* method = nullptr;
    const int unbound = get_method(collector, str(s_add), &method);
    if (method == nullptr) {
        return false;
    }
    Ref method_ref(method);
    PyObject* value = argument();
    if (value == nullptr) {
        return false;
    }
    PyObject* stack[3] = {nullptr, collector, value};
    Ref result(unbound ? PyObject_Vectorcall(method, stack + 1, 2, nullptr)
                       : PyObject_Vectorcall(method, stack + 2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
    return static_cast<bool>(result);
}

template <Way way>
inline Ref constant(PyObject* value) noexcept {
    Ref constant_class = node_class(s_Constant);
    if (!constant_class) {
        return {};
    }
    return call_node<way>(constant_class, {str(s_value), value});
}

// The element list for an exact list or tuple: sized up front, walked by index with the
// current length read before each step, as list iteration does.
template <Way way>
Ref sequence_constants(PyObject* options) noexcept {
    const bool is_list = PyList_CheckExact(options);
    const Py_ssize_t sized = Py_SIZE(options);
    Ref elements(PyList_New(sized));
    if (!elements) {
        return {};
    }
    Py_ssize_t index = 0;
    for (; index < Py_SIZE(options); ++index) {
        Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(options, index)
                                       : PyTuple_GET_ITEM(options, index));
        Ref node = constant<way>(item.get());
        if (!node) {
            return {};
        }
        if (index < sized) {
            PyList_SET_ITEM(elements.get(), index, node.release());
        } else if (PyList_Append(elements.get(), node.get()) < 0) {
            return {};
        }
    }
    if (index < sized) {
        Py_SET_SIZE(elements.get(), index);
    }
    return elements;
}

template <Way way>
Ref iterated_constants(PyObject* options) noexcept {
    Ref elements(PyList_New(0));
    Ref iterator(PyObject_GetIter(options));
    if (!elements || !iterator) {
        return {};
    }
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        Ref item(raw);
        Ref node = constant<way>(item.get());
        if (!node || PyList_Append(elements.get(), node.get()) < 0) {
            return {};
        }
    }
    if (PyErr_Occurred()) {
        return {};
    }
    return elements;
}

// The `options` keyword, or an empty Ref with no error when options are falsy.
template <Way way>
Ref options_keyword(PyObject* options, bool& failed) noexcept {
    failed = true;
    const int truth = PyObject_IsTrue(options);
    if (truth <= 0) {
        failed = truth < 0;
        return {};
    }
    Ref keyword_class = node_class(s_keyword);
    if (!keyword_class) {
        return {};
    }
    Ref list_class = node_class(s_List);
    if (!list_class) {
        return {};
    }
    Ref elements = (PyList_CheckExact(options) || PyTuple_CheckExact(options))
                       ? sequence_constants<way>(options)
                       : iterated_constants<way>(options);
    if (!elements) {
        return {};
    }
    Ref ctx = load_context<way>();
    if (!ctx) {
        return {};
    }
    Ref list = call_node<way>(list_class, {str(s_elts), elements.get(), str(s_ctx), ctx.get()});
    if (!list) {
        return {};
    }
    Ref keyword =
        call_node<way>(keyword_class, {str(s_arg), str(s_options), str(s_value), list.get()});
    if (keyword) {
        failed = false;
    }
    return keyword;
}

// A new list that takes over the given references.
template <typename... Refs>
inline Ref new_list(Refs&... items) noexcept {
    Ref list(PyList_New(sizeof...(items)));
    if (list) {
        Py_ssize_t index = 0;
        ((PyList_SET_ITEM(list.get(), index++, items.release())), ...);
    }
    return list;
}

template <Way way>
PyObject* build_tree(PyObject* const* args, Py_ssize_t nargs) {
    // The one check: fewer arguments would read past the array.
    if (nargs < 4) {
        PyErr_SetString(PyExc_TypeError, "four or five positional arguments expected");
        return nullptr;
    }
    PyObject* prop_name = args[0];
    PyObject* validator_name = args[1];
    PyObject* collector = args[2];
    PyObject* validator = args[3];
    PyObject* options = nargs > 4 ? args[4] : Py_None;

    // call_kwargs is made once its length is known: nothing can see it before then.
    bool failed = false;
    Ref keyword = options_keyword<way>(options, failed);
    if (failed) {
        return nullptr;
    }
    Ref call_kwargs = keyword ? new_list(keyword) : Ref(PyList_New(0));
    if (!call_kwargs) {
        return nullptr;
    }

    if (!add_dependency(collector, [] { return global(s_date); }) ||
        !add_dependency(collector, [] { return global(s_datetime); }) ||
        !add_dependency(collector, [] { return global(s_Any); }) ||
        !add_dependency(collector, [] { return global(s_field_validator); }) ||
        !add_dependency(collector, [validator] { return validator; })) {
        return nullptr;
    }

    Ref function_def_class = node_class(s_FunctionDef);
    if (!function_def_class) {
        return nullptr;
    }
    Ref arguments_class = node_class(s_arguments);
    if (!arguments_class) {
        return nullptr;
    }
    Ref posonlyargs(PyList_New(0));
    if (!posonlyargs) {
        return nullptr;
    }
    Ref arg_class = node_class(s_arg);
    if (!arg_class) {
        return nullptr;
    }
    Ref cls_annotation =
        load_name<way>([] { return dunder_name(reinterpret_cast<PyObject*>(&PyType_Type)); });
    if (!cls_annotation) {
        return nullptr;
    }
    Ref cls_arg = call_node<way>(arg_class,
                                 {str(s_arg), str(s_cls), str(s_annotation), cls_annotation.get()});
    if (!cls_arg) {
        return nullptr;
    }
    arg_class = node_class(s_arg);
    if (!arg_class) {
        return nullptr;
    }
    Ref value_annotation = load_name<way>([] { return dunder_name(global(s_Any)); });
    if (!value_annotation) {
        return nullptr;
    }
    Ref value_arg = call_node<way>(
        arg_class, {str(s_arg), str(s_value), str(s_annotation), value_annotation.get()});
    if (!value_arg) {
        return nullptr;
    }
    Ref parameters = new_list(cls_arg, value_arg);
    Ref kwonlyargs(PyList_New(0));
    Ref kw_defaults(PyList_New(0));
    Ref defaults(PyList_New(0));
    if (!parameters || !kwonlyargs || !kw_defaults || !defaults) {
        return nullptr;
    }
    Ref arguments = call_node<way>(
        arguments_class,
        {str(s_posonlyargs), posonlyargs.get(), str(s_args), parameters.get(), str(s_kwonlyargs),
         kwonlyargs.get(), str(s_kw_defaults), kw_defaults.get(), str(s_defaults), defaults.get()});
    if (!arguments) {
        return nullptr;
    }

    Ref return_class = node_class(s_Return);
    if (!return_class) {
        return nullptr;
    }
    Ref call_class = node_class(s_Call);
    if (!call_class) {
        return nullptr;
    }
    Ref delegate_name = load_name<way>([validator] { return dunder_name(validator); });
    if (!delegate_name) {
        return nullptr;
    }
    Ref value_name = load_name<way>([] { return Ref::borrow(str(s_value)); });
    if (!value_name) {
        return nullptr;
    }
    Ref delegate_args = new_list(value_name);
    if (!delegate_args) {
        return nullptr;
    }
    Ref delegate =
        call_node<way>(call_class, {str(s_func), delegate_name.get(), str(s_args),
                                    delegate_args.get(), str(s_keywords), call_kwargs.get()});
    if (!delegate) {
        return nullptr;
    }
    Ref return_node = call_node<way>(return_class, {str(s_value), delegate.get()});
    if (!return_node) {
        return nullptr;
    }
    Ref body = new_list(return_node);
    if (!body) {
        return nullptr;
    }

    call_class = node_class(s_Call);
    if (!call_class) {
        return nullptr;
    }
    Ref decorator_name = load_name<way>([] { return dunder_name(global(s_field_validator)); });
    if (!decorator_name) {
        return nullptr;
    }
    Ref constant_class = node_class(s_Constant);
    if (!constant_class) {
        return nullptr;
    }
    Ref prop_constant = call_node<way>(constant_class, {str(s_value), prop_name});
    if (!prop_constant) {
        return nullptr;
    }
    Ref decorator_args = new_list(prop_constant);
    Ref decorator_keywords(PyList_New(0));
    if (!decorator_args || !decorator_keywords) {
        return nullptr;
    }
    Ref decorator = call_node<way>(
        call_class, {str(s_func), decorator_name.get(), str(s_args), decorator_args.get(),
                     str(s_keywords), decorator_keywords.get()});
    if (!decorator) {
        return nullptr;
    }
    Ref classmethod_name = load_name<way>([] { return dunder_name(classmethod_object); });
    if (!classmethod_name) {
        return nullptr;
    }
    Ref decorator_list = new_list(decorator, classmethod_name);
    if (!decorator_list) {
        return nullptr;
    }
    Ref returns = load_name<way>([] { return dunder_name(global(s_Any)); });
    if (!returns) {
        return nullptr;
    }
    return call_node<way>(
               function_def_class,
               {str(s_name), validator_name, str(s_args), arguments.get(), str(s_body), body.get(),
                str(s_decorator_list), decorator_list.get(), str(s_returns), returns.get()},
               function_def_gets_type_params)
        .release();
}

PyObject* build_validator_node(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return build_tree<Way::called>(args, nargs);
}

PyObject* build_validator_node_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return build_tree<Way::direct>(args, nargs);
}

// What the harness's loop costs by itself: a call with the same arguments that does nothing.
PyObject* noop(PyObject*, PyObject* const*, Py_ssize_t) {
    Py_RETURN_NONE;
}

// Under callgrind started with --instr-atstart=no: start-up runs uninstrumented, which is
// several times faster. Elsewhere does nothing.
PyObject* start_instrumentation(PyObject*, PyObject*) {
    CALLGRIND_START_INSTRUMENTATION;
    Py_RETURN_NONE;
}

// Under callgrind, counts only what runs between two calls; elsewhere does nothing.
PyObject* toggle_collect(PyObject*, PyObject*) {
    CALLGRIND_TOGGLE_COLLECT;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"build_validator_node",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_validator_node)),
     METH_FASTCALL,
     "The floor: the validator method's tree, positional arguments only, no checks."},
    {"build_validator_node_fast",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_validator_node_fast)),
     METH_FASTCALL, "The fast floor: the same tree, its nodes made without calling their classes."},
    {"noop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(noop)), METH_FASTCALL,
     "Takes any positional arguments and returns None."},
    {"start_instrumentation", start_instrumentation, METH_NOARGS,
     "Switches callgrind's instrumentation on."},
    {"toggle_collect", toggle_collect, METH_NOARGS,
     "Switches callgrind's event collection on or off."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "validator_floor",
    nullptr,
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// from <module> import <name> into the namespace; 0 or -1 with an exception set.
int import_into(PyObject* dict, const char* module_name, const char* name) {
    Ref module(PyImport_ImportModule(module_name));
    if (!module) {
        return -1;
    }
    Ref value(name ? PyObject_GetAttrString(module.get(), name) : module.release());
    if (!value) {
        return -1;
    }
    return PyDict_SetItemString(dict, name ? name : module_name, value.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_validator_floor() {
    Ref module(PyModule_Create(&module_def));
    if (!module) {
        return nullptr;
    }
    for (std::size_t i = 0; i < name_count; ++i) {
        names[i] = PyUnicode_InternFromString(name_texts[i]);
        if (names[i] == nullptr) {
            return nullptr;
        }
    }
    namespace_dict = PyModule_GetDict(module.get());
    if (import_into(namespace_dict, "ast", nullptr) < 0 ||
        import_into(namespace_dict, "datetime", "date") < 0 ||
        import_into(namespace_dict, "datetime", "datetime") < 0 ||
        import_into(namespace_dict, "typing", "Any") < 0 ||
        import_into(namespace_dict, "pydantic", "field_validator") < 0) {
        return nullptr;
    }
    builtins_module = PyImport_ImportModule("builtins");
    if (builtins_module == nullptr) {
        return nullptr;
    }
    classmethod_object = PyObject_GetAttrString(builtins_module, "classmethod");
    empty_tuple = PyTuple_New(0);
    if (classmethod_object == nullptr || empty_tuple == nullptr) {
        return nullptr;
    }
    return module.release();
}
