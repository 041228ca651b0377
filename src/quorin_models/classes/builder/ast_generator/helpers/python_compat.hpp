// The spellings of the C API that differ between the supported CPython versions, each under its
// newest name and defined here for the versions that lack it, so that the module's own code
// reads the same on every version. The per-version facts that the direct construction of nodes
// rests on are in direct_nodes_compat.hpp; no other file has an `#if PY_VERSION_HEX`.
#pragma once

#include "refs.hpp"

#ifdef Py_GIL_DISABLED
// Only free-threaded builds share fields between threads. Elsewhere the header stays out: with
// C++20 it brings the waiting of atomics, and with it the thread library, which libstdc++'s
// headers for glibc spell with glibc's own functions (a musl build has none of them).
#include <atomic>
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

// Up to 3.12 the import system takes an error in reading a module table entry's
// `__spec__._initializing`, or in its truth value, for "not being initialised" and clears it
// (`_PyModuleSpec_IsInitializing`); from 3.13 on the import raises it.
inline constexpr bool import_clears_initializing_errors = PY_VERSION_HEX < 0x030D0000;

#if PY_VERSION_HEX >= 0x030C0000
inline constexpr auto* new_code_with_positional_only_arguments =
    &PyUnstable_Code_NewWithPosOnlyArgs;
#elif PY_VERSION_HEX >= 0x030B0000
inline constexpr auto* new_code_with_positional_only_arguments = &PyCode_NewWithPosOnlyArgs;
#endif

// A code object of `argcount` positional parameters whose locals are `varnames`, for
// introspection only, made through the C API: `code.replace` and `code()` raise the
// `code.__new__` audit event, which a sandbox's hook may refuse, and the C constructors raise
// none. Its bytecode must be valid on the running version. From 3.11 on the interpreter's own
// empty code object lends its bytecode (it raises AssertionError when run) and the tables that
// go with it, as `code.replace` would keep them. 3.10's empty code object has no bytecode at
// all, so there it is what `pass` compiles to: LOAD_CONST 0 (None), RETURN_VALUE.
[[nodiscard]] inline Owned new_code_description(const char* filename, const char* name,
                                                int argcount, PyObject* varnames,
                                                int flags) noexcept {
    const Owned empty = Owned::from_new(PyTuple_New(0));
    if (!empty) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    const auto nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
#if PY_VERSION_HEX < 0x030B0000
    const Owned consts = Owned::from_new(PyTuple_Pack(1, Py_None));
    const Owned bytecode = Owned::from_new(PyBytes_FromStringAndSize("d\0S\0", 4));
    const Owned linetable = Owned::from_new(PyBytes_FromStringAndSize(nullptr, 0));
    const Owned filename_text = Owned::from_new(PyUnicode_FromString(filename));
    const Owned name_text = Owned::from_new(PyUnicode_FromString(name));
    if (!consts || !bytecode || !linetable || !filename_text || !name_text) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    return Owned::from_new(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, 1, flags, bytecode.get(), consts.get(), empty.get(), varnames,
        empty.get(), empty.get(), filename_text.get(), name_text.get(), 1, linetable.get())));
#else
    PyCodeObject* stand_in = PyCode_NewEmpty(filename, name, 1);
    const Owned stand_in_ref = Owned::from_new(reinterpret_cast<PyObject*>(stand_in));
    if (!stand_in_ref) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    const Owned bytecode = Owned::from_new(PyCode_GetCode(stand_in));
    if (!bytecode) {
        return {};  // GCOVR_EXCL_LINE an allocation that no test refuses
    }
    PyCodeObject* made = new_code_with_positional_only_arguments(
        argcount, 0, 0, nlocals, stand_in->co_stacksize, flags, bytecode.get(), stand_in->co_consts,
        stand_in->co_names, varnames, empty.get(), empty.get(), stand_in->co_filename,
        stand_in->co_name, stand_in->co_qualname, stand_in->co_firstlineno, stand_in->co_linetable,
        stand_in->co_exceptiontable);
    return Owned::from_new(reinterpret_cast<PyObject*>(made));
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

// ---- Free-threaded builds ------------------------------------------------------------------
//
// Without the global lock, another thread may change any shared object while a build reads it:
// a borrowed reference from a dict or a list can be released under the reader, and an object's
// fields can be written while they are read. On those builds the reads below take strong
// references as CPython's own readers do, and the objects that the module's own code changes
// are changed in the object's critical section. On builds with the global lock each is what it
// was before, to the instruction.
#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

// From 3.13 on the module says that it keeps the global lock off on a free-threaded build; the
// slot means nothing to a build with the lock. Before, this empty slot ends the slot table.
#if PY_VERSION_HEX >= 0x030D0000
inline const PyModuleDef_Slot gil_slot = {Py_mod_gil, Py_MOD_GIL_NOT_USED};
#else
inline const PyModuleDef_Slot gil_slot = {0, nullptr};
#endif

// The value of `key` in `dict` as a new reference, or empty: with an exception set on an error,
// without one where the key is missing.
[[nodiscard, gnu::always_inline]] inline Owned dict_item(PyObject* dict, PyObject* key) noexcept {
#ifdef Py_GIL_DISABLED
    PyObject* found = nullptr;
    static_cast<void>(PyDict_GetItemRef(dict, key, &found));
    return Owned::from_new(found);
#else
    return Owned::from_borrowed(PyDict_GetItemWithError(dict, key));
#endif
}

