/* Reads and writes the soft limit of the C stack in the internal state of the calling thread
   (CPython 3.14 and later), so that a test can give the module a value that no interpreter
   would hold there. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_tstate.h>

#include <stdint.h>

uintptr_t soft_stack_limit(void) {
    return ((_PyThreadStateImpl *)PyThreadState_Get())->c_stack_soft_limit;
}

void set_soft_stack_limit(uintptr_t limit) {
    ((_PyThreadStateImpl *)PyThreadState_Get())->c_stack_soft_limit = limit;
}
