// Every name the module uses, as text: interned once at load (module_globals.hpp), so that no
// call builds a string or hashes one anew.
#pragma once

#include <array>
#include <cstddef>

namespace quorin {

inline constexpr const char* full_module_name =
    "quorin_models.classes.builder.ast_generator.helpers.build_validator_node";
inline constexpr const char* function_name = "build_validator_node";

enum class Str : std::size_t {
    // Module-global names read at call time.
    ast,
    date,
    datetime,
    Any,
    field_validator,
    // Node fields (the node classes' names are node_classes.hpp's).
    name,
    args,
    body,
    decorator_list,
    returns,
    posonlyargs,
    kwonlyargs,
    kw_defaults,
    defaults,
    arg,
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
    // Read on the node classes when they are verified.
    dunder_init,
    dunder_mro,
    node_fields,
    node_field_types,
    // The interpreter's own node classes, and the warnings module's state, read at load.
    ast_classes_module,
    warnings,
    filters,
    warnings_context,
    warning_registry,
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
    dunder_module,
    dunder_doc,
    count
};

// The text of each name stands beside it in `name_texts`; the compiler checks that the table
// follows the enum's order, so that no name can be given another's text.
inline constexpr std::size_t name_count = static_cast<std::size_t>(Str::count);

struct NameText {
    Str name;
    const char* text;
};

inline constexpr std::array<NameText, name_count> name_texts = {{
    // Module-global names read at call time.
    {Str::ast, "ast"},
    {Str::date, "date"},
    {Str::datetime, "datetime"},
    {Str::Any, "Any"},
    {Str::field_validator, "field_validator"},
    // Node fields (the node classes' names are node_classes.hpp's).
    {Str::name, "name"},
    {Str::args, "args"},
    {Str::body, "body"},
    {Str::decorator_list, "decorator_list"},
    {Str::returns, "returns"},
    {Str::posonlyargs, "posonlyargs"},
    {Str::kwonlyargs, "kwonlyargs"},
    {Str::kw_defaults, "kw_defaults"},
    {Str::defaults, "defaults"},
    {Str::arg, "arg"},
    {Str::annotation, "annotation"},
    {Str::id, "id"},
    {Str::ctx, "ctx"},
    {Str::func, "func"},
    {Str::keywords, "keywords"},
    {Str::value, "value"},
    {Str::elts, "elts"},
    // Identifiers written as literals.
    {Str::cls, "cls"},
    {Str::options, "options"},
    // Attributes.
    {Str::add_python_type_dependency, "add_python_type_dependency"},
    {Str::dunder_name, "__name__"},
    // Read on the node classes when they are verified.
    {Str::dunder_init, "__init__"},
    {Str::dunder_mro, "__mro__"},
    {Str::node_fields, "_fields"},
    {Str::node_field_types, "_field_types"},
    // The interpreter's own node classes, and the warnings module's state, read at load.
    {Str::ast_classes_module, "_ast"},
    {Str::warnings, "warnings"},
    {Str::filters, "filters"},
    {Str::warnings_context, "_warnings_context"},
    {Str::warning_registry, "__warningregistry__"},
    // Parameters (with `options` above) and the body's locals.
    {Str::prop_name, "prop_name"},
    {Str::validator_name, "validator_name"},
    {Str::ast_dependency_generator, "ast_dependency_generator"},
    {Str::validator, "validator"},
    {Str::call_kwargs, "call_kwargs"},
    {Str::option, "option"},
    {Str::return_annotation, "return"},
    // Loading only.
    {Str::builtins, "builtins"},
    {Str::classmethod, "classmethod"},
    {Str::collections_abc, "collections.abc"},
    {Str::typing, "typing"},
    {Str::pydantic, "pydantic"},
    {Str::dependency_generator, "quorin_models.classes.builder.ast_generator.dependency_generator"},
    {Str::Callable, "Callable"},
    {Str::AstDependencyGenerator, "AstDependencyGenerator"},
    {Str::build_validator_node, "build_validator_node"},
    {Str::full_module_name, full_module_name},
    {Str::dunder_spec, "__spec__"},
    {Str::initializing, "_initializing"},
    {Str::spec_name, "name"},
    {Str::loader, "loader"},
    {Str::origin, "origin"},
    {Str::parent, "parent"},
    {Str::submodule_search_locations, "submodule_search_locations"},
    {Str::dunder_loader, "__loader__"},
    {Str::dunder_file, "__file__"},
    {Str::dunder_package, "__package__"},
    {Str::dunder_path, "__path__"},
    {Str::dunder_module, "__module__"},
    {Str::dunder_doc, "__doc__"},
}};

// True when the table's entry at each index carries the enum value of that index, so that a
// table kept beside an enum fails the build when a line is misplaced.
template <typename Entry, std::size_t count, typename Enum>
[[nodiscard]] consteval bool follows_enum_order(const std::array<Entry, count>& table,
                                                Enum Entry::* key) {
    for (std::size_t index = 0; index < count; ++index) {
        if (static_cast<std::size_t>(table[index].*key) != index) {
            return false;
        }
    }
    return true;
}
static_assert(follows_enum_order(name_texts, &NameText::name),
              "name_texts must list every Str in enum order");

}  // namespace quorin
