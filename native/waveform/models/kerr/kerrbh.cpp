// KerrBH: the multimode ringdown of a Kerr black hole. A sum of quasi-normal
// modes keyed (s, l, m, n), each with free complex amplitudes, in scalar,
// vector and tensor polarisations. The constructor builds one spectrum
// provider and two angular factors per mode; waveform(times) sums the modes.
#include <cfloat>
#include <cstdio>
#include <tuple>
#include <utility>

#include "kernel/mode_pass.hpp"
#include "models/calibrated/ringdown.hpp"
#include "models/waveform_method.hpp"
#include "numpy.hpp"
#include "waveform.hpp"
#include "zeros.hpp"

namespace tavlin {

using pyl::Ref;
using kernel::Cplx;
using ringdown::as_cplx;
using ringdown::call;
using ringdown::construct;
using ringdown::py_float;
using ringdown::plain_number;
using ringdown::sign_of_l;

PyTypeObject KerrBH_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

struct KerrBH {
  PYL_HEAD(Waveform_vtab)
  double t0;                  // start time of the ringdown, s
  double Mf;                  // remnant mass, solar masses
  double af;                  // remnant dimensionless spin
  PyObject* amps;             // dict (s, l, m, n) -> amplitude, or amplitude pair
  double r;                   // distance, Mpc
  double iota;                // inclination, rad
  double phi;                 // azimuth, rad
  PyObject* TGR_params;       // dict of deviations from general relativity
  double reference_amplitude; // replaces the Mf/r scale when non-zero
  unsigned geom;              // h_lm only: no angular factors, no scale
  unsigned qnm_fit;           // spectrum from fits (else from interpolants)
  PyObject* interpolants;     // dict (s, l, m, n) -> {"freq": ..., "tau": ...}
  unsigned Spheroidal;        // angular factors from pykerr.spheroidal
  unsigned amp_non_prec_sym;  // one amplitude per mode, -m by symmetry
  unsigned AreaQuantization;  // (2, 2, 0) spectrum from area quantisation
  unsigned ParSpec;           // parametrised spectrum deviations
  unsigned charge;            // Kerr-Newman spectrum
  PyObject* qnms;             // built: mode key -> spectrum provider
  PyObject* qnms_ParSpec;     // built: mode key -> QNM_ParSpec
  PyObject* swshs;            // built: (s, l, +-m, n) -> angular factor

