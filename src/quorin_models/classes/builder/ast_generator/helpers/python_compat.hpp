// The C API interfaces that differ between the supported CPython versions, and nothing else.
// Each entry carries the newest spelling, defined here for the versions that lack it, so that
// the module's own code reads the same on every version.
#pragma once

#include "refs.hpp"

#include <array>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#if PY_VERSION_HEX >= 0x030E0000
// The soft limit of the stack that C recursion is measured against (see RecursionCounter) is
// kept in the internal thread state only.
#define Py_BUILD_CORE 1
#include <internal/pycore_tstate.h>
#undef Py_BUILD_CORE
#endif

#if PY_VERSION_HEX < 0x030C0000
// No public function tells whether the next allocation collects (see CollectionGuard); the
// collector's state in the internal interpreter state does, and 3.10 and 3.11 are frozen
// releases whose micro releases keep its layout. Its atomics would need C11's <stdatomic.h>,
// which C++ lacks; without it they are the compiler's builtins, of the same size and alignment.
// It defines the deprecated _PyGC_FINALIZED of the public headers again.
#define Py_BUILD_CORE 1
#undef HAVE_STD_ATOMIC
#undef _PyGC_FINALIZED
#include <internal/pycore_interp.h>
#undef Py_BUILD_CORE
#endif

#if PY_VERSION_HEX < 0x030D0000
// Public from 3.13 on. Before, the same function was spelled with a leading underscore: it reads
// an attribute and reports a missing one as 0 without raising, so no AttributeError is made.
inline int PyObject_GetOptionalAttr(PyObject* object, PyObject* name, PyObject** result) {
    return _PyObject_LookupAttr(object, name, result);
}
#endif

namespace quorin::compat {

// A new reference to the dict of a type's attributes. From 3.12 on the builtin static types
// (`object` among them) keep theirs per interpreter, outside `tp_dict`.
[[nodiscard]] inline PyObject* type_dict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_XNewRef(type->tp_dict);
#endif
}

// Reads `name` on `object` for one call and reports whether `*method` came back unbound, in
// which case `object` must be passed as its first argument; `*method` is a new reference, or
// null with an exception set. Up to 3.12 the interpreter's own method-call lookup is declared
// in the public headers and spares the bound method object. 3.13 moved its declaration to the
// internal headers (the library still exports it, but it is no longer offered to extensions),
// so there the attribute is read as getattr reads it; both raise and call the same
// descriptors, in the same order.
[[nodiscard]] inline bool get_method_for_call(PyObject* object, PyObject* name,
                                              PyObject** method) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyObject_GetMethod(object, name, method) != 0;
#else
    *method = PyObject_GetAttr(object, name);
    return false;
#endif
}

// ---- Telling that a node class is as it was verified -----------------------------------------
//
// The constructor of a node class reads only the class and its bases: its slots, `_fields` and
// the attributes named like the fields it stores (and on 3.13 `_field_types`). What is recorded
// here changes whenever any of them may have; `class_unchanged` is then false until the class
// is recorded again.

#if PY_VERSION_HEX < 0x030B0000
// 3.10 can hand a version tag out again: when its one counter wraps to 0 it clears the method
// cache, invalidates every type and starts over at 1, so a class changed since could come back
// under the tag it was verified with. The versions of the type dicts (PEP 509) come from a
// 64-bit counter that never repeats, every attribute store on a class goes through its dict,
// and a new MRO (an assignment to `__bases__`) is a new tuple; the tuple is held, so that its
// address cannot come back either.
inline constexpr std::size_t max_verified_mro = 4;

struct ClassVersion {
    PyObject* mro = nullptr;
    std::size_t length = 0;
    // The dict of each class in the MRO (kept alive by the held tuple; a class never swaps its
    // dict), and the sum of their versions when the class was verified: a dict's version only
    // grows, so the sum stays the same only while every one of them does.
    std::array<PyDictObject*, max_verified_mro> dicts{};
    std::uint64_t dict_version_sum = 0;
};

// False when the class cannot be guarded (an MRO longer than the record).
[[nodiscard]] inline bool record_class_version(PyTypeObject* type, PyObject* /*field_name*/,
                                               ClassVersion& version) noexcept {
    PyObject* mro = type->tp_mro;
    const auto length = static_cast<std::size_t>(PyTuple_GET_SIZE(mro));
    if (length > max_verified_mro) {
        return false;
    }
    version.dict_version_sum = 0;
    for (std::size_t index = 0; index < length; ++index) {
        auto* base =
            reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, static_cast<Py_ssize_t>(index)));
        version.dicts[index] = reinterpret_cast<PyDictObject*>(base->tp_dict);
        version.dict_version_sum += version.dicts[index]->ma_version_tag;
    }
    version.length = length;
    Py_XSETREF(version.mro, Py_NewRef(mro));
    return true;
}

