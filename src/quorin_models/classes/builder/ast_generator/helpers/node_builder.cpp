// Builds the validator method's tree. Every module-global name is resolved at the moment it is
// used and every node class is fetched from `ast` just before its fields are worked out,
// because that order decides which failure a caller sees.
#include "node_builder.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

#include "module_globals.hpp"

namespace quorin {
namespace {

// ---- Node classes --------------------------------------------------------------------------

enum class Node : std::size_t {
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
    count
};

constexpr std::size_t node_count = static_cast<std::size_t>(Node::count);
constexpr std::size_t max_fields = 5;

// Each class with the keywords that it is called with, in the order they are passed.
struct NodeShape {
    Node node;
    Str class_name;
    std::size_t field_count;
    std::array<Str, max_fields> fields;
};

constexpr std::array<NodeShape, node_count> node_shapes = {{
    {Node::FunctionDef,
     Str::FunctionDef,
     5,
     {Str::name, Str::args, Str::body, Str::decorator_list, Str::returns}},
    {Node::arguments,
     Str::arguments,
     5,
     {Str::posonlyargs, Str::args, Str::kwonlyargs, Str::kw_defaults, Str::defaults}},
    {Node::arg, Str::arg, 2, {Str::arg, Str::annotation}},
    {Node::Name, Str::Name, 2, {Str::id, Str::ctx}},
    {Node::Load, Str::Load, 0, {}},
    {Node::Return, Str::Return, 1, {Str::value}},
    {Node::Call, Str::Call, 3, {Str::func, Str::args, Str::keywords}},
    {Node::Constant, Str::Constant, 1, {Str::value}},
    {Node::keyword, Str::keyword, 2, {Str::arg, Str::value}},
    {Node::List, Str::List, 2, {Str::elts, Str::ctx}},
}};

static_assert(follows_enum_order(node_shapes, &NodeShape::node),
              "node_shapes must list every Node in enum order");

[[nodiscard]] const NodeShape& shape_of(Node node) noexcept {
    return node_shapes[static_cast<std::size_t>(node)];
}

// ---- Nodes made without calling their classes ------------------------------------------------
//
// What a call does: `ast.Name(id=..., ctx=...)` enters one recursion level and runs `type_call`,
// which runs the class's `__new__` (PyType_GenericNew: allocate, start tracking) and then the
// `__init__` that the class has at that moment, the native constructor: for each keyword in turn
// it finds the keyword in `_fields`, comparing it with the fields before it one level deeper,
// and stores it through the class's `__setattr__`; from 3.13 on it then gives each omitted field
// what `_field_types` declares for it.
//
// What the module does instead, for one of the interpreter's own classes found fit: the same
// level, the same allocation, the comparison's level checked once, each field stored with
// PyObject_GenericSetAttr in the same order and, on 3.13, the one new empty list; no keyword
// dict, no argument parsing, no search of `_fields`.
//
// Why no caller can tell the two apart:
// - Fit (`verify_node_class`): the metaclass is `type`, every slot that the call runs is the
//   generic one and `__init__` the native constructor; `_fields` names every keyword; nothing
//   but None or nothing is found under a stored field's name (no store can reach a descriptor);
//   every key in the MRO's dicts is an exact str (no lookup can run an `__eq__`); on 3.13 the
//   omitted fields are optional but for at most one list. The native constructor then makes
//   exactly the stores above, which leave the same instance dict and shared keys.
// - Before each node the class fetched must be that very class, unchanged since it was verified
//   (python_compat.hpp: per version, what a change touches); a changed class is verified again
//   first, which runs no code, and called unless it is still fit.
// - Inside one node no Python code can run, so the class stays as checked to its end:
//     3.10, 3.11: the collector runs inside an allocation that takes the youngest generation's
//       count above its threshold: the node's own, its instance dict's in the first store and,
//       at the comparison's recursion limit, the RecursionError's. A node is made directly only
//       while none of them can (CollectionGuard, `tracked_allocations`), so nothing needs
//       checking again inside; otherwise the class is called and collects where it would.
//     3.12, 3.13: an allocation only schedules a collection, which runs between bytecodes.
//     every version: stores and lookups run no code, by the fitness above.
// - At load one node of each fit class is made both ways and compared, warnings raised as
//   errors, in case the running interpreter's constructor is not the one described here; a
//   class that cannot be compared so (the warnings in a state that only code could change, an
//   exception from either node, no room for a direct one) is called. So is every class where
//   the internal state read does not behave as the running interpreter's (python_compat.hpp).
//   The load's preparation runs no caller code and fails the load only for want of memory.
// - RecursionError comes at the same depth with the same message (RecursionCounter).

// Why a class is called: the first check that refused it, at its latest verification or at
// load, one of a fixed set (as the interpreter's specializer keeps its failure kinds), so that
// a developer with a debugger can ask (`verified_classes[i].refusal`).
enum class Refusal : std::uint8_t {
    none,                 // fit: its nodes are made directly
    not_found,            // the interpreter's own `_ast` has no class of that name
    state_not_plausible,  // the internal state read is not the running interpreter's
    metaclass,            // its metaclass is not `type`
    key_not_str,          // a key of a dict of its MRO is not an exact str
    slot_replaced,        // a slot that a call runs is not the generic one or the native `__init__`
    fields,               // `_fields` misses a keyword, or a store would find something
    omitted_fields,       // the constructor would fill an omitted field otherwise, or unwatched
    version_unrecorded,   // no version to guard it with (an MRO too long, tags run out)
    differs_from_its_call,  // at load, its sample differed from the call's, or the call warned
    not_compared,           // at load, it could not be compared with its call (or verified)
};

// One of the interpreter's own node classes, found at load, and what its latest verification
// found. Plain pointers, held for the rest of the process like the load state.
struct VerifiedClass {
    PyTypeObject* type = nullptr;  // null: always called
    // The class as it was verified last; a class changed since is verified again before its
    // next node, whether it was fit then or not.
    compat::ClassVersion version;
    std::uint64_t field_types_version = 0;
    // Its nodes may be made directly only where this is `none`.
    Refusal refusal = Refusal::not_found;
    // An omitted field that the constructor fills with a new empty list (3.13), or null.
    PyObject* filled_list_field = nullptr;
    // Bit i: the constructor compares the i-th keyword passed with the field names before it
    // (to find its position), one level deeper than the call.
    unsigned compared_fields = 0;
};

std::array<VerifiedClass, node_count> verified_classes;

[[nodiscard]] bool still_as_verified(const VerifiedClass& verified) noexcept {
    return compat::class_unchanged(verified.type, verified.version) &&
           compat::field_types_version() == verified.field_types_version;
}

[[nodiscard, gnu::always_inline]] inline Owned fetch_node_class(Node node) noexcept {
    const Owned ast_module = resolve_global(Str::ast);
    if (!ast_module) {
        return {};
    }
    return Owned::from_new(PyObject_GetAttr(ast_module.get(), interned(shape_of(node).class_name)));
}

// Stores the values under the shape's field names, in order, with a keyword dict's or an
// object's own store.
using FieldStore = int (*)(PyObject* target, PyObject* name, PyObject* value);

[[nodiscard, gnu::always_inline]] inline bool store_fields(Borrowed target, const NodeShape& shape,
                                                           std::initializer_list<Borrowed> values,
                                                           FieldStore store) noexcept {
    const Str* field = shape.fields.data();
    for (const Borrowed value : values) {
        if (store(target.get(), interned(*field++), value.get()) < 0) {
            return false;
        }
    }
    return true;
}

// Calling the class: keyword arguments only, the dict keeping the fields in the order given.
[[nodiscard, gnu::noinline]] Owned call_node_class(
    Borrowed node_class, const NodeShape& shape, std::initializer_list<Borrowed> values) noexcept {
    if (shape.field_count == 0) {
        return Owned::from_new(PyObject_Call(node_class.get(), load_state.empty_tuple, nullptr));
    }
    const Owned keywords = Owned::from_new(PyDict_New());
    if (!keywords || !store_fields(keywords, shape, values, PyDict_SetItem)) {
        return {};
    }
    return Owned::from_new(PyObject_Call(node_class.get(), load_state.empty_tuple, keywords.get()));
}

// Verifies the class of `verified` as it is now; false with an exception set on an error.
[[nodiscard]] bool verify_node_class(const NodeShape& shape, VerifiedClass& verified) noexcept;

// The allocations of tracked objects that `allocate_and_fill` can make: the node, its instance
// dict (made by the first store), on 3.13 the empty list and, should the comparison's recursion
// check fail while an exception is being handled, the RecursionError and its argument tuple.
[[nodiscard, gnu::always_inline]] inline int tracked_allocations(const VerifiedClass& verified,
                                                                 const NodeShape& shape) noexcept {
    const bool filled = verified.filled_list_field != nullptr;
    const bool stores = shape.field_count > 0 || filled;
    const bool compares = verified.compared_fields != 0;
    return 1 + (stores ? 1 : 0) + (filled ? 1 : 0) + (compares ? 2 : 0);
}

// The node as the call of a fit class makes it (see the head of this part).
[[nodiscard, gnu::always_inline]] inline Owned allocate_and_fill(
    const VerifiedClass& verified, const NodeShape& shape, std::initializer_list<Borrowed> values,
    compat::RecursionCounter& recursion) noexcept {
    Owned node = Owned::from_new(PyType_GenericAlloc(verified.type, 0));
    if (!node) {
        return {};
    }
    if (verified.compared_fields != 0 && !recursion.check_nested(" in comparison")) {
        return {};
    }
    if (!store_fields(node, shape, values, PyObject_GenericSetAttr)) {
        return {};
    }
    if (verified.filled_list_field != nullptr) {
        const Owned empty = Owned::from_new(PyList_New(0));
        if (!empty ||
            PyObject_GenericSetAttr(node.get(), verified.filled_list_field, empty.get()) < 0) {
            return {};
        }
    }
    return node;
}

// Makes the nodes of one build, each as calling its class would make it. The thread is read
// once, when the build starts: a build runs on one thread from start to end.
class NodeFactory {
  public:
    NodeFactory() noexcept : NodeFactory(PyThreadState_Get()) {}