  static const pyl::Field fields[];
  static Waveform_vtab vtable;
  static int cinit(KerrBH* self, PyObject* args, PyObject* kwds);
};

const pyl::Field KerrBH::fields[] = {
    PYL_FIELD(KerrBH, t0, Double),
    PYL_FIELD(KerrBH, Mf, Double),
    PYL_FIELD(KerrBH, af, Double),
    PYL_FIELD(KerrBH, amps, Dict),
    PYL_FIELD(KerrBH, r, Double),
    PYL_FIELD(KerrBH, iota, Double),
    PYL_FIELD(KerrBH, phi, Double),
    PYL_FIELD(KerrBH, TGR_params, Dict),
    PYL_FIELD(KerrBH, reference_amplitude, Double),
    PYL_FIELD(KerrBH, geom, UInt),
    PYL_FIELD(KerrBH, qnm_fit, UInt),
    PYL_FIELD(KerrBH, interpolants, Dict),
    PYL_FIELD(KerrBH, Spheroidal, UInt),
    PYL_FIELD(KerrBH, amp_non_prec_sym, UInt),
    PYL_FIELD(KerrBH, AreaQuantization, UInt),
    PYL_FIELD(KerrBH, ParSpec, UInt),
    PYL_FIELD(KerrBH, charge, UInt),
    PYL_FIELD(KerrBH, qnms, Dict),
    PYL_FIELD(KerrBH, qnms_ParSpec, Dict),
    PYL_FIELD(KerrBH, swshs, Dict),
    {}};

namespace {

// ---- Small interpreter helpers ---------------------------------------------------

// The tuple of four Python ints (s, l, m, n).
Ref new_mode_key(int s, int l, long long m, int n) {
  Ref key = Ref::steal(PyTuple_New(4));
  if (!key) return key;
  const long long items[] = {s, l, m, n};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    PyObject* v = PyLong_FromLongLong(items[i]);
    if (!v) return Ref();
    PyTuple_SET_ITEM(key.get(), i, v);
  }
  return key;
}

// The same tuple, kept for the modes met so far: waveform() asks for the keys
// of every mode at every call, and a tuple of ints is immutable, so one made
// before serves as well as a new one (the lookups see equal keys).
Ref mode_key(int s, int l, long long m, int n) {
  static ringdown::Kept<std::tuple<int, int, long long, int>> keys;
  return keys.get({s, l, m, n}, [&] { return new_mode_key(s, l, m, n); });
}

// The mode key of `key`: four items converted to signed 32-bit integers.
bool mode_indices(PyObject* key, int& s, int& l, int& m, int& n) {
  return ringdown::unpack_ints(key, {&s, &l, &m, &n});
}

// ---- Construction -------------------------------------------------------------------

bool angular_factors(const KerrBH* self, int s, int l, int m, int n, Ref& swsh_p, Ref& swsh_m) {
  if (!self->Spheroidal) {
    swsh_p = ringdown::spherical_harmonic(s, l, m, self->iota, self->phi);
    if (!swsh_p) return false;
    swsh_m = ringdown::spherical_harmonic(s, l, -static_cast<long long>(m), self->iota, self->phi);
    return bool(swsh_m);
  }
  swsh_p = ringdown::spheroidal(self->iota, self->af, l, m, n, self->phi);
  if (!swsh_p) return false;
  // The -m factor from the +m function at the mirrored inclination:
  // conj(S(pi - iota)) * (-1)**l.
  Ref conj = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("conj"));
  if (!conj) return false;
  Ref function = pyl::lookup_attr(ns, PYL_NAME("pykerr"), PYL_NAME("spheroidal"));
  double pi;
  if (!function || !pyl::lookup_double(ns, PYL_NAME("np"), PYL_NAME("pi"), pi)) return false;
  Ref mirrored = ringdown::spheroidal(function.get(), pi - self->iota, self->af, l, m, n, self->phi);
  Ref conjugate = mirrored ? call(conj.get(), {mirrored.get()}) : Ref();
  Ref sign = Ref::steal(PyLong_FromLong(sign_of_l(l)));
  swsh_m = conjugate && sign ? Ref::steal(PyNumber_Multiply(conjugate.get(), sign.get())) : Ref();
  return bool(swsh_m);
}

// The spectrum provider of one mode, by the first rule that applies.
Ref spectrum_provider(KerrBH* self, int s, int l, int m, int n, PyObject* key) {
  if (self->AreaQuantization && l == 2 && m == 2 && n == 0)
    return construct(&QNM_220_area_quantized_type, {2, 2, 0});
  if (self->ParSpec) {
    Ref provider = construct(&QNM_fit_type, {l, m, n});
    if (!provider) return Ref();
    Ref parspec = construct(&QNM_ParSpec_type, {l, m, n});
    if (!parspec || PyDict_SetItem(self->qnms_ParSpec, key, parspec.get()) < 0) return Ref();
    return provider;
  }
  if (self->qnm_fit) {
    // Always raised, also when the interpreter runs optimised.
    if (self->charge) {
      PyErr_SetString(PyExc_ValueError, "KN QNMs still do not support fits. Please set qnm-fit=0 inside the config file.");
      return Ref();
    }
    return construct(&QNM_fit_type, {l, m, n});
  }
  return ringdown::interpolated_provider(s, l, m, n, self->interpolants);
}

