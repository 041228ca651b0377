/* An embedding program that starts and finalises the interpreter several times in one
   process: each round initialises a runtime, runs the program file as `python PROGRAM ROUND
   ARG...` would (sys.argv, the program's directory first on sys.path, the file as __main__)
   and finalises. Every round runs, whatever the ones before did; the exit status says whether
   any of them failed. With --fill-exit-table, the first round first takes every free entry of
   the table of Py_AtExit functions. With --own-ast, the table of builtin modules holds the
   program's own `_ast`, a single-phase module that runs Python code when made (it counts its
   initialisations in builtins.own_ast_inits) and holds the classes of the interpreter's. */
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void do_nothing(void) {}

static PyObject *(*interpreter_ast_init)(void);

static struct PyModuleDef own_ast_definition = {PyModuleDef_HEAD_INIT, "_ast", NULL, -1, NULL};

/* A new instance of the interpreter's `_ast`, from its definition; NULL with an exception set. */
static PyObject *interpreter_ast(void) {
    PyObject *definition = interpreter_ast_init();
    PyObject *name = definition == NULL ? NULL : PyUnicode_FromString("_ast");
    PyObject *spec = name == NULL ? NULL : PyModule_NewObject(name);
    const int named = spec != NULL && PyObject_SetAttrString(spec, "name", name) == 0;
    Py_XDECREF(name);
    if (!named) {
        Py_XDECREF(spec);
        return NULL;
    }
    PyObject *module = PyModule_FromDefAndSpec((PyModuleDef *)definition, spec);
    Py_DECREF(spec);
    if (module == NULL || PyModule_ExecDef(module, (PyModuleDef *)definition) < 0) {
        Py_XDECREF(module);
        return NULL;
    }
    return module;
}

static PyObject *own_ast_init(void) {
    if (PyRun_SimpleString("import builtins\n"
                           "builtins.own_ast_inits = getattr(builtins, 'own_ast_inits', 0) + 1\n") != 0) {
        PyErr_SetString(PyExc_RuntimeError, "the own _ast's code failed");
        return NULL;
    }
    PyObject *module = PyModule_Create(&own_ast_definition);
    PyObject *classes = module == NULL ? NULL : interpreter_ast();
    if (classes == NULL || PyDict_Update(PyModule_GetDict(module), PyModule_GetDict(classes)) < 0) {
        Py_XDECREF(classes);
        Py_XDECREF(module);
        return NULL;
    }
    Py_DECREF(classes);
    return module;
}

/* Puts own_ast_init in the place of the interpreter's `_ast` in the table of builtin modules. */
static int use_own_ast(void) {
    for (struct _inittab *entry = PyImport_Inittab; entry->name != NULL; ++entry) {
        if (strcmp(entry->name, "_ast") == 0) {
            interpreter_ast_init = entry->initfunc;
            entry->initfunc = own_ast_init;
            return 0;
        }
    }
    return -1;
}

/* Appends the text, decoded as a file name is; 0, or -1 with an exception set. */
static int append_text(PyObject *list, const char *text) {
    PyObject *item = PyUnicode_DecodeFSDefault(text);
    if (item == NULL) {
        return -1;
    }
    const int appended = PyList_Append(list, item);
    Py_DECREF(item);
    return appended;
}

/* [program, round, args...] as a new list; NULL with an exception set. */
static PyObject *script_argv(const char *program, int round, int argc, char **args) {
    char round_text[16];
    snprintf(round_text, sizeof round_text, "%d", round);
    PyObject *argv = PyList_New(0);
    if (argv == NULL) {
        return NULL;
    }
    int appended = append_text(argv, program) == 0 && append_text(argv, round_text) == 0;
    for (int index = 0; appended && index < argc; ++index) {
        appended = append_text(argv, args[index]) == 0;
    }
    if (!appended) {
        Py_DECREF(argv);
        return NULL;
    }
    return argv;
}

/* Sets sys.argv and puts the program's directory first on sys.path; 0, or -1 with an exception
   set. */
static int set_script_state(const char *program, int round, int argc, char **args) {
    PyObject *argv = script_argv(program, round, argc, args);
    if (argv == NULL) {
        return -1;
    }
    const int set = PySys_SetObject("argv", argv);
    Py_DECREF(argv);
    if (set != 0) {
        return -1;
    }
    PyObject *path = PySys_GetObject("path"); /* borrowed */
    if (path == NULL || !PyList_Check(path)) {
        PyErr_SetString(PyExc_RuntimeError, "sys.path is not a list");
        return -1;
    }
    const char *slash = strrchr(program, '/');
    PyObject *directory = PyUnicode_DecodeFSDefaultAndSize(program, slash == NULL ? 0 : slash - program);
    if (directory == NULL) {
        return -1;
    }
    const int inserted = PyList_Insert(path, 0, directory);
    Py_DECREF(directory);
    return inserted;
}

/* 0 when the program ran to its end, -1 otherwise (its error printed). */
static int run_program(const char *program, int round, int argc, char **args) {
    if (set_script_state(program, round, argc, args) != 0) {
        PyErr_Print();
        return -1;
    }
    FILE *file = fopen(program, "r");
    if (file == NULL) {
        perror(program);
        return -1;
    }
    return PyRun_SimpleFileExFlags(file, program, 1, NULL) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
    const int fill_exit_table = argc > 1 && strcmp(argv[1], "--fill-exit-table") == 0;
    const int own_ast = argc > 1 && strcmp(argv[1], "--own-ast") == 0;
    const int first = fill_exit_table || own_ast ? 2 : 1;
    if (argc < first + 2) {
        fprintf(stderr, "usage: %s [--fill-exit-table | --own-ast] ROUNDS PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    if (own_ast && use_own_ast() != 0) {
        fprintf(stderr, "no _ast in the table of builtin modules\n");
        return 2;
    }
    const int rounds = atoi(argv[first]);
    const char *program = argv[first + 1];
    int failed = 0;
    for (int round = 1; round <= rounds; ++round) {
        Py_Initialize();
        if (round == 1 && fill_exit_table) {
            while (Py_AtExit(do_nothing) == 0) {
            }
        }
        if (run_program(program, round, argc - first - 2, argv + first + 2) != 0) {
            fprintf(stderr, "round %d failed\n", round);
            failed = 1;
        }
        fflush(stdout);
        if (Py_FinalizeEx() < 0) {
            fprintf(stderr, "round %d did not finalise cleanly\n", round);
            failed = 1;
        }
    }
    return failed;
}