// The item at `index` of a list whose length was just read, as a new reference. On a free-
// threaded build the list may have shrunk since: then empty, without an exception, as though the
// length had been read now.
[[nodiscard, gnu::always_inline]] inline Owned list_item(PyObject* list,
                                                         Py_ssize_t index) noexcept {
#ifdef Py_GIL_DISABLED
    Owned item = Owned::from_new(PyList_GetItemRef(list, index));
    if (!item && PyErr_ExceptionMatches(PyExc_IndexError)) {
        PyErr_Clear();
    }
    return item;
#else
    return Owned::from_borrowed(PyList_GET_ITEM(list, index));
#endif
}

// Holds an object's critical section for its lifetime on a free-threaded build; nothing on others.
class CriticalSection {
  public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* object) noexcept {
        PyCriticalSection_Begin(&section_, object);
    }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
#else
    explicit CriticalSection(PyObject* /*object*/) noexcept {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

  private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_{};
#endif
};

// A process-wide lock on a free-threaded build, one for each `Purpose`; nothing on others,
// where the global lock serialises what it guards. Waiting for it detaches the thread, as
// CPython's own locks do, so that a thread that stops the world never waits for this one.
template <typename Purpose>
class ProcessLock {
  public:
#ifdef Py_GIL_DISABLED
    ProcessLock() noexcept { PyMutex_Lock(&mutex); }
    ~ProcessLock() { PyMutex_Unlock(&mutex); }
#else
    ProcessLock() noexcept = default;
#endif
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

  private:
#ifdef Py_GIL_DISABLED
    static inline PyMutex mutex{};
#endif
};

// The lock of the process-wide load state, where two threads may run create or exec steps at
// once (the import system's lock of a module name covers only imports by that name).
struct LoadStatePurpose;
using LoadStateLock = ProcessLock<LoadStatePurpose>;

// A field that other threads read while one writes it, without a lock: each access whole, as an
// atomic one on a free-threaded build (relaxed: a SequenceCount orders them), plain on others.
template <typename Field>
[[nodiscard, gnu::always_inline]] inline Field load_shared(const Field& field) noexcept {
#ifdef Py_GIL_DISABLED
    return std::atomic_ref<Field>(const_cast<Field&>(field)).load(std::memory_order_relaxed);
#else
    return field;
#endif
}

template <typename Field>
[[gnu::always_inline]] inline void store_shared(Field& field, Field value) noexcept {
#ifdef Py_GIL_DISABLED
    std::atomic_ref<Field>(field).store(value, std::memory_order_relaxed);
#else
    field = value;
#endif
}

// A count that threads add to at once, read with load_acquire.
template <typename Field>
[[gnu::always_inline]] inline void increment_shared(Field& field) noexcept {
#ifdef Py_GIL_DISABLED
    std::atomic_ref<Field>(field).fetch_add(1, std::memory_order_release);
#else
    ++field;
#endif
}

// A field that CPython itself writes with release order and reads with acquire order on a
// free-threaded build (a type's version tag); plain on others.
template <typename Field>
[[nodiscard, gnu::always_inline]] inline Field load_acquire(const Field& field) noexcept {
#ifdef Py_GIL_DISABLED
    return std::atomic_ref<Field>(const_cast<Field&>(field)).load(std::memory_order_acquire);
#else
    return field;
#endif
}

// Publishes a record that one writer at a time changes (under a ProcessLock) while readers copy
// it without a lock: the count is odd while a write is under way, and a copy whose count was odd
// or has moved since it began is torn, and not used. On builds with the global lock no reader
// can meet a write half done, and there is nothing to count.
class SequenceCount {
  public:
    [[nodiscard, gnu::always_inline]] unsigned read_begin() const noexcept {
#ifdef Py_GIL_DISABLED
        return std::atomic_ref<unsigned>(const_cast<unsigned&>(count_))
            .load(std::memory_order_acquire);
#else
        return 0;
#endif
    }

    // Whether the fields read since `read_begin` gave `begin` are one write's, whole.
    [[nodiscard, gnu::always_inline]] bool read_whole(unsigned begin) const noexcept {
#ifdef Py_GIL_DISABLED
        std::atomic_thread_fence(std::memory_order_acquire);
        return (begin & 1U) == 0 && std::atomic_ref<unsigned>(const_cast<unsigned&>(count_))
                                            .load(std::memory_order_relaxed) == begin;
#else
        static_cast<void>(begin);
        return true;
#endif
    }

    void write_begin() noexcept {
#ifdef Py_GIL_DISABLED
        std::atomic_ref<unsigned>(count_).store(count_ + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
#endif
    }

    void write_end() noexcept {
#ifdef Py_GIL_DISABLED
        std::atomic_ref<unsigned>(count_).store(count_ + 1, std::memory_order_release);
#endif
    }

  private:
#ifdef Py_GIL_DISABLED
    unsigned count_ = 0;
#endif
};

// The class's MRO as a new reference, or empty where it cannot be read so (with an exception set
// on an error). A free-threaded build may replace it under the reader (an assignment to
// `__bases__` releases the old tuple), so it is read through `type`'s own getter, which takes
// the type lock and runs no other code where the metaclass is exactly `type`.
[[nodiscard]] inline Owned class_mro(PyTypeObject* type,
                                     [[maybe_unused]] PyObject* mro_name) noexcept {
#ifdef Py_GIL_DISABLED
    if (!Py_IS_TYPE(type, &PyType_Type)) {
        return {};  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    Owned mro = Owned::from_new(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), mro_name));
    if (mro && !PyTuple_CheckExact(mro.get())) {
        return {};  // GCOVR_EXCL_LINE a failure that no CPython of 3.10 to 3.15 presents here
    }
    return mro;
#else
    return Owned::from_borrowed(type->tp_mro);
#endif
}

}  // namespace quorin::compat
