/* Reads and writes the stack limits in the internal state of the calling thread (CPython 3.14
   and later): the hard limit, the soft one and the stack's top, so that a test can give the
   module values that no interpreter would hold there. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_tstate.h>

#include <stdint.h>

static uintptr_t *limit_field(int which) {
    _PyThreadStateImpl *thread = (_PyThreadStateImpl *)PyThreadState_Get();
    switch (which) {
        case 0:
            return &thread->c_stack_hard_limit;
        case 1:
            return &thread->c_stack_soft_limit;
        default:
            return &thread->c_stack_top;
    }
}

uintptr_t stack_limit(int which) {
    return *limit_field(which);
}

void set_stack_limit(int which, uintptr_t value) {
    *limit_field(which) = value;
}
