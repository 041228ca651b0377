/* Preloaded into a child interpreter so that extension modules see another
   interpreter version text; the text comes from FAKE_PY_VERSION. */
#include <stdlib.h>

const char *Py_GetVersion(void) {
    const char *text = getenv("FAKE_PY_VERSION");
    return text != NULL ? text : "3.10.0 (fake) [unset]";
}