bool add_mode(KerrBH* self, PyObject* amps_key) {
  int s, l, m, n;
  if (!mode_indices(amps_key, s, l, m, n)) return false;
  if (pyl::assertions_enabled() && s != 2 && (self->AreaQuantization || self->Spheroidal || self->qnm_fit)) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "Extra polarisations (s=%d was selected) are incompatible with using either a fit for QNM or "
                  "the area quantization proposal or spheroidal harmonics.",
                  s);
    pyl::raise_assertion(message);
    return false;
  }
  Ref key = mode_key(s, l, m, n);
  if (!key) return false;
  Ref provider = spectrum_provider(self, s, l, m, n, key.get());
  if (!provider || PyDict_SetItem(self->qnms, key.get(), provider.get()) < 0) return false;
  Ref swsh_p, swsh_m;
  if (!angular_factors(self, s, l, m, n, swsh_p, swsh_m)) return false;
  Ref key_m = mode_key(s, l, -static_cast<long long>(m), n);
  return key_m && PyDict_SetItem(self->swshs, key.get(), swsh_p.get()) == 0 &&
         PyDict_SetItem(self->swshs, key_m.get(), swsh_m.get()) == 0;
}

int construct(KerrBH* self, PyObject* args, PyObject* kwds) {
  static pyl::Signature signature{"__cinit__",
                                  {"t0", "Mf", "af", "amps", "r", "iota", "phi", "TGR_params", "reference_amplitude",
                                   "geom", "qnm_fit", "interpolants", "Spheroidal", "amp_non_prec_sym",
                                   "AreaQuantization", "ParSpec", "charge"},
                                  8};
  double t0 = 0.0, Mf = 0.0, af = 0.0, r = 0.0, iota = 0.0, phi = 0.0, reference_amplitude = 0.0;
  pyl::Dict amps, TGR_params, interpolants;
  unsigned geom = 0, qnm_fit = 1, Spheroidal = 0, amp_non_prec_sym = 0, AreaQuantization = 0, ParSpec = 0,
           charge = 0;
  if (!signature.parse(args, kwds, t0, Mf, af, amps, r, iota, phi, TGR_params, reference_amplitude, geom, qnm_fit,
                       interpolants, Spheroidal, amp_non_prec_sym, AreaQuantization, ParSpec, charge))
    return -1;
  self->t0 = t0;
  self->Mf = Mf;
  self->af = af;
  pyl::assign(self->amps, amps.p);
  self->r = r;
  self->iota = iota;
  self->phi = phi;
  pyl::assign(self->TGR_params, TGR_params.p);
  self->reference_amplitude = reference_amplitude;
  self->geom = geom;
  self->qnm_fit = qnm_fit;
  pyl::assign(self->interpolants, interpolants.p);
  self->Spheroidal = Spheroidal;
  self->amp_non_prec_sym = amp_non_prec_sym;
  self->AreaQuantization = AreaQuantization;
  self->ParSpec = ParSpec;
  self->charge = charge;
  for (PyObject** built : {&self->qnms, &self->qnms_ParSpec, &self->swshs}) {
    PyObject* d = PyDict_New();
    if (!d) return -1;
    pyl::assign_steal(*built, d);
  }
  if (self->amps == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "keys");
    return -1;
  }
  return pyl::for_each_item(self->amps, [self](PyObject* key, PyObject*) { return add_mode(self, key); }) ? 0 : -1;
}

}  // namespace

int KerrBH::cinit(KerrBH* self, PyObject* args, PyObject* kwds) {
  return traced_init(construct(self, args, kwds), "Tavlin.waveform.KerrBH.__cinit__");
}

// ---- Evaluation --------------------------------------------------------------------

