// Conversions between interpreter objects and native numbers, with the
// messages callers of the package see: "an integer is required",
// "value too large to convert to int", "can't convert negative value to
// unsigned int", "value too large to convert to unsigned int".
// Each returns false with an exception set on failure.
#pragma once
#include <Python.h>

#include <complex>
#include <cstdint>

namespace pyl {

// Anything with a float conversion.
inline bool to_double(PyObject* o, double& out) {
  double v = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// An int (a bool is 0 or 1) or any object with an integer conversion (a float
// is truncated toward zero).
bool to_int(PyObject* o, int& out);
bool to_uint(PyObject* o, unsigned& out);
bool to_int64(PyObject* o, long long& out);

// A complex number from anything the interpreter's complex() accepts of a
// number (real numbers give a zero imaginary part).
bool to_complex(PyObject* o, std::complex<double>& out);

inline PyObject* from_complex(std::complex<double> z) { return PyComplex_FromDoubles(z.real(), z.imag()); }

// The integer conversion the package applies to a non-int object; a new int.
PyObject* int_or_long(PyObject* o);

}  // namespace pyl
