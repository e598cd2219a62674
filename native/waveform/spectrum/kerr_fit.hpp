// What the providers built on the three-coefficient Kerr fits share besides
// the common provider pieces (QNM_fit and QNM_220_area_quantized): the fit
// c1 + c2 (1 - a)^c3 of one coefficient row and the mode key of the rows.
#pragma once
#include <cmath>

#include "numpy.hpp"
#include "spectrum/provider.hpp"

namespace tavlin::kerr_fit {

// The fit on items that are all NumPy float64 scalars, as NumPy's scalar
// operations compute it: the power is the C library's pow, the products and
// the sum single IEEE operations. NumPy reports an operation only by the
// floating-point flags it raises; when one of these would be raised the fit
// is left to NumPy's own operations (false), which then report it as the
// caller's error state says.
inline bool float64_fit(PyObject* c1, PyObject* c2, PyObject* c3, double one_minus_a, const double* scale,
                        double& out) {
  if (!PyArray_API) return false;
  PyTypeObject* float64 = &PyDoubleArrType_Type;
  if (Py_TYPE(c1) != float64 || Py_TYPE(c2) != float64 || Py_TYPE(c3) != float64) return false;
  clear_flags();
  // NumPy's float64 is a subclass of float with its value where the float keeps
  // its own. Each step is stored before the flags are read, so that none moves
  // past the test.
  volatile double power = std::pow(one_minus_a, PyFloat_AS_DOUBLE(c3));
  volatile double term = PyFloat_AS_DOUBLE(c2) * power;
  volatile double fit = PyFloat_AS_DOUBLE(c1) + term;
  volatile double value = scale ? *scale * fit : fit;
  if (flags_raised()) return false;
  out = value;
  return true;
}

// c1 + c2 · (1 - a)^c3 for the row [c1, c2, c3], times `scale` when it is
// given, as a 64-bit float, with the interpreter's arithmetic: c1 and c2 are
// read, 1 - a is formed in 64-bit floating point, then c3 is read. The items
// may be of any numeric type; with the tables' NumPy floats a zero base gives
// 0 or +inf and a negative one NaN, with plain floats a complex power that the
// conversion then refuses. False with an exception set.
inline bool one_minus_a_fit(PyObject* row, double a, const double* scale, double& out) {
  pyl::Ref c1 = pyl::item(row, 0);
  if (!c1) return false;
  pyl::Ref c2 = pyl::item(row, 1);
  if (!c2) return false;
  const double one_minus_a = 1.0 - a;
  pyl::Ref c3 = pyl::item(row, 2);
  if (!c3) return false;
  if (float64_fit(c1.get(), c2.get(), c3.get(), one_minus_a, scale, out)) return true;
  pyl::Ref term = pyl::Calc(c2).mul(pyl::Calc(one_minus_a).pow(c3).get()).get();
  pyl::Ref fit = pyl::Calc(c1).add(term).get();
  return scale ? pyl::Calc(*scale).mul(fit).to(out) : pyl::Calc(fit).to(out);
}

// The mode key (l, m, n) of the coefficient dictionaries, a tuple of ints.
inline pyl::Ref mode_key(unsigned l, int m, unsigned n) { return pyl::Ref::steal(Py_BuildValue("(IiI)", l, m, n)); }

}  // namespace tavlin::kerr_fit