namespace {

using ringdown::deviation;

// providers[key].<method>(Mf, af, extra...).
Ref call_provider(const KerrBH* self, PyObject* providers, PyObject* key, PyObject* method,
                  PyObject* extra1 = nullptr, PyObject* extra2 = nullptr) {
  Ref dict = Ref::own(providers);
  Ref provider = pyl::dict_item(dict.get(), key);
  return provider ? ringdown::call_spectrum(provider.get(), method, self->Mf, self->af, extra1, extra2) : Ref();
}

// Raises `type(message)` while the current exception is being handled: the
// current one becomes its context.
void raise_in_handler(PyObject* type, const char* message) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb) PyException_SetTraceback(v, tb);
  PyErr_SetString(type, message);
  PyObject *nt, *nv, *ntb;
  PyErr_Fetch(&nt, &nv, &ntb);
  PyErr_NormalizeException(&nt, &nv, &ntb);
  if (nv && v) PyException_SetContext(nv, v);
  else Py_XDECREF(v);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyErr_Restore(nt, nv, ntb);
}

// Frequency, damping time and their correction factors of one mode. When
// all four are floats (the usual case: the providers' values and deviations
// that are absent or floats) they are kept as doubles in `plain`, the
// interpreter's float arithmetic being this double arithmetic; the objects
// are then not made at all.
struct Spectrum {
  Ref freq, tau, corr_dfreq, corr_dtau;
  bool plain = false;
  double f = 0.0, t = 0.0, cf = 1.0, ct = 1.0;
};

// A deviation as deviation_if_any found it (null: none, the float 0.0).
bool float_or_none(const Ref& v) { return !v || PyFloat_CheckExact(v.get()); }
double value_of(const Ref& v) { return v ? PyFloat_AS_DOUBLE(v.get()) : 0.0; }
// The object itself, the float 0.0 made for a deviation that is absent.
Ref object_of(const Ref& v) { return v ? v : py_float(0.0); }

// f and tau, then the corrections 1.0 + deviation, in the interpreter's order.
bool corrections(const Ref& dfreq, const Ref& dtau, Spectrum& out) {
  if (!out.tau) return false;
  if (PyFloat_CheckExact(out.freq.get()) && PyFloat_CheckExact(out.tau.get()) && float_or_none(dfreq) &&
      float_or_none(dtau)) {
    out.plain = true;
    out.f = PyFloat_AS_DOUBLE(out.freq.get());
    out.t = PyFloat_AS_DOUBLE(out.tau.get());
    out.cf = 1.0 + value_of(dfreq);
    out.ct = 1.0 + value_of(dtau);
    return true;
  }
  Ref one = py_float(1.0), df = object_of(dfreq);
  if (!one || !df) return false;
  out.corr_dfreq = Ref::steal(PyNumber_Add(one.get(), df.get()));
  if (!out.corr_dfreq) return false;
  Ref dt = object_of(dtau);
  if (!dt) return false;
  out.corr_dtau = Ref::steal(PyNumber_Add(one.get(), dt.get()));
  return bool(out.corr_dtau);
}