    // The class is called unless it is the interpreter's own and fit as it is now, and no code
    // can run while its node is made; a class changed since its latest verification is verified
    // again first, which runs no code.
    [[nodiscard, gnu::always_inline]] Owned make(Node node, Borrowed node_class,
                                                 std::initializer_list<Borrowed> values) noexcept {
        bool made_directly = false;
        return make(node, node_class, values, made_directly);
    }

    // The same, saying whether the node was made directly.
    [[nodiscard, gnu::always_inline]] Owned make(Node node, Borrowed node_class,
                                                 std::initializer_list<Borrowed> values,
                                                 bool& made_directly) noexcept {
        const NodeShape& shape = shape_of(node);
        VerifiedClass& verified = verified_classes[static_cast<std::size_t>(node)];
        made_directly = false;
        if (node_class.get() != reinterpret_cast<PyObject*>(verified.type)) {
            return call_node_class(node_class, shape, values);
        }
        if (!still_as_verified(verified) && !verify_node_class(shape, verified)) {
            return {};
        }
        if (verified.refusal != Refusal::none || !recursion_.room_for_direct_node() ||
            !collection_.collects_none_within(tracked_allocations(verified, shape))) {
            return call_node_class(node_class, shape, values);
        }
        made_directly = true;
        // A call of a class counts against the recursion limit, and so does each comparison
        // that its constructor makes; the node made directly counts the same.
        if (!recursion_.enter(" while calling a Python object")) {
            return {};
        }
        Owned made = allocate_and_fill(verified, shape, values, recursion_);
        recursion_.leave();
        return made;
    }

