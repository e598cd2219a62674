// The value of a harmonic as the models take it: SWSH(s, l, m) made afresh
// and called at once with (theta, phi), as a Python complex number. An m
// beyond 32 bits (the -m partner of m = -2^31) is refused by the harmonic's
// own conversion; an error inside the evaluation is ignored there and gives 0j.
#pragma once
#include "waveform.hpp"

namespace tavlin {

inline pyl::Ref swsh_value(int s, int l, long long m, double theta, double phi) {
  pyl::Ref harmonic =
      pyl::Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&SWSH_type), "(iiL)", s, l, m));
  return harmonic ? pyl::Ref::steal(PyObject_CallFunction(harmonic.get(), "(dd)", theta, phi)) : pyl::Ref();
}

}  // namespace tavlin