bool spectrum(const KerrBH* self, int s, int l, int m, int n, PyObject* key, Spectrum& out) {
  Ref domega = ringdown::deviation_key("domega", l, m, n);
  Ref dtau_key = ringdown::deviation_key("dtau", l, m, n);
  if (!domega || !dtau_key) return false;
  // Only tensor modes carry deviations.
  Ref dfreq = s == 2 ? ringdown::deviation_if_any(self->TGR_params, domega.get()) : Ref();
  Ref dtau = s == 2 ? ringdown::deviation_if_any(self->TGR_params, dtau_key.get()) : Ref();

  if (self->AreaQuantization && l == 2 && m == 2 && n == 0 && s == 2) {
    Ref alpha = pyl::dict_item(Ref::own(self->TGR_params).get(), PYL_NAME("alpha"));
    if (!alpha) {
      raise_in_handler(PyExc_KeyError,
                       "If quantization of the horizon area is invoked, the alpha parameter must be passed.");
      return false;
    }
    out.freq = call_provider(self, self->qnms, key, PYL_NAME("f_QA"), alpha.get());
    if (!out.freq) return false;
    // A damping time of the caller's own takes the place of the computed one.
    out.tau = pyl::dict_item(Ref::own(self->TGR_params).get(), PYL_NAME("tau_AQ"));
    if (!out.tau) {
      PyErr_Clear();
      out.tau = call_provider(self, self->qnms, key, PYL_NAME("tau_QA"), alpha.get());
    }
    out.corr_dfreq = py_float(1.0);
    out.corr_dtau = out.corr_dfreq;
    return out.tau && out.corr_dtau;
  }
  if (self->ParSpec) {
    Ref gamma = pyl::dict_item(Ref::own(self->TGR_params).get(), PYL_NAME("gamma"));
    if (!gamma) return false;
    const int has_dfreq = PySequence_Contains(Ref::own(self->TGR_params).get(), domega.get());
    if (has_dfreq < 0) return false;
    if (has_dfreq) {
      Ref df = object_of(dfreq);
      out.freq = df ? call_provider(self, self->qnms_ParSpec, key, PYL_NAME("f"), gamma.get(), df.get()) : Ref();
    } else {
      out.freq = call_provider(self, self->qnms, key, PYL_NAME("f"));
    }
    if (!out.freq) return false;
    const int has_dtau = PySequence_Contains(Ref::own(self->TGR_params).get(), dtau_key.get());
    if (has_dtau < 0) return false;
    if (has_dtau) {
      Ref dt = object_of(dtau);
      out.tau = dt ? call_provider(self, self->qnms_ParSpec, key, PYL_NAME("tau"), gamma.get(), dt.get()) : Ref();
    } else {
      out.tau = call_provider(self, self->qnms, key, PYL_NAME("tau"));
    }
    out.corr_dfreq = py_float(1.0);
    out.corr_dtau = out.corr_dfreq;
    return out.tau && out.corr_dtau;
  }
  if (self->charge) {
    Ref Q = pyl::dict_item(Ref::own(self->TGR_params).get(), PYL_NAME("Q"));
    if (!Q) return false;
    out.freq = call_provider(self, self->qnms, key, PYL_NAME("f_KN"), Q.get());
    if (!out.freq) return false;
    out.tau = call_provider(self, self->qnms, key, PYL_NAME("tau_KN"), Q.get());
    return corrections(dfreq, dtau, out);
  }
  out.freq = call_provider(self, self->qnms, key, PYL_NAME("f"));
  if (!out.freq) return false;
  out.tau = call_provider(self, self->qnms, key, PYL_NAME("tau"));
  return corrections(dfreq, dtau, out);
}

// (sign * freq) * corr_dfreq and tau * corr_dtau, as 64-bit floats.
bool corrected(const Spectrum& sp, bool negative, double& F, double& T) {
  if (sp.plain) {
    F = (negative ? -sp.f : sp.f) * sp.cf;
    T = sp.t * sp.ct;
    return true;
  }
  Ref freq = negative ? Ref::steal(PyNumber_Negative(sp.freq.get())) : sp.freq;
  Ref f = freq ? Ref::steal(PyNumber_Multiply(freq.get(), sp.corr_dfreq.get())) : Ref();
  if (!f || !pyl::to_double(f.get(), F)) return false;
  Ref t = Ref::steal(PyNumber_Multiply(sp.tau.get(), sp.corr_dtau.get()));
  return t && pyl::to_double(t.get(), T);
}

// The angular factor under `key` if it is a plain number, else null with no
// error set: the lookup and its errors then come in their place among the
// literal path's steps. The fused pass takes the factor from here, held, so
// that Python code it runs later (the arithmetic on the providers' values)
// cannot swap the checked number for something else.
Ref plain_factor(PyObject* swshs, PyObject* key) {
  if (!PyDict_CheckExact(swshs)) return Ref();
  Ref dict = Ref::own(swshs);
  PyObject* v = PyDict_GetItemWithError(dict.get(), key);
  if (!v) PyErr_Clear();
  return v && plain_number(v) ? Ref::own(v) : Ref();
}

