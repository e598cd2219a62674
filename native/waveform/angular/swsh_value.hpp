// The value of a harmonic as the models take it: SWSH(s, l, m) made afresh
// and called at once with (theta, phi). The models make the module's own
// class, never a subclass, so the value is computed without the object
// (fresh_swsh), with the same lookups, values and ignored errors. An m beyond
// 32 bits (the -m partner of m = -2^31) is refused by the harmonic's own
// conversion; an error inside the evaluation is ignored there and gives 0j.
#pragma once
#include <climits>
#include <complex>

#include "kernel/sinusoid.hpp"
#include "waveform.hpp"

namespace tavlin {

// SWSH(s, l, m)(theta, phi) of the module's class; false with the
// initialiser's exception set.
bool fresh_swsh(int s, int l, int m, double theta, double phi, std::complex<double>& out);

// The same for any m: one outside the 32-bit range goes to the class's own
// initialiser, which refuses it with its conversion error.
inline bool swsh_value(int s, int l, long long m, double theta, double phi, std::complex<double>& out) {
  if (m >= INT_MIN && m <= INT_MAX) return fresh_swsh(s, l, static_cast<int>(m), theta, phi, out);
  pyl::Ref harmonic =
      pyl::Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&SWSH_type), "(iiL)", s, l, m));
  if (!harmonic) return false;
  PyErr_SetString(PyExc_SystemError, "SWSH accepted an index beyond 32 bits");
  return false;
}

// As a Python complex number.
inline pyl::Ref swsh_value(int s, int l, long long m, double theta, double phi) {
  std::complex<double> v;
  return swsh_value(s, l, m, theta, phi, v) ? pyl::Ref::steal(PyComplex_FromDoubles(v.real(), v.imag()))
                                            : pyl::Ref();
}

// As the kernel's complex number.
inline bool swsh_value(int s, int l, long long m, double theta, double phi, kernel::Cplx& out) {
  std::complex<double> v;
  if (!swsh_value(s, l, m, theta, phi, v)) return false;
  out = {v.real(), v.imag()};
  return true;
}

}  // namespace tavlin
