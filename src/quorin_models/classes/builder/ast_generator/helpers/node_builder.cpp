// Builds the validator method's tree. Every module-global name is resolved at the moment it is
// used and every node class is fetched from `ast` just before its fields are worked out,
// because that order decides which failure a caller sees.
#include "node_builder.hpp"

#include <initializer_list>
#include <type_traits>

#include "module_globals.hpp"

namespace quorin {
namespace {

struct Field {
    Str name;
    Borrowed value;
};

[[nodiscard]] Owned fetch_node_class(Str class_name) noexcept {
    const Owned ast_module = resolve_global(Str::ast);
    if (!ast_module) {
        return {};
    }
    return Owned::from_new(PyObject_GetAttr(ast_module.get(), interned(class_name)));
}

// Node classes take keyword arguments only; the dict keeps the fields in the order given.
[[nodiscard]] Owned make_node(Borrowed node_class, std::initializer_list<Field> fields) noexcept {
    const Owned keywords = Owned::from_new(PyDict_New());
    if (!keywords) {
        return {};
    }
    for (const Field& field : fields) {
        if (PyDict_SetItem(keywords.get(), interned(field.name), field.value.get()) < 0) {
            return {};
        }
    }
    return Owned::from_new(PyObject_Call(node_class.get(), load_state.empty_tuple, keywords.get()));
}

[[nodiscard]] Owned make_load_context() noexcept {
    const Owned load_class = fetch_node_class(Str::Load);
    if (!load_class) {
        return {};
    }
    return Owned::from_new(PyObject_Call(load_class.get(), load_state.empty_tuple, nullptr));
}

// Takes the items over; an empty item means its making failed, so the list is not made.
template <typename... Items>
[[nodiscard]] Owned make_list(Items... items) noexcept {
    static_assert((std::is_same_v<Items, Owned> && ...));
    if ((!items || ...)) {
        return {};
    }
    Owned list = Owned::from_new(PyList_New(sizeof...(Items)));
    if (!list) {
        return {};
    }
    Py_ssize_t index = 0;
    (PyList_SET_ITEM(list.get(), index++, items.release()), ...);
    return list;
}

[[nodiscard]] Owned name_of(Borrowed object) noexcept {
    return Owned::from_new(PyObject_GetAttr(object.get(), interned(Str::dunder_name)));
}

[[nodiscard]] Owned name_of_global(Str global) noexcept {
    const Owned object = resolve_global(global);
    if (!object) {
        return {};
    }
    return name_of(object);
}

// An `ast.Name` in load context. The identifier is obtained after `ast.Name` is fetched and
// before `ast.Load` is, and every node gets a context of its own.
template <typename IdentifierSource>
[[nodiscard]] Owned make_load_name(IdentifierSource obtain_identifier) noexcept {
    const Owned name_class = fetch_node_class(Str::Name);
    if (!name_class) {
        return {};
    }
    const Owned identifier = obtain_identifier();
    if (!identifier) {
        return {};
    }
    const Owned context = make_load_context();
    if (!context) {
        return {};
    }
    return make_node(name_class, {{Str::id, identifier}, {Str::ctx, context}});
}

// ---- The options keyword -------------------------------------------------------------------

[[nodiscard]] bool append_option_constant(Borrowed elements, Borrowed option) noexcept {
    const Owned constant_class = fetch_node_class(Str::Constant);
    if (!constant_class) {
        return false;
    }
    const Owned constant = make_node(constant_class, {{Str::value, option}});
    return constant && PyList_Append(elements.get(), constant.get()) == 0;
}

[[nodiscard]] bool append_option_constants(Borrowed elements, Borrowed options) noexcept {
    if (PyList_CheckExact(options.get())) {
        // What the list's own iterator does, without making one: the current length is read
        // before every step, so the list may grow or shrink while it is walked.
        for (Py_ssize_t index = 0; index < PyList_GET_SIZE(options.get()); ++index) {
            const Owned option = Owned::from_borrowed(PyList_GET_ITEM(options.get(), index));
            if (!append_option_constant(elements, option)) {
                return false;
            }
        }
        return true;
    }
    const Owned iterator = Owned::from_new(PyObject_GetIter(options.get()));
    if (!iterator) {
        return false;
    }
    while (true) {
        // PyIter_Next already treats StopIteration, and anything derived from it, as the end.
        const Owned option = Owned::from_new(PyIter_Next(iterator.get()));
        if (!option) {
            return !PyErr_Occurred();
        }
        if (!append_option_constant(elements, option)) {
            return false;
        }
    }
}

[[nodiscard]] bool add_options_keyword(Borrowed call_kwargs, Borrowed options) noexcept {
    const int truthy = PyObject_IsTrue(options.get());
    if (truthy <= 0) {
        return truthy == 0;
    }
    const Owned keyword_class = fetch_node_class(Str::keyword);
    if (!keyword_class) {
        return false;
    }
    const Owned list_class = fetch_node_class(Str::List);
    if (!list_class) {
        return false;
    }
    const Owned elements = Owned::from_new(PyList_New(0));
    if (!elements || !append_option_constants(elements, options)) {
        return false;
    }
    const Owned context = make_load_context();
    if (!context) {
        return false;
    }
    const Owned list_node = make_node(list_class, {{Str::elts, elements}, {Str::ctx, context}});
    if (!list_node) {
        return false;
    }
    const Owned keyword_node = make_node(
        keyword_class, {{Str::arg, Borrowed(interned(Str::options))}, {Str::value, list_node}});
    return keyword_node && PyList_Append(call_kwargs.get(), keyword_node.get()) == 0;
}

// ---- The registrations ---------------------------------------------------------------------

// The method is read before the argument is obtained; the result is dropped unseen.
template <typename ArgumentSource>
[[nodiscard]] bool register_dependency(Borrowed collector,
                                       ArgumentSource obtain_argument) noexcept {
    PyObject* method = nullptr;
    const bool unbound = compat::get_method_for_call(
        collector.get(), interned(Str::add_python_type_dependency), &method);
    const Owned method_ref = Owned::from_new(method);
    if (!method_ref) {
        return false;
    }
    const Owned argument = obtain_argument();
    if (!argument) {
        return false;
    }
    // The first slot is for the collector when the method is unbound, and otherwise lets the
    // callee borrow it to prepend its own `self`.
    PyObject* call_arguments[] = {collector.get(), argument.get()};
    const Owned result =
        unbound ? Owned::from_new(PyObject_Vectorcall(method, call_arguments, 2, nullptr))
                : Owned::from_new(PyObject_Vectorcall(method, call_arguments + 1,
                                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return static_cast<bool>(result);
}

[[nodiscard]] bool register_dependencies(Borrowed collector, Borrowed validator) noexcept {
    for (const Str global : {Str::date, Str::datetime, Str::Any, Str::field_validator}) {
        if (!register_dependency(collector, [global] { return resolve_global(global); })) {
            return false;
        }
    }
    return register_dependency(collector, [validator] { return validator.new_reference(); });
}

// ---- The tree ------------------------------------------------------------------------------

[[nodiscard]] Owned make_parameter(Borrowed parameter_name, Owned (*annotation_name)()) noexcept {
    const Owned arg_class = fetch_node_class(Str::arg);
    if (!arg_class) {
        return {};
    }
    const Owned annotation = make_load_name(annotation_name);
    if (!annotation) {
        return {};
    }
    return make_node(arg_class, {{Str::arg, parameter_name}, {Str::annotation, annotation}});
}

[[nodiscard]] Owned make_arguments() noexcept {
    const Owned arguments_class = fetch_node_class(Str::arguments);
    if (!arguments_class) {
        return {};
    }
    const Owned posonlyargs = make_list();
    if (!posonlyargs) {
        return {};
    }
    Owned cls = make_parameter(Borrowed(interned(Str::cls)), [] {
        return name_of(Borrowed(reinterpret_cast<PyObject*>(&PyType_Type)));
    });
    if (!cls) {
        return {};
    }
    Owned value =
        make_parameter(Borrowed(interned(Str::value)), [] { return name_of_global(Str::Any); });
    const Owned args = make_list(std::move(cls), std::move(value));
    const Owned kwonlyargs = args ? make_list() : Owned();
    const Owned kw_defaults = kwonlyargs ? make_list() : Owned();
    const Owned defaults = kw_defaults ? make_list() : Owned();
    if (!defaults) {
        return {};
    }
    return make_node(arguments_class, {{Str::posonlyargs, posonlyargs},
                                       {Str::args, args},
                                       {Str::kwonlyargs, kwonlyargs},
                                       {Str::kw_defaults, kw_defaults},
                                       {Str::defaults, defaults}});
}

// `return validator(value, <call_kwargs>)`, as the one-statement body list.
[[nodiscard]] Owned make_body(Borrowed validator, Borrowed call_kwargs) noexcept {
    const Owned return_class = fetch_node_class(Str::Return);
    if (!return_class) {
        return {};
    }
    const Owned call_class = fetch_node_class(Str::Call);
    if (!call_class) {
        return {};
    }
    const Owned func = make_load_name([validator] { return name_of(validator); });
    if (!func) {
        return {};
    }
    const Owned args =
        make_list(make_load_name([] { return Owned::from_borrowed(interned(Str::value)); }));
    if (!args) {
        return {};
    }
    const Owned delegated_call =
        make_node(call_class, {{Str::func, func}, {Str::args, args}, {Str::keywords, call_kwargs}});
    if (!delegated_call) {
        return {};
    }
    return make_list(make_node(return_class, {{Str::value, delegated_call}}));
}

// `@field_validator(prop_name)` then `@classmethod`.
[[nodiscard]] Owned make_decorator_list(Borrowed prop_name) noexcept {
    const Owned call_class = fetch_node_class(Str::Call);
    if (!call_class) {
        return {};
    }
    const Owned func = make_load_name([] { return name_of_global(Str::field_validator); });
    if (!func) {
        return {};
    }
    const Owned constant_class = fetch_node_class(Str::Constant);
    if (!constant_class) {
        return {};
    }
    const Owned args = make_list(make_node(constant_class, {{Str::value, prop_name}}));
    const Owned keywords = args ? make_list() : Owned();
    if (!keywords) {
        return {};
    }
    Owned field_validator_call =
        make_node(call_class, {{Str::func, func}, {Str::args, args}, {Str::keywords, keywords}});
    if (!field_validator_call) {
        return {};
    }
    // The builtin taken at load, whatever the namespace or builtins now call `classmethod`.
    Owned classmethod_name =
        make_load_name([] { return name_of(Borrowed(load_state.classmethod_object)); });
    return make_list(std::move(field_validator_call), std::move(classmethod_name));
}

[[nodiscard]] Owned assemble_function_def(const ValidatorArguments& arguments,
                                          Borrowed call_kwargs) noexcept {
    const Owned function_def_class = fetch_node_class(Str::FunctionDef);
    if (!function_def_class) {
        return {};
    }
    const Owned args = make_arguments();
    if (!args) {
        return {};
    }
    const Owned body = make_body(arguments.validator, call_kwargs);
    if (!body) {
        return {};
    }
    const Owned decorator_list = make_decorator_list(arguments.prop_name);
    if (!decorator_list) {
        return {};
    }
    const Owned returns = make_load_name([] { return name_of_global(Str::Any); });
    if (!returns) {
        return {};
    }
    return make_node(function_def_class, {{Str::name, arguments.validator_name},
                                          {Str::args, args},
                                          {Str::body, body},
                                          {Str::decorator_list, decorator_list},
                                          {Str::returns, returns}});
}

}  // namespace

Owned build_validator_function_def(const ValidatorArguments& arguments) noexcept {
    const Owned call_kwargs = Owned::from_new(PyList_New(0));
    if (!call_kwargs) {
        return {};
    }
    if (!add_options_keyword(call_kwargs, arguments.options)) {
        return {};
    }
    if (!register_dependencies(arguments.dependency_collector, arguments.validator)) {
        return {};
    }
    return assemble_function_def(arguments, call_kwargs);
}

}  // namespace quorin