// The rows a mode of spin weight s adds into: (real part, imaginary part).
std::pair<int, int> rows_of(int s) {
  switch (s) {
    case 0: return {0, -1};
    case 1: return {1, 2};
    case 2: return {3, 4};
    default: return {-1, -1};
  }
}

// Everything a mode's combination needs once its spectrum is known.
struct Mode {
  int s, l;
  PyObject* key;    // (s, l, m, n)
  PyObject* key_m;  // (s, l, -m, n)
  Ref a1, a2;       // the amplitude (a1 only) or the amplitude pair
  Ref S_p, S_m;     // the fused pass's angular factors under key and key_m
  bool sym, geom;
};

// The fused pass: the kernel's set-up for each sinusoid (its lookups and
// checks, at the point where the kernel would run), then one pass adding the
// mode, with the angular factors read at the check, into the rows.
bool add_fused(const KerrBH* self, const Mode& md, const Spectrum& sp, const pyl::Buffer1D& times,
               kernel::ModeSum& sum, double* rows, Py_ssize_t n_samples) {
  kernel::ModeTerms terms{};
  double F, T;
  if (!corrected(sp, false, F, T)) return false;
  if (!kernel::setup(F, T, self->t0, times, terms.plus)) {
    pyl::add_traceback("Tavlin.waveform.damped_sinusoid");
    return false;
  }
  if (!corrected(sp, true, F, T)) return false;
  if (!kernel::setup(F, T, self->t0, times, terms.minus)) {
    pyl::add_traceback("Tavlin.waveform.damped_sinusoid");
    return false;
  }
  const Cplx S_p = md.geom ? Cplx{1.0, 0.0} : as_cplx(md.S_p.get());
  const Cplx S_m = md.geom ? Cplx{1.0, 0.0} : as_cplx(md.S_m.get());
  const Cplx a1 = as_cplx(md.a1.get());
  const Cplx sign = kernel::real(sign_of_l(md.l));
  int np = 0, nq = 0;
  if (!md.geom) {
    terms.p[np++] = S_p;
    terms.q[nq++] = S_m;
  }
  if (md.sym) {
    terms.p[np++] = a1;
    terms.q[nq++] = {a1.re, -a1.im};
    terms.q[nq++] = sign;
  } else {
    terms.p[np++] = a1;
    terms.q[nq++] = as_cplx(md.a2.get());
  }
  terms.n_p = np;
  terms.n_q = nq;
  const auto [re_row, im_row] = rows_of(md.s);
  if (re_row >= 0)
    sum.add(terms, rows + re_row * n_samples, im_row >= 0 ? rows + im_row * n_samples : nullptr);
  return true;
}

Ref multiply(const Ref& a, PyObject* b) { return a && b ? Ref::steal(PyNumber_Multiply(a.get(), b)) : Ref(); }