[[nodiscard]] inline bool class_unchanged(PyTypeObject* type,
                                          const ClassVersion& version) noexcept {
    if (type->tp_mro != version.mro) {
        return false;
    }
    std::uint64_t sum = 0;
    for (std::size_t index = 0; index < version.length; ++index) {
        sum += version.dicts[index]->ma_version_tag;
    }
    return sum == version.dict_version_sum;
}

#else
// From 3.11 on a version tag is never handed out twice: the counter stops at its end instead of
// wrapping (the class then gets no tag, 0, and is refused), and every change to a class or to
// one of its bases (attribute store, `__bases__`) takes the tag away. 3.13 and later also cap
// the tags one class may use. So an unchanged non-zero tag means an unchanged class.
struct ClassVersion {
    unsigned int tag = 0;
};

// False when the class has no tag and cannot get one. `field_name` is a name the class has.
[[nodiscard]] inline bool record_class_version(PyTypeObject* type,
                                               [[maybe_unused]] PyObject* field_name,
                                               ClassVersion& version) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Type_AssignVersionTag(type) == 0) {
        return false;
    }
#else
    // 3.11 has no public way to ask for a tag; a lookup through the type assigns one, and this
    // one runs no code (the name is looked up in the MRO's dicts and nothing is called).
    static_cast<void>(_PyType_Lookup(type, field_name));
#endif
    version.tag = type->tp_version_tag;
    return version.tag != 0;
}

[[nodiscard]] inline bool class_unchanged(PyTypeObject* type,
                                          const ClassVersion& version) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    // Up to 3.12 a tag counts only while the type says so.
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        return false;
    }
#endif
    return type->tp_version_tag == version.tag;
}
#endif

// ---- Counting a node made directly as a call --------------------------------------------------
//
// Up to 3.13 a call of a class enters a recursive call: its thread's counter moves by one and,
// at the limit, RecursionError is raised. A node made directly counts the same, on the thread
// state that its build read once, instead of finding the thread again for every node. Only where
// the interpreter's own test passes without a second thought is it repeated inline; at the limit
// the interpreter's function runs, so that the error and its handling are its own.
//
// From 3.14 on the checks compare the stack pointer where they run with the thread's soft limit,
// and the error names the stack used there, so no check made elsewhere could fail exactly where
// the call's do. Instead a node is made directly only while the stack reaches further above the
// soft limit than any check of the call (its own and the constructor's keyword comparisons, with
// the frames between them): then none of them can fail. Nearer the limit the class is called,
// and the host's checks run where they always do.
#if PY_VERSION_HEX >= 0x030E0000
// The stack position as the interpreter reads it: the frame's address, since a local's address
// is not on the machine stack where a sanitizer moves locals to a stack of its own. MSVC has no
// frame address; the interpreter reads the slot of the return address there, and so does this.
[[nodiscard, gnu::always_inline]] inline std::uintptr_t machine_stack_position() noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}
#endif

class RecursionCounter {
  public:
    explicit RecursionCounter(PyThreadState* thread) noexcept : thread_(thread) {}

    // Whether a node may be made directly at this depth of the C stack.
    [[nodiscard, gnu::always_inline]] bool room_for_direct_node() const noexcept {
#if PY_VERSION_HEX >= 0x030E0000
        const std::uintptr_t position = machine_stack_position();
        // Only the internal thread state holds the limit. Before the thread's first check has
        // set it, it is an extreme, so the call decides or nothing can fail.
        const std::uintptr_t soft_limit =
            reinterpret_cast<const _PyThreadStateImpl*>(thread_)->c_stack_soft_limit;
        return position > soft_limit && position - soft_limit > call_stack_room;
#else
        return true;
#endif
    }

