/* Ends the interpreter's counter of heap type version tags (CPython 3.12 and later), as four
   billion class changes would: from then on no changed heap type gets a tag again. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_interp.h>

void end_heap_type_version_tags(void) {
    /* The counter's end: an increment past its last tag wraps it to 0, where it stays. */
    PyInterpreterState_Get()->types.next_version_tag = 0;
}
