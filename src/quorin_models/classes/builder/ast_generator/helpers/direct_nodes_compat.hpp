// The per-version facts that the direct construction of nodes (direct_nodes.hpp) rests on, and
// nothing else: what a class's version records, how a call counts against the recursion limit,
// what the constructor does with fields that it is not given, where the collector can run, and
// the checks at load that the internal state read is the running interpreter's. With
// python_compat.hpp, the only file that has an `#if PY_VERSION_HEX`.
#pragma once

#include "python_compat.hpp"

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

namespace quorin::compat {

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
    // A class that is not ready has no MRO, and no version to record.
    if (mro == nullptr) {
        return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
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
    version.tag = load_acquire(type->tp_version_tag);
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
    return load_acquire(type->tp_version_tag) == version.tag;
}
#endif

// Whether the class can still be given a version tag: asked by a free-threaded build's
// verification when the tag it took was gone at once, taken away by a change in another thread.
[[nodiscard]] inline bool can_take_version_tag([[maybe_unused]] PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Type_AssignVersionTag(type) != 0;
#else
    return false;  // GCOVR_EXCL_LINE asked by a free-threaded build alone
#endif
}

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

// The watcher belongs to the interpreter of one runtime; the next one adds its own.
struct FieldTypesWatch {
    std::uint64_t events = 0;
    int watcher = -1;
};

// Kept for the process, like the load record, and forgotten with it.
inline FieldTypesWatch field_types_watch_state;

[[nodiscard]] inline FieldTypesWatch& field_types_watch() noexcept {
    return field_types_watch_state;
}

inline void forget_field_types_watch() noexcept {
    field_types_watch_state = FieldTypesWatch{};
}

inline int note_field_types_change(PyDict_WatchEvent /*event*/, PyObject* /*dict*/,
                                   PyObject* /*key*/, PyObject* /*new_value*/) noexcept {
    increment_shared(field_types_watch().events);
    return 0;
}

// `watched` is false when every watcher slot of the interpreter is taken by other extensions:
// there is no guard to be had, so the class is called, as documented. False with an exception
// set on an error.
struct FieldTypesWatcherPurpose;

// On a free-threaded build two threads may verify at once: one adds the watcher, under a lock,
// and a dict is watched in its critical section, where CPython's changes of it read its watchers.
[[nodiscard]] inline bool watch_field_types(PyObject* field_types, bool& watched) noexcept {
    watched = false;
    int watcher = -1;
    {
        [[maybe_unused]] const ProcessLock<FieldTypesWatcherPurpose> lock;
        int& added = field_types_watch().watcher;
        if (added < 0) {
            added = PyDict_AddWatcher(note_field_types_change);
            if (added < 0) {
                if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) {
                    return false;
                }
                PyErr_Clear();
                return true;
            }
        }
        watcher = added;
    }
    [[maybe_unused]] const CriticalSection section(field_types);
    if (PyDict_Watch(watcher, field_types) < 0) {
        return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    watched = true;
    return true;
}

[[nodiscard]] inline std::uint64_t field_types_version() noexcept {
    return load_acquire(field_types_watch().events);
}
#else
inline constexpr bool constructor_fills_omitted_fields = false;

inline void forget_field_types_watch() noexcept {}

[[nodiscard]] inline bool watch_field_types(PyObject* /*field_types*/, bool& watched) noexcept {
    watched = true;
    return true;
}

[[nodiscard]] inline std::uint64_t field_types_version() noexcept {
    return 0;
}
#endif

// ---- Where Python code can run inside one node made directly ---------------------------------
//
// Up to 3.11 the cyclic collector runs inside the allocation of any object that it tracks, and
// with it gc.callbacks, finalizers and weakref callbacks. A node is made directly only where
// none of its allocations can start a collection, so that no code runs inside it; where one
// could, the class is called, and the collection comes inside the call, where it would anyway.
// The collector's state is read from the interpreter once per build, which runs on one thread.
// From 3.12 on an allocation only schedules a collection, which then runs between bytecodes or
// in a signal check (PyErr_CheckSignals), both between nodes.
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

// ---- Whether the internal state read is the running interpreter's ----------------------------
//
// The soft stack limit (3.14 on) and the collector's state (3.10, 3.11) are read at offsets that
// only the build's headers give, and a wheel runs under every micro release of its version. At
// load, what is read must behave as the running interpreter's own state does; where it does not,
// every node is called. False with an exception set on an error.
[[nodiscard]] inline bool check_internal_state(bool& plausible) noexcept {
    plausible = true;
#if PY_VERSION_HEX >= 0x030E0000
    // A recursion check sets the thread's limits where they are not yet set. Beyond the limit
    // there is nothing to check, and nothing to gain.
    if (Py_EnterRecursiveCall("") != 0) {
        // GCOVR_EXCL_START a load beyond the interpreter's recursion limit
        PyErr_Clear();
        plausible = false;
        return true;
        // GCOVR_EXCL_STOP
    }
    Py_LeaveRecursiveCall();
    const auto* thread = reinterpret_cast<const _PyThreadStateImpl*>(PyThreadState_Get());
    const std::uintptr_t position = machine_stack_position();
    // The stack grows down from its top towards the hard limit, with the soft one above that.
    plausible = thread->c_stack_hard_limit < thread->c_stack_soft_limit &&
                thread->c_stack_soft_limit < position && position < thread->c_stack_top;
#elif PY_VERSION_HEX < 0x030C0000
    // With the collector held off, one tracked allocation counts the youngest generation one up
    // and its release one down, and the enabled flag follows PyGC_Disable and PyGC_Enable.
    const _gc_runtime_state& state = PyInterpreterState_Get()->gc;
    const gc_generation& youngest = state.generations[0];
    const int was_enabled = PyGC_Disable();
    plausible = state.enabled == 0 && (state.collecting == 0 || state.collecting == 1) &&
                youngest.threshold >= 0 && youngest.count >= 0;
    const int count_before = youngest.count;
    PyObject* probe = PySet_New(nullptr);  // a tracked object of no free list
    if (probe != nullptr) {
        plausible = plausible && youngest.count == count_before + 1;
        Py_DECREF(probe);
        plausible = plausible && youngest.count == count_before;
    }
    if (was_enabled != 0) {
        PyGC_Enable();
    }
    plausible = plausible && state.enabled == was_enabled;
    return probe != nullptr;
#endif
    return true;
}

// Whether warnings may come from filters of a context instead of the warnings module's own: from
// 3.14 on, where context-aware warnings are on, inside `catch_warnings`. False on an error.
[[nodiscard]] inline bool context_aware_warnings(bool& aware) noexcept {
    aware = false;
#if PY_VERSION_HEX >= 0x030E0000
    int flag = 0;
    if (PyConfig_GetInt("context_aware_warnings", &flag) < 0) {
        return false;  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    aware = flag != 0;
#endif
    return true;
}

}  // namespace quorin::compat