    // False with RecursionError set, as the interpreter would have failed there.
    [[nodiscard]] bool enter(const char* where) noexcept {
#if PY_VERSION_HEX < 0x030B0000
        limit_ = Py_GetRecursionLimit();
        if (thread_->recursion_depth < limit_) {
            ++thread_->recursion_depth;
            return true;
        }
#elif PY_VERSION_HEX < 0x030C0000
        if (thread_->recursion_remaining > 0) {
            --thread_->recursion_remaining;
            return true;
        }
#elif PY_VERSION_HEX < 0x030D0000
        if (thread_->c_recursion_remaining > 0) {
            --thread_->c_recursion_remaining;
            return true;
        }
#elif PY_VERSION_HEX < 0x030E0000
        if (thread_->c_recursion_remaining >= 0) {
            --thread_->c_recursion_remaining;
            return true;
        }
#else
        // The room was found before: every check of the call would pass.
        static_cast<void>(where);
        return true;
#endif
#if PY_VERSION_HEX < 0x030E0000
        return Py_EnterRecursiveCall(where) == 0;
#endif
    }

    // What Py_LeaveRecursiveCall does.
    void leave() noexcept {
#if PY_VERSION_HEX < 0x030B0000
        --thread_->recursion_depth;
#elif PY_VERSION_HEX < 0x030C0000
        ++thread_->recursion_remaining;
#elif PY_VERSION_HEX < 0x030E0000
        ++thread_->c_recursion_remaining;
#endif
    }

    // An operation that enters and leaves at once, one level further in.
    [[nodiscard]] bool check(const char* where) noexcept {
        if (!enter(where)) {
            return false;
        }
        leave();
        return true;
    }

    // `check` right after `enter`, with no code run in between, so that the limit is the same.
    [[nodiscard]] bool check_nested(const char* where) noexcept {
#if PY_VERSION_HEX < 0x030B0000
        if (thread_->recursion_depth < limit_) {
            return true;
        }
#endif
        return check(where);
    }

  private:
#if PY_VERSION_HEX >= 0x030E0000
    // Bytes of stack below the node factory that a call of a node class may reach at its
    // deepest check: measured at most 640 on the release and debug builds of 3.14 and 3.15 on
    // x86-64, and a tenth more at most on aarch64, so ample. Only the last of the thread's stack
    // above its soft limit goes to the call.
    static constexpr std::uintptr_t call_stack_room = std::uintptr_t{16} * 1024;
#endif
    PyThreadState* thread_;
#if PY_VERSION_HEX < 0x030B0000
    int limit_ = 0;
#endif
};

// ---- What the constructor does with fields that it is not given ------------------------------

#if PY_VERSION_HEX >= 0x030D0000
// From 3.13 on the constructor looks up each omitted field in the class's `_field_types`: it
// leaves an optional one (`X | None`) to the class default, stores a new empty list for a list
// field (`list[X]`), and warns or fails for anything else. That dict can change in place without
// touching the class, so every dict read that way is watched, and every event on one of them
// counts; a class verified before the latest event is verified again.
inline constexpr bool constructor_fills_omitted_fields = true;

inline std::uint64_t field_types_events = 0;
inline int field_types_watcher = -1;

inline int note_field_types_change(PyDict_WatchEvent /*event*/, PyObject* /*dict*/,
                                   PyObject* /*key*/, PyObject* /*new_value*/) noexcept {
    ++field_types_events;
    return 0;
}

// `watched` is false when every watcher slot of the interpreter is taken by other extensions:
// there is no guard to be had, so the class is called, as documented. False with an exception
// set on an error.
[[nodiscard]] inline bool watch_field_types(PyObject* field_types, bool& watched) noexcept {
    watched = false;
    if (field_types_watcher < 0) {
        field_types_watcher = PyDict_AddWatcher(note_field_types_change);
        if (field_types_watcher < 0) {
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) {
                return false;
            }
            PyErr_Clear();
            return true;
        }
    }
    if (PyDict_Watch(field_types_watcher, field_types) < 0) {
        return false;
    }
    watched = true;
    return true;
}

[[nodiscard]] inline std::uint64_t field_types_version() noexcept {
    return field_types_events;
}

// The watcher belongs to the interpreter of one runtime; the next one adds its own.
inline void forget_field_types_watch() noexcept {
    field_types_events = 0;
    field_types_watcher = -1;
}
#else
inline constexpr bool constructor_fills_omitted_fields = false;

[[nodiscard]] inline bool watch_field_types(PyObject* /*field_types*/, bool& watched) noexcept {
    watched = true;
    return true;
}

[[nodiscard]] inline std::uint64_t field_types_version() noexcept {
    return 0;
}

