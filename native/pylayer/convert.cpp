/*
 * Converts Python objects to C numbers, reporting failure as false with an exception set and
 * leaving the output untouched. The integer converters take an int directly; other objects go
 * through int_or_long() once, and its result is then converted by the same function.
 */
#include "convert.hpp"

#include <climits>

#include "ref.hpp"

namespace pyl {

// Returns a new reference, or null with an exception. It uses only the type's nb_int slot, so a
// float such as 2.7 is truncated to 2, while a str, which has no such slot, raises TypeError.
PyObject* int_or_long(PyObject* o) {
  if (PyLong_Check(o)) {
    Py_INCREF(o);
    return o;
  }
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (!nb || !nb->nb_int) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  PyObject* r = nb->nb_int(o);
  if (r && !PyLong_CheckExact(r)) {
    if (PyLong_Check(r)) {
      // A warning filter can turn this warning into an exception; the result must then be dropped.
      if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                           "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                           "strict subclass of int is deprecated, and may be removed in a future version of "
                           "Python.",
                           Py_TYPE(r)->tp_name) < 0) {
        Py_DECREF(r);
        return nullptr;
      }
      return r;
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r)->tp_name);
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

bool to_int(PyObject* o, int& out) {
  if (!PyLong_Check(o)) {
    Ref i = Ref::steal(int_or_long(o));
    return i && to_int(i.get(), out);
  }
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  // Needed where long is wider than int: 3000000000 fits a 64-bit long but exceeds INT_MAX,
  // 2147483647.
  if (v < INT_MIN || v > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool to_uint(PyObject* o, unsigned& out) {
  if (!PyLong_Check(o)) {
    Ref i = Ref::steal(int_or_long(o));
    return i && to_uint(i.get(), out);
  }
  // Tested before the conversion so that negative values get this message instead of the one from
  // PyLong_AsUnsignedLong.
  if (_PyLong_Sign(o) < 0) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned int");
    return false;
  }
  unsigned long v = PyLong_AsUnsignedLong(o);
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  if (v > UINT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned int");
    return false;
  }
  out = static_cast<unsigned>(v);
  return true;
}

bool to_int64(PyObject* o, long long& out) {
  if (!PyLong_Check(o)) {
    Ref i = Ref::steal(int_or_long(o));
    return i && to_int64(i.get(), out);
  }
  // No range check follows, because PyLong_AsLongLong itself raises OverflowError for values that
  // do not fit.
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_complex(PyObject* o, std::complex<double>& out) {
  Py_complex c = PyComplex_AsCComplex(o);
  // A failure is signalled by a real part of -1.0, which is also a valid value, hence the second
  // test.
  if (c.real == -1.0 && PyErr_Occurred()) return false;
  out = {c.real, c.imag};
  return true;
}

}  // namespace pyl
