// The value of a harmonic as the models take it: SWSH(s, l, m) made afresh
// and called at once with (theta, phi), as a Python complex number. An m
// beyond 32 bits (the -m partner of m = -2^31) is refused by the harmonic's
// own conversion; an error inside the evaluation is ignored there and gives 0j.
#pragma once
#include "kernel/sinusoid.hpp"
#include "waveform.hpp"

namespace tavlin {

inline pyl::Ref swsh_value(int s, int l, long long m, double theta, double phi) {
  pyl::Ref harmonic =
      pyl::Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&SWSH_type), "(iiL)", s, l, m));
  return harmonic ? pyl::Ref::steal(PyObject_CallFunction(harmonic.get(), "(dd)", theta, phi)) : pyl::Ref();
}

// The same value through the new harmonic's native method table, which its
// call runs too, without the Python numbers in between. False (exception
// set) only when the harmonic cannot be made.
inline bool swsh_value(int s, int l, long long m, double theta, double phi, kernel::Cplx& out) {
  pyl::Ref harmonic =
      pyl::Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&SWSH_type), "(iiL)", s, l, m));
  if (!harmonic) return false;
  SWSH* y = pyl::as<SWSH>(harmonic.get());
  const std::complex<double> v = y->vtab->evaluate(y, theta, phi, 0);
  out = {v.real(), v.imag()};
  return true;
}

}  // namespace tavlin