// The whole-array expression, for amplitudes or factors that are not plain
// numbers: NumPy gives its own results and errors.
bool add_literal(const KerrBH* self, const Mode& md, const Spectrum& sp, PyObject* times, PyObject* result,
                 kernel::ModeSum& sum) {
  double F, T;
  if (!corrected(sp, false, F, T)) return false;
  Ref D_p = Ref::steal(damped_sinusoid(1.0, F, T, 0.0, self->t0, times));
  if (!D_p) return false;
  Ref term_p;
  if (md.geom) {
    term_p = multiply(D_p, md.a1.get());
  } else {
    Ref S_p = pyl::dict_item(Ref::own(self->swshs).get(), md.key);
    term_p = S_p ? multiply(multiply(D_p, S_p.get()), md.a1.get()) : Ref();
  }
  if (!term_p || !corrected(sp, true, F, T)) return false;
  Ref D_m = Ref::steal(damped_sinusoid(1.0, F, T, 0.0, self->t0, times));
  if (!D_m) return false;
  Ref S_m;
  if (!md.geom) {
    S_m = pyl::dict_item(Ref::own(self->swshs).get(), md.key_m);
    if (!S_m) return false;
  }
  Ref term_m;
  if (md.sym) {
    Ref conj = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("conj"));
    Ref conj_a = conj ? call(conj.get(), {md.a1.get()}) : Ref();
    Ref sign = Ref::steal(PyLong_FromLong(sign_of_l(md.l)));
    if (!conj_a || !sign) return false;
    term_m = multiply(multiply(md.geom ? D_m : multiply(D_m, S_m.get()), conj_a.get()), sign.get());
  } else {
    term_m = multiply(md.geom ? D_m : multiply(D_m, S_m.get()), md.a2.get());
  }
  if (!term_m) return false;
  Ref h_tmp = Ref::steal(PyNumber_Add(term_p.get(), term_m.get()));
  if (!h_tmp) return false;
  if (!PyObject_TypeCheck(h_tmp.get(), pyl::ndarray_type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(h_tmp.get())->tp_name,
                 pyl::ndarray_type->tp_name);
    return false;
  }
  {
    pyl::Buffer1D check;
    if (!check.acquire(h_tmp.get(), pyl::Elem::ComplexDouble)) return false;
  }
  const auto [re_row, im_row] = rows_of(md.s);
  return sum.flush_for_python() && ringdown::add_parts(result, re_row, im_row, h_tmp.get());
}

bool add_mode_to_rows(const KerrBH* self, PyObject* amps_key, PyObject* value, const pyl::Buffer1D& times,
                      PyObject* times_obj, PyObject* result, kernel::ModeSum& sum, bool touched[5]) {
  Mode md;
  int m, n;
  if (!mode_indices(amps_key, md.s, md.l, m, n)) return false;
  Ref key = mode_key(md.s, md.l, m, n), key_m = mode_key(md.s, md.l, -static_cast<long long>(m), n);
  if (!key || !key_m) return false;
  md.key = key.get();
  md.key_m = key_m.get();
  Spectrum sp;
  if (!spectrum(self, md.s, md.l, m, n, key.get(), sp)) return false;
  const auto [re_row, im_row] = rows_of(md.s);
  if (re_row >= 0) touched[re_row] = true;
  if (im_row >= 0) touched[im_row] = true;
  md.sym = self->amp_non_prec_sym != 0;
  md.geom = self->geom != 0;
  if (md.sym) {
    md.a1 = Ref::own(value);
  } else {
    Ref pair[2];
    if (!pyl::unpack(value, 2, pair)) return false;
    md.a1 = pair[0];
    md.a2 = pair[1];
  }
  bool fused = plain_number(md.a1.get()) && (md.sym || plain_number(md.a2.get()));
  if (fused && !md.geom) {
    md.S_p = plain_factor(self->swshs, md.key);
    md.S_m = md.S_p ? plain_factor(self->swshs, md.key_m) : Ref();
    fused = md.S_p && md.S_m;
  }
  if (!fused) return add_literal(self, md, sp, times_obj, result, sum);
  auto* rows = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
  return add_fused(self, md, sp, times, sum, rows, times.size());
}

Ref evaluate(KerrBH* self, PyObject* times_obj) {
  pyl::Buffer1D times;
  if (!times.acquire(times_obj, pyl::Elem::Double) || !numpy_api_ready()) return Ref();
  npy_intp dims[2] = {5, times.size()};
  // Zeros before any mode adds to them; a large result takes fresh zero
  // pages, of which the rows no mode reaches are never touched.
  Ref result = new_zeros(2, dims, NPY_DOUBLE);
  if (!result) return Ref();
  auto* h = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  kernel::ModeSum sum(times);
  if (self->amps == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
    return Ref();
  }
  bool touched[5] = {};
  if (!pyl::for_each_item(self->amps, [&](PyObject* key, PyObject* value) {
        return add_mode_to_rows(self, key, value, times, times_obj, result.get(), sum, touched);
      }))
    return Ref();
  // A NaN reference amplitude counts as none.
  double prefactor;
  if (self->geom)
    prefactor = 1.0;
  else if (self->reference_amplitude > 0.0 || self->reference_amplitude < 0.0)
    prefactor = self->reference_amplitude;
  else
    prefactor = (self->Mf / self->r) * mass_dist_units_conversion;
  // Rows no mode reached hold +0, which a finite non-negative prefactor
  // leaves as it is: they are not scaled.
  const bool zeros_stay = prefactor >= 0.0 && prefactor <= DBL_MAX;
  bool scaled[5];
  for (int row = 0; row < 5; ++row) scaled[row] = !(prefactor == 1.0 || (zeros_stay && !touched[row]));
  return sum.finish_scaled(prefactor, h, 5, scaled) ? result : Ref();
}