  private:
    explicit NodeFactory(PyThreadState* thread) noexcept
        : recursion_(thread), collection_(thread) {}

    compat::RecursionCounter recursion_;
    compat::CollectionGuard collection_;
};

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

[[nodiscard]] Owned make_option_constant(NodeFactory& nodes, Borrowed option) noexcept {
    const Owned constant_class = fetch_node_class(Node::Constant);
    if (!constant_class) {
        return {};
    }
    return nodes.make(Node::Constant, constant_class, {option});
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
        const Owned option = Owned::from_borrowed(PyList_GET_ITEM(options.get(), index));
        Owned constant = make_option_constant(nodes, option);
        if (!constant) {
            return {};  // the empty slots left are skipped when the list is freed
        }
        if (index < starting_length) {
            PyList_SET_ITEM(elements.get(), index, constant.release());
        } else if (PyList_Append(elements.get(), constant.get()) < 0) {
            return {};
        }
    }
    if (index < starting_length) {
        Py_SET_SIZE(elements.get(), index);
    }
    PyObject_GC_Track(elements.get());
    return elements;
}

// About a millisecond of options.
constexpr std::size_t options_between_signal_checks = 1024;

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
        // An iterator written in C runs no bytecode, so signal handlers (Ctrl-C among them)
        // would wait for the end of an endless one; the interpreter's own C loops let them run.
        if (count % options_between_signal_checks == 0 && PyErr_CheckSignals() < 0) {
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

// ---- Verification, at load -----------------------------------------------------------------

// An error that the preparation of the direct path meets fails the load only where the load
// itself could fail the same way, for want of memory; any other leaves the classes concerned to
// their calls. True when the error was cleared.
[[nodiscard]] bool leaves_classes_to_calls() noexcept {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// The interpreter's own node classes, as a new instance of its `_ast` module holds them: made
// from that module's definition in the table of builtin modules, so that no name a caller may
// have rebound, no import hook and no node class's store is involved, and no Python code runs.
// Empty without an exception where the table has no such module.
[[nodiscard]] Owned new_ast_classes_module() noexcept {
    const _inittab* entry = PyImport_Inittab;
    while (entry->name != nullptr && std::strcmp(entry->name, "_ast") != 0) {
        ++entry;
    }
    if (entry->name == nullptr) {
        return {};
    }
    PyObject* definition = entry->initfunc();  // a definition is static, not a new reference
    if (definition == nullptr || !PyObject_TypeCheck(definition, &PyModuleDef_Type)) {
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
        return !PyErr_Occurred() || leaves_classes_to_calls();
    }
    PyObject* classes = PyModule_GetDict(module.get());
    for (const NodeShape& shape : node_shapes) {
        PyObject* found = PyDict_GetItemWithError(classes, interned(shape.class_name));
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

// `_fields` is a tuple of exact strings naming every keyword passed, each stored plainly. The
// constructor looks each keyword up in `_fields` by comparing it with the fields in turn, and
// the one it is matches at once; only the fields before it are compared for real.
[[nodiscard]] bool has_plain_fields(PyTypeObject* type, const NodeShape& shape, PyObject*& fields,
                                    unsigned& compared_fields, bool& failed) noexcept {
    fields = find_in_mro(type, interned(Str::node_fields), failed);
    if (fields == nullptr || !PyTuple_CheckExact(fields)) {
        return false;
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(fields); ++index) {
        PyObject* field = PyTuple_GET_ITEM(fields, index);
        if (!PyUnicode_CheckExact(field) || !PyUnicode_CHECK_INTERNED(field)) {
            return false;
        }
    }
    compared_fields = 0;
    for (std::size_t index = 0; index < shape.field_count; ++index) {
        const Py_ssize_t position = position_in(fields, interned(shape.fields[index]));
        if (position < 0 || !stores_plainly(type, interned(shape.fields[index]), failed)) {
            return false;
        }
        compared_fields |= (position > 0 ? 1U : 0U) << index;
    }
    return true;
}

[[nodiscard]] bool is_passed(const NodeShape& shape, PyObject* field) noexcept {
    for (std::size_t index = 0; index < shape.field_count; ++index) {
        if (interned(shape.fields[index]) == field) {
            return true;
        }
    }
    return false;
}

// The type of `X | None`, made once at load.
PyTypeObject* union_type = nullptr;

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
        if (Py_IS_TYPE(declared, union_type)) {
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

// The first check of verification that the class fails, in the order of the head of this part.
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
    if (!has_plain_fields(type, shape, fields, compared_fields, failed)) {
        return Refusal::fields;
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
            return leaves_classes_to_calls();
        }
        bool made_directly = false;
        const Owned made = nodes.make(shape.node, node_class, values, made_directly);
        if (!made) {
            return leaves_classes_to_calls();
        }
        if (!made_directly) {
            return true;
        }
        compared = compare_nodes(called, made, same);
        return compared || leaves_classes_to_calls();
    });
}

// The dict of the warnings module as the interpreter's warnings read it, where the load can give
// it other filters and back without running code: the module table's `warnings` is an exact
// module whose dict's keys are exact str, its `filters` an exact list, and no context's filters
// are in use. Empty without an exception otherwise.
[[nodiscard]] Owned plain_warnings_dict() noexcept {
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(Str::warnings));
    if (module == nullptr || !PyModule_CheckExact(module)) {
        return {};
    }
    PyObject* module_dict = PyModule_GetDict(module);
    if (!has_str_keys(module_dict)) {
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

// A later micro release could change a constructor without changing the headers that the direct
// path was written against. So each class that verification found fit makes one node both ways,
// while the warnings module's filters are one "error" filter for every warning; a class whose
// two nodes differ, whose call warns or fails, or whose node could not be made directly here, is
// called from then on. So is every class where the warnings' state is not one that the load can
// change without running code. No Python code runs in between: the classes are fit, and a
// warning is raised, not shown. The filters are swapped for a list of their own, not changed in
// place, so that putting them back replaces a value in a dict and needs no memory. The
// interpreter clears a frame's record of warnings seen when told that the filters changed; it is
// not told here, since the frame that the samples warn in is the importer's, where no node
// constructor has warned before. False with an exception set for want of memory.
[[nodiscard]] bool compare_with_calls() noexcept {
    const Owned warnings_dict = plain_warnings_dict();
    if (!warnings_dict && PyErr_Occurred() && !leaves_classes_to_calls()) {
        return false;
    }
    Owned filters;
    if (warnings_dict) {
        filters = Owned::from_borrowed(
            PyDict_GetItemWithError(warnings_dict.get(), interned(Str::filters)));
        const Owned sample_filters = Owned::from_new(
            Py_BuildValue("[(sOOOi)]", "error", Py_None, PyExc_Warning, Py_None, 0));
        if (!sample_filters ||
            PyDict_SetItem(warnings_dict.get(), interned(Str::filters), sample_filters.get()) < 0) {
            return false;
        }
    }
    // Up to 3.11 the direct sample is made only where no collection can start in it; with the
    // collector held off, it always is, rather than being a second called node.
    const bool collector_was_enabled = PyGC_Disable() != 0;
    NodeFactory nodes;
    bool ok = true;
    for (const NodeShape& shape : node_shapes) {
        VerifiedClass& verified = verified_classes[static_cast<std::size_t>(shape.node)];
        if (verified.type == nullptr || verified.refusal != Refusal::none) {
            continue;
        }
        bool compared = false;
        bool same = false;
        if (warnings_dict && ok) {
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
    // The key is there, so this store only replaces its value, whatever happened above.
    return (!warnings_dict ||
            PyDict_SetItem(warnings_dict.get(), interned(Str::filters), filters.get()) == 0) &&
           ok;
}

}  // namespace

bool verify_node_classes() noexcept {
    // A new load verifies afresh; until a class passes, it is called.
    for (VerifiedClass& verified : verified_classes) {
        refuse_for_good(verified, Refusal::not_found);
    }
    if (compat::constructor_fills_omitted_fields && union_type == nullptr) {
        const Owned union_example =
            Owned::from_new(PyNumber_Or(reinterpret_cast<PyObject*>(&PyLong_Type), Py_None));
        if (!union_example) {
            return false;
        }
        union_type = Py_TYPE(union_example.get());  // a static type
    }
    bool plausible = false;
    if (!compat::check_internal_state(plausible)) {
        return false;
    }
    if (!plausible) {
        // Where what is read of the interpreter is not its own, every node is called.
        for (VerifiedClass& verified : verified_classes) {
            verified.refusal = Refusal::state_not_plausible;
        }
        return true;
    }
    std::array<PyTypeObject*, node_count> own{};
    if (!find_own_classes(own)) {
        return false;
    }
    for (const NodeShape& shape : node_shapes) {
        VerifiedClass& verified = verified_classes[static_cast<std::size_t>(shape.node)];
        PyTypeObject* type = own[static_cast<std::size_t>(shape.node)];
        if (type == nullptr) {
            continue;
        }
        verified.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
        if (!verify_node_class(shape, verified)) {
            if (!leaves_classes_to_calls()) {
                return false;
            }
            refuse_for_good(verified, Refusal::not_compared);
        }
    }
    return compare_with_calls();
}

void forget_node_classes() noexcept {
    verified_classes = {};
    compat::forget_field_types_watch();
}

Owned build_validator_function_def(const ValidatorArguments& arguments) noexcept {
    const Owned call_kwargs = Owned::from_new(PyList_New(0));
    if (!call_kwargs) {
        return {};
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
