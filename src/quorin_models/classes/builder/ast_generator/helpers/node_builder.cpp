// Builds the validator method's tree. Every module-global name is resolved at the moment it is
// used and every node class is fetched from `ast` just before its fields are worked out,
// because that order decides which failure a caller sees. Every node comes from the factory of
// direct_nodes.hpp, which makes it directly or calls its class.
#include "node_builder.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

#include "direct_nodes.hpp"
#include "module_globals.hpp"

namespace quorin {
namespace {

[[nodiscard, gnu::always_inline]] inline Owned make_load_context(NodeFactory& nodes) noexcept {
    const Owned load_class = fetch_node_class(Node::Load);
    if (!load_class) {
        return {};
    }
    return nodes.make(Node::Load, load_class, {});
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
    [[maybe_unused]] Py_ssize_t index = 0;  // unused for the empty list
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
[[nodiscard]] Owned make_load_name(NodeFactory& nodes,
                                   IdentifierSource obtain_identifier) noexcept {
    const Owned name_class = fetch_node_class(Node::Name);
    if (!name_class) {
        return {};
    }
    const Owned identifier = obtain_identifier();
    if (!identifier) {
        return {};
    }
    const Owned context = make_load_context(nodes);
    if (!context) {
        return {};
    }
    return nodes.make(Node::Name, name_class, {identifier, context});
}

// ---- The options keyword -------------------------------------------------------------------

// Inlined into both walks: a call per option costs more than the rest of the walk's own work.
[[nodiscard, gnu::always_inline]] inline Owned make_option_constant(NodeFactory& nodes,
                                                                    Borrowed option) noexcept {
    const Owned constant_class = fetch_node_class(Node::Constant);
    if (!constant_class) {
        return {};
    }
    return nodes.make(Node::Constant, constant_class, {option});
}

// About a millisecond of options.
constexpr std::size_t options_between_signal_checks = 1024;

// A walk of options written in C runs no bytecode, so signal handlers (Ctrl-C among them) would
// wait for the end of a long list or an endless iterator; the interpreter's own C loops let them
// run. Both walks check at the same count. False with the handler's exception set.
[[nodiscard]] bool no_signal_handler_raised(std::size_t walked) noexcept {
    return walked % options_between_signal_checks != 0 || PyErr_CheckSignals() == 0;
}

// An exact list is walked as its own iterator walks it, without making one: the current length
// is read before every step, so the list may grow or shrink while it is walked. The element list
// is made at the length the walk starts with and kept from the cyclic collector until its slots
// are filled, so that nothing can see an empty one.
[[nodiscard]] Owned list_option_constants(NodeFactory& nodes, Borrowed options) noexcept {
    const Py_ssize_t starting_length = PyList_GET_SIZE(options.get());
    Owned elements = Owned::from_new(PyList_New(starting_length));
    if (!elements) {
        return {};
    }
    PyObject_GC_UnTrack(elements.get());
    Py_ssize_t index = 0;
    for (; index < PyList_GET_SIZE(options.get()); ++index) {
        const Owned option = compat::list_item(options.get(), index);
        if (compat::free_threaded && !option) {
            if (PyErr_Occurred()) {
                return {};  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents
                            // here
            }
            break;  // another thread shortened the list since its length was read
        }
        Owned constant = make_option_constant(nodes, option);
        if (!constant) {
            return {};  // the empty slots left are skipped when the list is freed
        }
        if (index < starting_length) {
            PyList_SET_ITEM(elements.get(), index, constant.release());
        } else if (PyList_Append(elements.get(), constant.get()) < 0) {
            return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
        }
        if (!no_signal_handler_raised(static_cast<std::size_t>(index) + 1)) {
            return {};
        }
    }
    if (index < starting_length) {
        Py_SET_SIZE(elements.get(), index);
    }
    PyObject_GC_Track(elements.get());
    return elements;
}

[[nodiscard]] Owned iterated_option_constants(NodeFactory& nodes, Borrowed options) noexcept {
    Owned elements = Owned::from_new(PyList_New(0));
    if (!elements) {
        return {};
    }
    const Owned iterator = Owned::from_new(PyObject_GetIter(options.get()));
    if (!iterator) {
        return {};
    }
    for (std::size_t count = 1;; ++count) {
        // PyIter_Next already treats StopIteration, and anything derived from it, as the end.
        const Owned option = Owned::from_new(PyIter_Next(iterator.get()));
        if (!option) {
            return PyErr_Occurred() ? Owned() : std::move(elements);
        }
        const Owned constant = make_option_constant(nodes, option);
        if (!constant || PyList_Append(elements.get(), constant.get()) < 0) {
            return {};
        }
        if (!no_signal_handler_raised(count)) {
            return {};
        }
    }
}

[[nodiscard]] bool add_options_keyword(NodeFactory& nodes, Borrowed call_kwargs,
                                       Borrowed options) noexcept {
    const int truthy = PyObject_IsTrue(options.get());
    if (truthy <= 0) {
        return truthy == 0;
    }
    const Owned keyword_class = fetch_node_class(Node::keyword);
    if (!keyword_class) {
        return false;
    }
    const Owned list_class = fetch_node_class(Node::List);
    if (!list_class) {
        return false;
    }
    const Owned elements = PyList_CheckExact(options.get())
                               ? list_option_constants(nodes, options)
                               : iterated_option_constants(nodes, options);
    if (!elements) {
        return false;
    }
    const Owned context = make_load_context(nodes);
    if (!context) {
        return false;
    }
    const Owned list_node = nodes.make(Node::List, list_class, {elements, context});
    if (!list_node) {
        return false;
    }
    const Owned keyword_node =
        nodes.make(Node::keyword, keyword_class, {Borrowed(interned(Str::options)), list_node});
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

[[nodiscard]] Owned make_parameter(NodeFactory& nodes, Borrowed parameter_name,
                                   Owned (*annotation_name)()) noexcept {
    const Owned arg_class = fetch_node_class(Node::arg);
    if (!arg_class) {
        return {};
    }
    const Owned annotation = make_load_name(nodes, annotation_name);
    if (!annotation) {
        return {};
    }
    return nodes.make(Node::arg, arg_class, {parameter_name, annotation});
}

[[nodiscard]] Owned make_arguments(NodeFactory& nodes) noexcept {
    const Owned arguments_class = fetch_node_class(Node::arguments);
    if (!arguments_class) {
        return {};
    }
    const Owned posonlyargs = make_list();
    if (!posonlyargs) {
        return {};
    }
    Owned cls = make_parameter(nodes, Borrowed(interned(Str::cls)), [] {
        return name_of(Borrowed(reinterpret_cast<PyObject*>(&PyType_Type)));
    });
    if (!cls) {
        return {};
    }
    Owned value = make_parameter(nodes, Borrowed(interned(Str::value)),
                                 [] { return name_of_global(Str::Any); });
    const Owned args = make_list(std::move(cls), std::move(value));
    const Owned kwonlyargs = args ? make_list() : Owned();
    const Owned kw_defaults = kwonlyargs ? make_list() : Owned();
    const Owned defaults = kw_defaults ? make_list() : Owned();
    if (!defaults) {
        return {};
    }
    return nodes.make(Node::arguments, arguments_class,
                      {posonlyargs, args, kwonlyargs, kw_defaults, defaults});
}

// `return validator(value, <call_kwargs>)`, as the one-statement body list.
[[nodiscard]] Owned make_body(NodeFactory& nodes, Borrowed validator,
                              Borrowed call_kwargs) noexcept {
    const Owned return_class = fetch_node_class(Node::Return);
    if (!return_class) {
        return {};
    }
    const Owned call_class = fetch_node_class(Node::Call);
    if (!call_class) {
        return {};
    }
    const Owned func = make_load_name(nodes, [validator] { return name_of(validator); });
    if (!func) {
        return {};
    }
    const Owned args =
        make_list(make_load_name(nodes, [] { return Owned::from_borrowed(interned(Str::value)); }));
    if (!args) {
        return {};
    }
    const Owned delegated_call = nodes.make(Node::Call, call_class, {func, args, call_kwargs});
    if (!delegated_call) {
        return {};
    }
    return make_list(nodes.make(Node::Return, return_class, {delegated_call}));
}

// `@field_validator(prop_name)` then `@classmethod`.
[[nodiscard]] Owned make_decorator_list(NodeFactory& nodes, Borrowed prop_name) noexcept {
    const Owned call_class = fetch_node_class(Node::Call);
    if (!call_class) {
        return {};
    }
    const Owned func = make_load_name(nodes, [] { return name_of_global(Str::field_validator); });
    if (!func) {
        return {};
    }
    const Owned constant_class = fetch_node_class(Node::Constant);
    if (!constant_class) {
        return {};
    }
    const Owned args = make_list(nodes.make(Node::Constant, constant_class, {prop_name}));
    const Owned keywords = args ? make_list() : Owned();
    if (!keywords) {
        return {};
    }
    Owned field_validator_call = nodes.make(Node::Call, call_class, {func, args, keywords});
    if (!field_validator_call) {
        return {};
    }
    // The builtin taken at load, whatever the namespace or builtins now call `classmethod`.
    Owned classmethod_name =
        make_load_name(nodes, [] { return name_of(Borrowed(load_state.classmethod_object)); });
    return make_list(std::move(field_validator_call), std::move(classmethod_name));
}

[[nodiscard]] Owned assemble_function_def(NodeFactory& nodes, const ValidatorArguments& arguments,
                                          Borrowed call_kwargs) noexcept {
    const Owned function_def_class = fetch_node_class(Node::FunctionDef);
    if (!function_def_class) {
        return {};
    }
    const Owned args = make_arguments(nodes);
    if (!args) {
        return {};
    }
    const Owned body = make_body(nodes, arguments.validator, call_kwargs);
    if (!body) {
        return {};
    }
    const Owned decorator_list = make_decorator_list(nodes, arguments.prop_name);
    if (!decorator_list) {
        return {};
    }
    const Owned returns = make_load_name(nodes, [] { return name_of_global(Str::Any); });
    if (!returns) {
        return {};
    }
    return nodes.make(Node::FunctionDef, function_def_class,
                      {arguments.validator_name, args, body, decorator_list, returns});
}
}  // namespace

Owned build_validator_function_def(const ValidatorArguments& arguments) noexcept {
    const Owned call_kwargs = Owned::from_new(PyList_New(0));
    if (!call_kwargs) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    NodeFactory nodes;
    if (!add_options_keyword(nodes, call_kwargs, arguments.options)) {
        return {};
    }
    if (!register_dependencies(arguments.dependency_collector, arguments.validator)) {
        return {};
    }
    return assemble_function_def(nodes, arguments, call_kwargs);
}

}  // namespace quorin
