#include "errors.hpp"

#include <frameobject.h>

#include "ref.hpp"

namespace pyl {

void add_traceback(const char* funcname) {
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref globals = Ref::steal(PyDict_New());
  PyCodeObject* code = globals ? PyCode_NewEmpty("Tavlin", funcname, 0) : nullptr;
  PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr) : nullptr;
  Py_XDECREF(code);
  // A failure to build the entry must not replace the error being reported.
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (frame) {
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
  }
}

namespace {

// The first report of an ignored exception: printed through sys.excepthook,
// which leaves it in sys.last_*. PyErr_PrintEx would end the process on
// SystemExit; an ignored exception must not, so that one goes to the hook
// directly. Takes new references.
void print_through_excepthook(PyObject* type, PyObject* value, PyObject* tb) {
  if (!type || !PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(1);
    return;
  }
  PyObject* v = value ? value : Py_None;
  PyObject* t = tb ? tb : Py_None;
  PySys_SetObject("last_type", type);
  PySys_SetObject("last_value", v);
  PySys_SetObject("last_traceback", t);
  PyObject* hook = PySys_GetObject("excepthook");
  PyObject* r = hook ? PyObject_CallFunctionObjArgs(hook, type, v, t, nullptr) : nullptr;
  if (!r) {
    PyErr_Clear();
    PyErr_Display(type, v, t);
  }
  Py_XDECREF(r);
  Py_DECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

}  // namespace

void write_unraisable(const char* qualname) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // One exception object for both reports, so that the hook receives the
  // very object that sys.last_value holds.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(tb);
  print_through_excepthook(type, value, tb);
  PyObject* ctx = PyUnicode_FromString(qualname);
  PyErr_Restore(type, value, tb);
  PyErr_WriteUnraisable(ctx ? ctx : Py_None);
  Py_XDECREF(ctx);
}

void raise_argtuple_invalid(const char* func, Py_ssize_t min, Py_ssize_t max, Py_ssize_t found) {
  Py_ssize_t expected;
  const char* more_or_less;
  if (found < min) {
    expected = min;
    more_or_less = "at least";
  } else {
    expected = max;
    more_or_less = "at most";
  }
  if (min == max) more_or_less = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func,
               more_or_less, expected, expected == 1 ? "" : "s", found);
}

void raise_arg_type(const char* arg, PyTypeObject* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg,
               expected->tp_name, Py_TYPE(got)->tp_name);
}

void raise_expected(const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", expected, Py_TYPE(got)->tp_name);
}

void raise_unpack(Py_ssize_t expected, Py_ssize_t got) {
  if (got > expected)
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
  else
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}

void raise_none_not_subscriptable() {
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
}

}  // namespace pyl
