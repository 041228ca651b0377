/* A stand-in for the call slot of `type`, through which every node class is called: calls of
   one chosen class fail with a chosen exception, as the call of a constructor that checks its
   values would, or warn with a chosen category first, as one that deprecates them would; every
   other call goes on to the original slot. */
#include <Python.h>

static ternaryfunc original_call;
static PyObject *failing_class;
static PyObject *failure;
static int warn_only;

static PyObject *failing_or_original_call(PyObject *callable, PyObject *args, PyObject *kwargs) {
    if (callable == failing_class) {
        if (!warn_only) {
            PyErr_SetString(failure, "refused by the stand-in");
            return NULL;
        }
        if (PyErr_WarnEx(failure, "warned by the stand-in", 1) < 0) {
            return NULL;
        }
    }
    return original_call(callable, args, kwargs);
}

/* Calls of `cls` raise `exception` from now on; with NULL, the original slot is back. */
void fail_calls_of(PyObject *cls, PyObject *exception) {
    if (original_call == NULL) {
        original_call = PyType_Type.tp_call;
    }
    failing_class = cls;
    failure = exception;
    warn_only = 0;
    PyType_Type.tp_call = cls != NULL ? failing_or_original_call : original_call;
}

/* Calls of `cls` warn with `category`, then go on; the warning raised as an error ends them. */
void warn_on_calls_of(PyObject *cls, PyObject *category) {
    fail_calls_of(cls, category);
    warn_only = 1;
}
