/* An rtld-audit library (LD_AUDIT) for a child interpreter: every binding of Py_GetVersion, by
   a PLT slot (lazy or immediate) or by dlsym, goes to a function that reports the text of
   FAKE_PY_VERSION. A preloaded definition would do only where libpython is a shared library:
   an interpreter linked statically defines the symbol in its executable, which comes first in
   the lookup order, while the auditor decides each binding itself. */
#define _GNU_SOURCE
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const char *fake_version = "3.10.0 (fake) [unset]";

static const char *fake_py_get_version(void) { return fake_version; }

/* Runs first, as the auditor is loaded; the text is read once, here. */
unsigned int la_version(unsigned int version) {
    const char *text = getenv("FAKE_PY_VERSION");
    if (text != NULL) {
        char *copy = strdup(text);
        if (copy != NULL) {
            fake_version = copy;
        }
    }
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

/* Every object may bind to and from others, so that la_symbind64 sees every binding. */
unsigned int la_objopen(struct link_map *map, Lmid_t lmid, uintptr_t *cookie) {
    (void)map;
    (void)lmid;
    (void)cookie;
    return LA_FLG_BINDTO | LA_FLG_BINDFROM;
}

uintptr_t la_symbind64(Elf64_Sym *sym, unsigned int index, uintptr_t *ref_cookie,
                       uintptr_t *def_cookie, unsigned int *flags, const char *name) {
    (void)index;
    (void)ref_cookie;
    (void)def_cookie;
    (void)flags;
    return strcmp(name, "Py_GetVersion") == 0 ? (uintptr_t)fake_py_get_version : sym->st_value;
}
