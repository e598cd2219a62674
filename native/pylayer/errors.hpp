// Error helpers: traceback entries for native frames, ignored exceptions, and
// the interpreter's own wording for the failures the layer reports.
#pragma once
#include <Python.h>

namespace pyl {

// Adds a traceback entry for a frame named `funcname` to the exception being
// raised. Keeps the current exception; does nothing when none is set.
void add_traceback(const char* funcname);

// Reports the current exception as ignored in `qualname`: first printed with
// its traceback through sys.excepthook (which records it as sys.last_value),
// then handed to the unraisable-exception hook. Clears the exception.
void write_unraisable(const char* qualname);

// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
void raise_argtuple_invalid(const char* func, Py_ssize_t min, Py_ssize_t max, Py_ssize_t found);

// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
void raise_arg_type(const char* arg, PyTypeObject* expected, PyObject* got);

// TypeError "Expected %.16s, got %.200s" (assignment of a typed attribute).
void raise_expected(const char* expected, PyObject* got);

// ValueError of a failed unpacking of `got` items where `expected` were wanted:
// "too many values to unpack (expected %zd)" or "need more than %zd value%.1s to unpack".
void raise_unpack(Py_ssize_t expected, Py_ssize_t got);

// Range and consistency checks are assertions: skipped when the interpreter
// runs optimised (python -O), as the interpreter's own assert statements are.
inline bool assertions_enabled() {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  return Py_OptimizeFlag == 0;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
inline void raise_assertion(const char* message) { PyErr_SetString(PyExc_AssertionError, message); }

// TypeError "'NoneType' object is not subscriptable".
void raise_none_not_subscriptable();

}  // namespace pyl