Ref evaluate_kerrbh(PyObject* self, PyObject* times) { return evaluate(reinterpret_cast<KerrBH*>(self), times); }

constexpr char waveform_qualname[] = "Tavlin.waveform.KerrBH.waveform";
// The native method: a Python subclass's override is called instead.
using Waveform = WaveformMethod<evaluate_kerrbh, waveform_qualname>;

const char waveform_doc[] =
    "KerrBH.waveform(self, ndarray times) -> ndarray\n"
    "\n"
    "The polarisations of the ringdown on the sample times `times` (seconds),\n"
    "a (5, len(times)) array with the rows h_s, h_vx, h_vy, h_p, h_c:\n"
    "\n"
    "    h_s            = Re(sum S h)   (s = 0 modes)\n"
    "    h_vx + i h_vy  = sum S h       (s = 1 modes)\n"
    "    h_+  + i h_x   = sum S h       (s = 2 modes)\n"
    "\n"
    "S being the angular factor of each term and h its damped sinusoid; with\n"
    "amp_non_prec_sym the -m term follows from the non-precessing symmetry\n"
    "h_{l,-m} = (-1)^l h*_{l,m}.";

const char class_doc[] =
    "KerrBH(t0, Mf, af, amps, r, iota, phi, TGR_params, reference_amplitude=0.0, geom=0, qnm_fit=1,\n"
    "       interpolants=None, Spheroidal=0, amp_non_prec_sym=0, AreaQuantization=0, ParSpec=0, charge=0)\n"
    "\n"
    "Multimode ringdown of a Kerr black hole in scalar, vector and tensor polarisations.\n"
    "\n"
    "t0: start time of the ringdown (s); Mf: remnant mass (solar masses); af: remnant\n"
    "dimensionless spin; amps: dict (s, l, m, n) -> complex amplitude, or amplitude pair\n"
    "(+m, -m) unless amp_non_prec_sym; r: distance (Mpc); iota: inclination (rad); phi:\n"
    "azimuth (rad); TGR_params: dict of deviations from general relativity\n"
    "('domega_lmn', 'dtau_lmn', 'alpha', 'tau_AQ', 'gamma', 'Q') or None;\n"
    "reference_amplitude: replaces the Mf/r amplitude scale when non-zero; geom: the h_lm\n"
    "modes only, without angular factors and scale; qnm_fit: spectrum from analytic fits\n"
    "(else from `interpolants`, dict (s, l, m, n) -> {'freq': ..., 'tau': ...});\n"
    "Spheroidal: spheroidal instead of spin-weighted spherical harmonics;\n"
    "AreaQuantization: (2, 2, 0) spectrum from horizon-area quantisation; ParSpec:\n"
    "parametrised spectrum deviations; charge: Kerr-Newman spectrum.";

}  // namespace

Waveform_vtab KerrBH::vtable = {Waveform::native};

int register_KerrBH(PyObject* ns) {
  return Waveform::register_model<KerrBH>(ns, &KerrBH_type, "Tavlin.waveform.KerrBH", "KerrBH", class_doc,
                                          waveform_doc);
}

}  // namespace tavlin