inline void forget_field_types_watch() noexcept {}
#endif

// ---- Where Python code can run inside one node made directly ---------------------------------
//
// Up to 3.11 the cyclic collector runs inside the allocation of any object that it tracks, and
// with it gc.callbacks, finalizers and weakref callbacks. A node is made directly only where
// none of its allocations can start a collection, so that no code runs inside it; where one
// could, the class is called, and the collection comes inside the call, where it would anyway.
// The collector's state is read from the interpreter once per build, which runs on one thread.
// From 3.12 on an allocation only schedules a collection, which then runs between bytecodes.
class CollectionGuard {
  public:
#if PY_VERSION_HEX < 0x030C0000
    explicit CollectionGuard(PyThreadState* thread) noexcept
        : state_(&PyThreadState_GetInterpreter(thread)->gc) {}

    // Whether the next `allocations` allocations of tracked objects start no collection. Each
    // counts one up in the youngest generation (a deallocation counts one down), and the one that
    // takes the count above its threshold collects, unless the threshold is 0, the collector is
    // disabled or already collecting, or an error is set (not tested here, which can only send
    // a node to its class).
    [[nodiscard, gnu::always_inline]] bool collects_none_within(int allocations) const noexcept {
        const gc_generation& youngest = state_->generations[0];
        return youngest.count + allocations <= youngest.threshold || youngest.threshold == 0 ||
               state_->enabled == 0 || state_->collecting != 0;
    }

  private:
    const _gc_runtime_state* state_;
#else
    explicit CollectionGuard(PyThreadState* /*thread*/) noexcept {}

    [[nodiscard, gnu::always_inline]] bool collects_none_within(
        int /*allocations*/) const noexcept {
        return true;
    }
#endif
};

// The exception now set, put aside so that cleanup code can run, and put back afterwards.
class SetAsideException {
  public:
#if PY_VERSION_HEX >= 0x030C0000
    SetAsideException() noexcept : value_(Owned::from_new(PyErr_GetRaisedException())) {}
    void restore() noexcept { PyErr_SetRaisedException(value_.release()); }

  private:
    Owned value_;
#else
    SetAsideException() noexcept {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        type_ = Owned::from_new(type);
        value_ = Owned::from_new(value);
        traceback_ = Owned::from_new(traceback);
    }
    void restore() noexcept {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    }

  private:
    Owned type_;
    Owned value_;
    Owned traceback_;
#endif
};

// A code object of no parameters whose bytecode is valid on the running version and safe to
// run. From 3.11 on the interpreter makes one (it raises AssertionError when run). 3.10's own
// empty code object has no bytecode at all, so there it is what `pass` compiles to:
// LOAD_CONST 0 (None), RETURN_VALUE.
[[nodiscard]] inline Owned new_stand_in_code(const char* filename, const char* name) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    const Owned empty = Owned::from_new(PyTuple_New(0));
    const Owned consts = Owned::from_new(PyTuple_Pack(1, Py_None));
    const Owned bytecode = Owned::from_new(PyBytes_FromStringAndSize("d\0S\0", 4));
    const Owned linetable = Owned::from_new(PyBytes_FromStringAndSize(nullptr, 0));
    const Owned filename_text = Owned::from_new(PyUnicode_FromString(filename));
    const Owned name_text = Owned::from_new(PyUnicode_FromString(name));
    if (!empty || !consts || !bytecode || !linetable || !filename_text || !name_text) {
        return {};
    }
    return Owned::from_new(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        0, 0, 0, 0, 1, 0, bytecode.get(), consts.get(), empty.get(), empty.get(), empty.get(),
        empty.get(), filename_text.get(), name_text.get(), 1, linetable.get())));
#else
    return Owned::from_new(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, name, 1)));
#endif
}

// From 3.12 on the import system asks each extension whether it may be loaded into several
// interpreters. This one may not: its load state is one per process and unguarded, so it
// declares no support, and the import system then refuses it, before the create step runs, in
// every interpreter that has a lock of its own or checks its extensions. In interpreters that
// share the main interpreter's lock the create step runs and refuses a second interpreter
// itself. Before 3.12 there is no such declaration, and this empty slot ends the slot table.
#if PY_VERSION_HEX >= 0x030C0000
inline const PyModuleDef_Slot interpreter_support_slot = {
    Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#else
inline const PyModuleDef_Slot interpreter_support_slot = {0, nullptr};
#endif

}  // namespace quorin::compat
