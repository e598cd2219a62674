// What the providers built on the three-coefficient Kerr fits share besides
// the common provider pieces (QNM_fit and QNM_220_area_quantized): the fit
// c1 + c2 (1 - a)^c3 of one coefficient row and the mode key of the rows.
#pragma once
#include "spectrum/provider.hpp"

namespace tavlin::kerr_fit {

// c1 + c2 · (1 - a)^c3 for the row [c1, c2, c3], with the interpreter's
// arithmetic: c1 and c2 are read, 1 - a is formed in 64-bit floating point,
// then c3 is read. The items may be of any numeric type; with the tables'
// NumPy floats a zero base gives 0 or +inf and a negative one NaN, with plain
// floats a complex power that the caller's conversion then refuses.
inline pyl::Ref one_minus_a_fit(PyObject* row, double a) {
  pyl::Ref c1 = pyl::item(row, 0);
  if (!c1) return c1;
  pyl::Ref c2 = pyl::item(row, 1);
  if (!c2) return c2;
  const double one_minus_a = 1.0 - a;
  pyl::Ref c3 = pyl::item(row, 2);
  if (!c3) return c3;
  pyl::Ref term = pyl::Calc(c2).mul(pyl::Calc(one_minus_a).pow(c3).get()).get();
  return pyl::Calc(c1).add(term).get();
}

// The mode key (l, m, n) of the coefficient dictionaries, a tuple of ints.
inline pyl::Ref mode_key(unsigned l, int m, unsigned n) { return pyl::Ref::steal(Py_BuildValue("(IiI)", l, m, n)); }

}  // namespace tavlin::kerr_fit
