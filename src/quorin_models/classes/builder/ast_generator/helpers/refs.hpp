// Reference handles: every C API result is wrapped at the call site, so that each early
// return releases what was made and no reader has to remember who owns what.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorin {

// A strong reference, released when the handle goes out of scope. Empty exactly when the
// call that produced it failed, in which case a Python exception is set.
class Owned {
  public:
    Owned() noexcept = default;

    // For results of calls that return a new reference.
    [[nodiscard]] static Owned from_new(PyObject* object) noexcept { return Owned(object); }

    // For borrowed references that must outlive the container they were borrowed from.
    [[nodiscard]] static Owned from_borrowed(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Owned(object);
    }

    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        Owned old(std::move(*this));
        object_ = std::exchange(other.object_, nullptr);
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(object_); }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference over to whoever takes the pointer (a list slot, the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

  private:
    explicit Owned(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A reference that someone else keeps alive for as long as this handle is used.
class Borrowed {
  public:
    constexpr Borrowed() noexcept = default;
    constexpr explicit Borrowed(PyObject* object) noexcept : object_(object) {}
    Borrowed(const Owned& owner) noexcept : object_(owner.get()) {}  // NOLINT

    [[nodiscard]] constexpr PyObject* get() const noexcept { return object_; }
    explicit constexpr operator bool() const noexcept { return object_ != nullptr; }
    [[nodiscard]] Owned new_reference() const noexcept { return Owned::from_borrowed(object_); }

  private:
    PyObject* object_ = nullptr;
};

}  // namespace quorin
