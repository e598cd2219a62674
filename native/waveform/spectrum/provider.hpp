// What every spectrum provider shares: the frequency scale of a mass, the
// override step of a native call, and the ignored exception with its 0.0.
//
// The constants of lal and NumPy's pi are looked up in the module namespace at
// every call, and all arithmetic is the interpreter's, in the order written:
// a rebinding of lal or np is seen at once, and a zero divisor is an error.
#pragma once
#include "waveform.hpp"

namespace tavlin::spectrum {

inline pyl::Ref lal(PyObject* constant) { return pyl::lookup_attr(ns, PYL_NAME("lal"), constant); }
inline pyl::Ref np(PyObject* attr) { return pyl::lookup_attr(ns, PYL_NAME("np"), attr); }
// The constants as operands of a pyl::Calc chain: each is looked up when its
// step runs.
inline pyl::Ref C_SI() { return lal(PYL_NAME("C_SI")); }
inline pyl::Ref G_SI() { return lal(PYL_NAME("G_SI")); }
inline pyl::Ref MSUN_SI() { return lal(PYL_NAME("MSUN_SI")); }
inline pyl::Ref pi() { return np(PYL_NAME("pi")); }

// K(M)/(2 pi) = (C_SI · C_SI) · C_SI / ((((2.0 · pi) · G_SI) · M) · MSUN_SI), in Hz.
inline bool prefactor_freq(double M, double& out) {
  pyl::Ref c_cubed = pyl::Calc(C_SI()).mul(C_SI).mul(C_SI).get();
  if (!c_cubed) return false;
  pyl::Ref denominator = pyl::Calc(2.0).mul(pi).mul(G_SI).mul(M).mul(MSUN_SI).get();
  return pyl::Calc(c_cubed).div(denominator).to(out);
}

// K(M) = (C_SI · C_SI) · C_SI / ((G_SI · M) · MSUN_SI), the inverse of the mass
// in seconds, as an interpreter number; no pi is read.
inline pyl::Ref frequency_scale(double M) {
  pyl::Ref c_cubed = pyl::Calc(C_SI()).mul(C_SI).mul(C_SI).get();
  if (!c_cubed) return c_cubed;
  pyl::Ref denominator = pyl::Calc(G_SI()).mul(M).mul(MSUN_SI).get();
  return pyl::Calc(c_cubed).div(denominator).get();
}

// An error inside a scalar method: reported as ignored in the method, whose
// caller goes on with 0.0.
inline double ignored(const char* qualname) {
  pyl::write_unraisable(qualname);
  return 0.0;
}

// The override step of a native scalar method. True when it settles the
// result: `out` holds the override's result, or 0.0 after an ignored error of
// the lookup, the call or the conversion. False: the method's body runs.
template <class... A>
bool settled_by_override(void* self, PyObject* name, PyCFunction twin, pyl::OverrideCache& cache,
                         const char* qualname, double& out, const char* format, A... a) {
  switch (pyl::dispatch_double(static_cast<PyObject*>(self), name, twin, cache, out, format, a...)) {
    case pyl::Dispatch::Body:
      return false;
    case pyl::Dispatch::Done:
      return true;
    case pyl::Dispatch::Failed:
      break;
  }
  out = ignored(qualname);
  return true;
}

template <class F>
PyCFunction twin(F f) {
  return reinterpret_cast<PyCFunction>(f);
}

}  // namespace tavlin::spectrum
