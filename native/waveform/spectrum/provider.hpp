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

// prefactor_freq below when every constant is a float read by
// pyl::plain_attr and the divisor is not zero: the interpreter's float
// operations are these double operations. False, with nothing run, otherwise.
inline bool plain_prefactor_freq(double M, double& out) {
  PyObject* c = pyl::plain_attr(ns, PYL_NAME("lal"), PYL_NAME("C_SI"));
  PyObject* pi = pyl::plain_attr(ns, PYL_NAME("np"), PYL_NAME("pi"));
  PyObject* G = pyl::plain_attr(ns, PYL_NAME("lal"), PYL_NAME("G_SI"));
  PyObject* Msun = pyl::plain_attr(ns, PYL_NAME("lal"), PYL_NAME("MSUN_SI"));
  if (!c || !pi || !G || !Msun || !PyFloat_CheckExact(c) || !PyFloat_CheckExact(pi) || !PyFloat_CheckExact(G) ||
      !PyFloat_CheckExact(Msun))
    return false;
  // The three reads of C_SI give one object: nothing runs between them.
  const double C = PyFloat_AS_DOUBLE(c);
  const double denominator = (((2.0 * PyFloat_AS_DOUBLE(pi)) * PyFloat_AS_DOUBLE(G)) * M) * PyFloat_AS_DOUBLE(Msun);
  if (denominator == 0.0) return false;
  out = ((C * C) * C) / denominator;
  return true;
}

// K(M)/(2 pi) = (C_SI · C_SI) · C_SI / ((((2.0 · pi) · G_SI) · M) · MSUN_SI), in Hz.
inline bool prefactor_freq(double M, double& out) {
  if (plain_prefactor_freq(M, out)) return true;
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

// ---- Calls by name made natively ---------------------------------------------------
// provider.<method>(M, a[, extra1[, extra2]]) for a provider whose type is
// exactly one of the module's provider classes. Those classes have no instance
// dictionary, and their types take no new attributes and cannot be assigned to
// an object, so the lookup by name can only find the class's own
// Python-visible method: what runs here is that method's argument conversion
// and body, with its result, its errors and its ignored exceptions, the
// constants read as it reads them. `handled` is false, and nothing has run,
// for any other object, method name or number of arguments: the caller then
// makes the call by name. A Python subclass always goes by name.
pyl::Ref by_name(QNM_fit* self, PyObject* method, double M, double a, PyObject* extra1, PyObject* extra2,
                 bool& handled);
pyl::Ref by_name(QNM* self, PyObject* method, double M, double a, PyObject* extra1, PyObject* extra2,
                 bool& handled);
pyl::Ref by_name(QNM_ParSpec* self, PyObject* method, double M, double a, PyObject* extra1, PyObject* extra2,
                 bool& handled);
pyl::Ref by_name(QNM_220_area_quantized* self, PyObject* method, double M, double a, PyObject* extra1,
                 PyObject* extra2, bool& handled);

inline pyl::Ref call_exact(PyObject* provider, PyObject* method, double M, double a, PyObject* extra1,
                           PyObject* extra2, bool& handled) {
  handled = false;
  PyTypeObject* t = Py_TYPE(provider);
  if (t == &QNM_fit_type) return by_name(pyl::as<QNM_fit>(provider), method, M, a, extra1, extra2, handled);
  if (t == &QNM_type) return by_name(pyl::as<QNM>(provider), method, M, a, extra1, extra2, handled);
  if (t == &QNM_ParSpec_type) return by_name(pyl::as<QNM_ParSpec>(provider), method, M, a, extra1, extra2, handled);
  if (t == &QNM_220_area_quantized_type)
    return by_name(pyl::as<QNM_220_area_quantized>(provider), method, M, a, extra1, extra2, handled);
  return pyl::Ref();
}

// ---- QNM_fit made for one use -------------------------------------------------------
// QNM_fit(l, m, n) of the module's own class, made by a model only to call f
// or tau on it and release it: such an object has no override and nothing else
// sees it, so the constructor's checks and the rows it finds are all there is
// to it. The methods' errors are ignored in their names and give 0.0.
struct FitRows {
  pyl::Ref f_coeff, q_coeff;
  bool plain = false;  // found with nothing run: no Python code, no output
};
enum class Made {
  Yes,         // the rows found
  Failed,      // the constructor's error set (AssertionError, KeyError, ...)
  NeedsObject  // indices the constructor's conversions refuse: nothing has run
};
Made fit_rows(long long l, long long m, long long n, FitRows& out);
// f(M, a) and tau(M, a) of that provider. `plain` tells that the frequency
// came from plain reads alone (plain_prefactor_freq, a list of NumPy floats)
// with nothing run. tau computes its own f after q and pi; `f_known` is that
// f when the caller knows it: computed from these very rows, the same M and
// a, by plain reads, with nothing run since. It is taken when q and pi are
// read plainly too, for then nothing ran before that f either.
double fit_f(const FitRows& rows, double M, double a, bool* plain = nullptr);
double fit_tau(const FitRows& rows, double M, double a, const double* f_known = nullptr);

// The Python float a Python-visible method returns.
inline pyl::Ref result(double v) { return pyl::Ref::steal(PyFloat_FromDouble(v)); }

}  // namespace tavlin::spectrum
