// MMRDNP: the calibrated multimode ringdown of a non-precessing binary. Six
// spherical multipoles (l, m), each the sum of one or two quasi-normal modes
// (l', m', n) of the remnant (the (3, 2) and (4, 3) multipoles also hold the
// mode of the next lower l), with the complex amplitudes of
// NR_amp.Amp_MMRDNP(eta, chi_s, chi_a, delta) fetched on every call.
//
// Each mode term is its pair of damped sinusoids of frequency +f and -f,
//     Y+ A D+ + Y- conj(A) (-1)^l D-,
// Y+- being the harmonics of the multipole (not of the mode). The terms are
// added straight into the rows h_p and h_c by the fused mode pass; the sum is
// scaled by Mi over r and the rows follow h_+ - i h_x = sum.
#include <climits>
#include <initializer_list>
#include <utility>

#include "kernel/mode_pass.hpp"
#include "numpy.hpp"
#include "spectrum/provider.hpp"
#include "waveform.hpp"

namespace tavlin {

using kernel::Cplx;
using pyl::Ref;

PyTypeObject MMRDNP_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- Services of the calibrated ringdown models --------------------------------------
// What MMRDNP shares in kind with its siblings: the constant mode tuples, the
// outside calls (amplitude fit, providers, harmonics), the deviation lookups,
// the physical scale, the rows and the override step of waveform.

namespace {

Ref py_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
  return Ref::steal(PyObject_Vectorcall(callable, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

// An object of one of the module's classes, made from positional Python ints
// (and, for QNM, the interpolants last).
Ref make(PyTypeObject* type, std::initializer_list<long long> ints, PyObject* last = nullptr) {
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(ints.size()) + (last ? 1 : 0)));
  if (!args) return Ref();
  Py_ssize_t i = 0;
  for (long long v : ints) {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) return Ref();
    PyTuple_SET_ITEM(args.get(), i++, o);
  }
  if (last) {
    Py_INCREF(last);
    PyTuple_SET_ITEM(args.get(), i, last);
  }
  return Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(type), args.get(), nullptr));
}

// The module's constant mode tuples: made once and shared by every object
// that holds them, so that equal modes are the very same tuple.
PyObject* mode_tuple(int l, int m, int n = -1) {
  struct Entry {
    int l, m, n;
    PyObject* tuple;
  };
  static Entry table[] = {{2, 2, 0, nullptr}, {2, 2, 1, nullptr}, {2, 1, 0, nullptr}, {3, 3, 0, nullptr},
                          {3, 3, 1, nullptr}, {3, 2, 0, nullptr}, {4, 4, 0, nullptr}, {4, 3, 0, nullptr},
                          {5, 5, 0, nullptr}, {2, 2, -1, nullptr}, {2, 1, -1, nullptr}, {3, 3, -1, nullptr},
                          {3, 2, -1, nullptr}, {4, 4, -1, nullptr}, {4, 3, -1, nullptr}};
  for (Entry& e : table) {
    if (e.l != l || e.m != m || e.n != n) continue;
    if (!e.tuple) e.tuple = n < 0 ? Py_BuildValue("(ii)", l, m) : Py_BuildValue("(iii)", l, m, n);
    return e.tuple;
  }
  PyErr_Format(PyExc_SystemError, "no constant mode tuple (%d, %d, %d)", l, m, n);
  return nullptr;
}

// NR_amp.<function>(args...) with the arguments as Python floats, the module
// name and the function looked up now.
Ref amplitude_fit(PyObject* function, std::initializer_list<double> args) {
  Ref fit = pyl::lookup_attr(ns, PYL_NAME("NR_amp"), function);
  Ref values = fit ? Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size()))) : Ref();
  if (!values) return values;
  Py_ssize_t i = 0;
  for (double v : args) {
    PyObject* o = PyFloat_FromDouble(v);
    if (!o) return Ref();
    PyTuple_SET_ITEM(values.get(), i++, o);
  }
  return Ref::steal(PyObject_Call(fit.get(), values.get(), nullptr));
}

// A deviation TGR_params[fmt % (l, m, n)]: any failure of the lookup counts
// as none, 0.0.
Ref deviation(PyObject* tgr_params, const char* fmt, int l, int m, int n) {
  Ref tgr = Ref::own(tgr_params);
  Ref key = Ref::steal(PyUnicode_FromFormat(fmt, l, m, n));
  Ref v = key ? pyl::dict_item(tgr.get(), key.get()) : key;
  if (v) return v;
  PyErr_Clear();
  return py_float(0.0);
}

// Frequency and damping time of mode (l, m, n) at mass M and spin a, each from
// a provider made for that call alone: QNM_fit, or QNM with the interpolants.
bool provider_f_tau(bool qnm_fit, PyObject* interpolants_field, int l, int m, int n, double M, double a, double& f,
                    double& tau) {
  if (qnm_fit) {
    Ref for_f = make(&QNM_fit_type, {l, m, n});
    if (!for_f) return false;
    QNM_fit* p = pyl::as<QNM_fit>(for_f.get());
    f = p->vtab->f(p, M, a, 0);
    Ref for_tau = make(&QNM_fit_type, {l, m, n});
    if (!for_tau) return false;
    QNM_fit* q = pyl::as<QNM_fit>(for_tau.get());
    tau = q->vtab->tau(q, M, a, 0);
    return true;
  }
  Ref interpolants = Ref::own(interpolants_field);
  if (pyl::assertions_enabled()) {
    Ref missing = Ref::steal(PyObject_RichCompare(interpolants.get(), Py_None, Py_EQ));
    const int truth = missing ? PyObject_IsTrue(missing.get()) : -1;
    if (truth < 0) return false;
    if (truth) {
      pyl::raise_assertion("You deselected qnm-fit without providing any interpolant.");
      return false;
    }
  }
  Ref for_f = make(&QNM_type, {2, l, m, n}, interpolants.get());
  if (!for_f) return false;
  QNM* p = pyl::as<QNM>(for_f.get());
  f = p->vtab->f(p, M, a, 0);
  Ref for_tau = make(&QNM_type, {2, l, m, n}, interpolants.get());
  if (!for_tau) return false;
  QNM* q = pyl::as<QNM>(for_tau.get());
  tau = q->vtab->tau(q, M, a, 0);
  return true;
}

// SWSH(s, l, m) called at once with (theta, phi); an error inside the
// evaluation is ignored there and gives 0j.
bool swsh_value(int s, int l, int m, double theta, double phi, Cplx& out) {
  Ref harmonic = make(&SWSH_type, {s, l, m});
  if (!harmonic) return false;
  SWSH* y = pyl::as<SWSH>(harmonic.get());
  const std::complex<double> v = y->vtab->evaluate(y, theta, phi, 0);
  out = {v.real(), v.imag()};
  return true;
}

// float(freq * (1.0 + dfreq)), float(-freq * (1.0 + dfreq)) and
// float(tau * (1.0 + dtau)), in the interpreter's arithmetic: the deviations
// may be any numbers.
bool corrected_spectrum(double freq, PyObject* dfreq, double tau, PyObject* dtau, double& f_plus, double& f_minus,
                        double& tau_c) {
  auto one_plus = [](PyObject* d) { return [d] { return pyl::Calc(1.0).add(Ref::own(d)).get(); }; };
  return pyl::Calc(freq).mul(one_plus(dfreq)).to(f_plus) && pyl::Calc(-freq).mul(one_plus(dfreq)).to(f_minus) &&
         pyl::Calc(tau).mul(one_plus(dtau)).to(tau_c);
}

// mass · MSUN_SI · G_SI / (r · MPC_SI · C_SI**2): r · MPC_SI in 64 bits, the
// rest in the interpreter's arithmetic with the lal constants read now.
bool physical_scale(double mass, double r, double& out) {
  Ref numerator = pyl::Calc(mass).mul(spectrum::MSUN_SI).mul(spectrum::G_SI).get();
  if (!numerator) return false;
  Ref c_squared = pyl::Calc(spectrum::C_SI()).pow(2L).get();
  Ref denominator = pyl::Calc(r * MPC_SI).mul(c_squared).get();
  return pyl::Calc(numerator).div(denominator).to(out);
}

// The complex sum S accumulated in rows h_p (real part) and h_c (imaginary
// part) becomes h_p = Re(P S), h_c = -Im(P S), as the arrays give them: the
// product with (P + 0j), then each part added to a zero row.
void finish_rows(double* re_row, double* im_row, Py_ssize_t n, bool scaled, double P) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    double re = re_row[i], im = im_row[i];
    if (scaled) {
      const Cplx z = kernel::mul({re, im}, kernel::real(P));
      re = z.re;
      im = z.im;
    }
    re_row[i] = 0.0 + re;
    im_row[i] = 0.0 + -im;
  }
}

// The kernel's set-up of one sinusoid, its failures reported in its name.
bool sinusoid(double f, double tau, double t0, const pyl::Buffer1D& times, kernel::Sinusoid& out) {
  if (kernel::setup(f, tau, t0, times, out)) return true;
  pyl::add_traceback("Tavlin.waveform.damped_sinusoid");
  return false;
}

// Goes through a dict's items in its own order, refusing a change of size
// while the loop runs; the body receives owned key and value.
template <class Body>
bool for_each_item(PyObject* dict, Body body) {
  Ref d = Ref::own(dict);
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (;;) {
    if (PyDict_Size(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    if (!PyDict_Next(dict, &pos, &key, &value)) return true;
    Ref k = Ref::own(key), v = Ref::own(value);
    if (!body(k.get(), v.get())) return false;
  }
}

// `for x in seq`: a list or tuple indexed (its length read at each step), any
// other iterable iterated; the body receives an owned element.
template <class Body>
bool for_each_element(PyObject* seq, Body body) {
  Ref s = Ref::own(seq);
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
      Ref x = Ref::own(PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
      if (!body(x.get())) return false;
    }
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(seq));
  if (!it) return false;
  while (Ref x = Ref::steal(PyIter_Next(it.get())))
    if (!body(x.get())) return false;
  return !PyErr_Occurred();
}

// `a, b, ... = o` into signed 32-bit integers.
template <size_t N>
bool unpack_ints(PyObject* o, int (&out)[N], Ref (&items)[N]) {
  if (!pyl::unpack(o, N, items)) return false;
  for (size_t i = 0; i < N; ++i)
    if (!pyl::to_int(items[i].get(), out[i])) return false;
  return true;
}

int sign_of_l(int l) { return l % 2 == 0 ? 1 : -1; }

// -m as the next 32-bit integer conversion would see it: -(-2**31) does not fit.
bool negated(int m, int& out) {
  if (m == INT_MIN) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  out = -m;
  return true;
}

// Numbers that enter the arrays' complex products as the complex128 value the
// native pass uses; any other amplitude takes the whole-array expression.
bool plain_number(PyObject* o) {
  if (PyFloat_CheckExact(o) || PyComplex_CheckExact(o) || Py_TYPE(o) == &PyDoubleArrType_Type ||
      Py_TYPE(o) == &PyCDoubleArrType_Type)
    return true;
  if (!PyLong_CheckExact(o)) return false;
  int overflow;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  return !overflow && v >= -(1LL << 53) && v <= (1LL << 53);
}

Ref multiply(const Ref& a, PyObject* b) { return a && b ? Ref::steal(PyNumber_Multiply(a.get(), b)) : Ref(); }

// An override's result: a NumPy array or None.
Ref array_or_none(Ref result) {
  if (result && result.get() != Py_None && !PyObject_TypeCheck(result.get(), pyl::ndarray_type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(result.get())->tp_name,
                 pyl::ndarray_type->tp_name);
    return Ref();
  }
  return result;
}

// The native waveform of a model class: a Python subclass's override is called
// instead, and its result checked; otherwise the time array is type-checked
// and `evaluate` runs.
template <class Evaluate>
PyObject* waveform_dispatch(PyObject* self, PyObject* times, int skip_dispatch, PyCFunction twin,
                            pyl::OverrideCache& cache, const char* qualname, Evaluate evaluate) {
  auto dispatch = [&]() -> Ref {
    Ref override;
    if (!skip_dispatch && !pyl::find_override(self, PYL_NAME("waveform"), twin, cache, override)) return Ref();
    if (override) return array_or_none(call(override.get(), {times}));
    if (!PyObject_TypeCheck(times, pyl::ndarray_type)) {
      pyl::raise_arg_type("times", pyl::ndarray_type, times);
      return Ref();
    }
    return evaluate(self, times);
  };
  Ref result = dispatch();
  if (!result) pyl::add_traceback(qualname);
  return result.release();
}

}  // namespace

// ---- Fields ----------------------------------------------------------------------------

struct MMRDNP {
  PYL_HEAD(Waveform_vtab)
  double t0;              // start time of the ringdown, s
  double Mf;              // remnant mass, solar masses: the mass of the spectrum
  double af;              // remnant dimensionless spin, negative for a retrograde remnant
  double Mi;              // initial total mass, solar masses: the mass of the scale
  double eta;             // symmetric mass ratio
  double chi_s;           // (m1 chi1 + m2 chi2) / M
  double chi_a;           // (m1 chi1 - m2 chi2) / M
  double r;               // distance, Mpc
  double iota;            // polar angle of the harmonics (pi minus the inclination given)
  double phi;             // azimuth, rad
  PyObject* TGR_params;   // dict of deviations from general relativity
  int single_l;           // the multipole returned alone under single_mode
  int single_m;
  unsigned single_mode;   // return one multipole only
  unsigned geom;          // no harmonics and no physical scale
  unsigned qnm_fit;       // spectrum from fits (else from interpolants)
  PyObject* interpolants; // dict (2, l, m, n) -> {"freq": ..., "tau": ...}
  double delta;           // sqrt(1 - 4 eta)
  PyObject* multipoles;   // dict (l, m) -> list of modes (l', m', n)

  static const pyl::Field fields[];
  static Waveform_vtab vtable;
  static int cinit(MMRDNP* self, PyObject* args, PyObject* kwds);
};

const pyl::Field MMRDNP::fields[] = {
    PYL_FIELD(MMRDNP, t0, Double),          PYL_FIELD(MMRDNP, Mf, Double),
    PYL_FIELD(MMRDNP, af, Double),          PYL_FIELD(MMRDNP, Mi, Double),
    PYL_FIELD(MMRDNP, eta, Double),         PYL_FIELD(MMRDNP, chi_s, Double),
    PYL_FIELD(MMRDNP, chi_a, Double),       PYL_FIELD(MMRDNP, r, Double),
    PYL_FIELD(MMRDNP, iota, Double),        PYL_FIELD(MMRDNP, phi, Double),
    PYL_FIELD(MMRDNP, TGR_params, Dict),    PYL_FIELD(MMRDNP, single_l, Int),
    PYL_FIELD(MMRDNP, single_m, Int),       PYL_FIELD(MMRDNP, single_mode, UInt),
    PYL_FIELD(MMRDNP, geom, UInt),          PYL_FIELD(MMRDNP, qnm_fit, UInt),
    PYL_FIELD(MMRDNP, interpolants, Dict),  PYL_FIELD(MMRDNP, delta, Double),
    PYL_FIELD(MMRDNP, multipoles, Dict),    {}};

// ---- Constructor -----------------------------------------------------------------------

namespace {

// The range checks, in order, on the stored values; skipped under python -O.
bool check_ranges(const MMRDNP* self) {
  if (self->Mf <= 0) {
    pyl::raise_assertion("MMRDNP: Mass cannot be negative or 0. No tachyons around here, not yet at least.");
    return false;
  }
  // np.abs(af) >= 1, compared with the integer 1.
  Ref abs = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("abs"));
  Ref af = abs ? py_float(self->af) : Ref();
  Ref modulus = af ? call(abs.get(), {af.get()}) : Ref();
  Ref one = modulus ? Ref::steal(PyLong_FromLong(1)) : Ref();
  Ref at_least_one = one ? Ref::steal(PyObject_RichCompare(modulus.get(), one.get(), Py_GE)) : Ref();
  const int spin_too_large = at_least_one ? PyObject_IsTrue(at_least_one.get()) : -1;
  if (spin_too_large) {
    if (spin_too_large > 0)
      pyl::raise_assertion("MMRDNP: |Spin| cannot be grater than 1. You shall not break CCC, not on my watch.");
    return false;
  }
  if (self->eta > 0.25 || self->eta <= 0) {
    pyl::raise_assertion("MMRDNP: Eta cannot be smaller than 0 or greater than 0.25.");
    return false;
  }
  if (self->r <= 0) {
    pyl::raise_assertion("MMRDNP: Distance cannot be negative or 0.");
    return false;
  }
  return true;
}

// The mode content: each multipole with its quasi-normal modes, mode mixing
// in (3, 2) and (4, 3).
Ref mode_content() {
  struct Multipole {
    int l, m;
    int modes[2][2];  // (l', m') of the fundamental modes, {0, 0} for none
  };
  static const Multipole content[] = {{2, 2, {{2, 2}, {0, 0}}}, {2, 1, {{2, 1}, {0, 0}}}, {3, 3, {{3, 3}, {0, 0}}},
                                      {3, 2, {{2, 2}, {3, 2}}}, {4, 4, {{4, 4}, {0, 0}}}, {4, 3, {{3, 3}, {4, 3}}}};
  Ref multipoles = Ref::steal(PyDict_New());
  if (!multipoles) return multipoles;
  for (const Multipole& mp : content) {
    Ref modes = Ref::steal(PyList_New(0));
    if (!modes) return Ref();
    for (const auto& mode : mp.modes) {
      if (mode[0] == 0) continue;
      PyObject* tuple = mode_tuple(mode[0], mode[1], 0);
      if (!tuple || PyList_Append(modes.get(), tuple) < 0) return Ref();
    }
    PyObject* key = mode_tuple(mp.l, mp.m);
    if (!key || PyDict_SetItem(multipoles.get(), key, modes.get()) < 0) return Ref();
  }
  return multipoles;
}

int construct(MMRDNP* self, PyObject* args, PyObject* kwds) {
  static pyl::Signature signature{"__cinit__",
                                  {"t0", "Mf", "af", "Mi", "eta", "chi_s", "chi_a", "r", "iota", "phi", "TGR_params",
                                   "single_l", "single_m", "single_mode", "geom", "qnm_fit", "interpolants"},
                                  11};
  double t0 = 0.0, Mf = 0.0, af = 0.0, Mi = 0.0, eta = 0.0, chi_s = 0.0, chi_a = 0.0, r = 0.0, iota = 0.0,
         phi = 0.0;
  pyl::Dict TGR_params, interpolants;
  int single_l = 2, single_m = 2;
  unsigned single_mode = 0, geom = 0, qnm_fit = 1;
  if (!signature.parse(args, kwds, t0, Mf, af, Mi, eta, chi_s, chi_a, r, iota, phi, TGR_params, single_l, single_m,
                       single_mode, geom, qnm_fit, interpolants))
    return -1;
  double pi;
  if (!pyl::lookup_double(ns, PYL_NAME("np"), PYL_NAME("pi"), pi)) return -1;
  self->t0 = t0;
  self->Mf = Mf;
  self->af = af;
  self->Mi = Mi;
  self->eta = eta;
  self->chi_s = chi_s;
  self->chi_a = chi_a;
  self->r = r;
  self->iota = pi - iota;
  self->phi = phi;
  pyl::assign(self->TGR_params, TGR_params.p);
  self->single_l = single_l;
  self->single_m = single_m;
  self->single_mode = single_mode;
  self->geom = geom;
  self->qnm_fit = qnm_fit;
  pyl::assign(self->interpolants, interpolants.p);
  // NumPy's root: NaN, with its invalid-value warning, for eta above 1/4.
  Ref sqrt = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("sqrt"));
  Ref radicand = sqrt ? py_float(1.0 - 4.0 * self->eta) : Ref();
  Ref root = radicand ? call(sqrt.get(), {radicand.get()}) : Ref();
  if (!root || !pyl::to_double(root.get(), self->delta)) return -1;
  if (pyl::assertions_enabled() && !check_ranges(self)) return -1;
  Ref multipoles = mode_content();
  if (!multipoles) return -1;
  pyl::assign(self->multipoles, multipoles.get());
  return 0;
}

}  // namespace

int MMRDNP::cinit(MMRDNP* self, PyObject* args, PyObject* kwds) {
  if (construct(self, args, kwds) == 0) return 0;
  pyl::add_traceback("Tavlin.waveform.MMRDNP.__cinit__");
  return -1;
}

// ---- Native methods --------------------------------------------------------------------

namespace {

PyObject* py_waveform(PyObject* self, PyObject* times);

// Amp_cmplx.amps[(l, m)][(l', np.abs(m'), n)], `amps` read afresh.
Ref amplitude(PyObject* amp_cmplx, PyObject* multipole_key, int lp, int mp, int n) {
  Ref amps = Ref::steal(PyObject_GetAttr(amp_cmplx, PYL_NAME("amps")));
  Ref row = amps ? Ref::steal(PyObject_GetItem(amps.get(), multipole_key)) : Ref();
  if (!row) return row;
  Ref abs = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("abs"));
  Ref m_prime = abs ? Ref::steal(PyLong_FromLong(mp)) : Ref();
  Ref abs_m = m_prime ? call(abs.get(), {m_prime.get()}) : Ref();
  Ref key = abs_m ? Ref::steal(Py_BuildValue("(iOi)", lp, abs_m.get(), n)) : Ref();
  return key ? Ref::steal(PyObject_GetItem(row.get(), key.get())) : key;
}

// Where a multipole's terms go: into the sum S held in rows h_p (real part)
// and h_c (imaginary part) of `result`, or nowhere (a multipole that
// single_mode does not return is computed all the same).
struct Target {
  PyObject* result;  // nullptr: nowhere
  double* re_row;
  double* im_row;
};

// A term whose amplitudes are not plain numbers, as the whole arrays give it:
//     Y+ * A * D+ + Y- * np.conj(A) * (-1)**l * D-   (A * D+ + ... under geom),
// NumPy deciding its results and errors; its parts are added into the rows.
bool add_array_term(const MMRDNP* self, int l, int m, PyObject* A, PyObject* A_minus, double f_plus, double f_minus,
                    double tau_c, PyObject* times_obj, Target target) {
  Ref D_p = Ref::steal(damped_sinusoid(1.0, f_plus, tau_c, 0.0, self->t0, times_obj));
  Ref D_m = D_p ? Ref::steal(damped_sinusoid(1.0, f_minus, tau_c, 0.0, self->t0, times_obj)) : Ref();
  if (!D_m) return false;
  Ref term_p, term_m;
  Ref conj = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("conj"));
  Ref conj_a = conj ? call(conj.get(), {A_minus}) : Ref();
  Ref sign = Ref::steal(PyLong_FromLong(sign_of_l(l)));
  if (!conj_a || !sign) return false;
  if (self->geom) {
    term_p = multiply(Ref::own(A), D_p.get());
    term_m = multiply(multiply(conj_a, sign.get()), D_m.get());
  } else {
    Cplx Y_p, Y_m;
    int minus_m;
    if (!swsh_value(2, l, m, self->iota, self->phi, Y_p)) return false;
    Ref y_p = Ref::steal(PyComplex_FromDoubles(Y_p.re, Y_p.im));
    term_p = multiply(multiply(y_p, A), D_p.get());
    if (!term_p || !negated(m, minus_m) || !swsh_value(2, l, minus_m, self->iota, self->phi, Y_m)) return false;
    Ref y_m = Ref::steal(PyComplex_FromDoubles(Y_m.re, Y_m.im));
    term_m = multiply(multiply(multiply(y_m, conj_a.get()), sign.get()), D_m.get());
  }
  Ref term = term_p && term_m ? Ref::steal(PyNumber_Add(term_p.get(), term_m.get())) : Ref();
  if (!term || !target.result) return bool(term);
  for (auto [row, part] : {std::pair{3, PYL_NAME("real")}, std::pair{4, PYL_NAME("imag")}}) {
    Ref view = Ref::steal(PySequence_GetItem(target.result, row));
    Ref take = view ? pyl::lookup_attr(ns, PYL_NAME("np"), part) : Ref();
    Ref values = take ? call(take.get(), {term.get()}) : Ref();
    Ref sum = values ? Ref::steal(PyNumber_InPlaceAdd(view.get(), values.get())) : Ref();
    if (!sum) return false;
  }
  return true;
}

// One mode term (l', m', n) of multipole (l, m), added into `target`.
bool add_term(const MMRDNP* self, PyObject* amp_cmplx, int l, int m, PyObject* multipole_key, PyObject* mode,
              const pyl::Buffer1D& times, PyObject* times_obj, Target target) {
  int lmn[3];
  Ref items[3];
  if (!unpack_ints(mode, lmn, items)) return false;
  int lp = lmn[0], mp = lmn[1], n = lmn[2];
  // A retrograde remnant: every term is its mirror at the positive spin.
  double spin = self->af;
  if (self->af < 0) {
    if (!negated(mp, mp)) return false;
    spin = -self->af;
  }
  double freq = 0.0, tau = 0.0;
  if (!provider_f_tau(self->qnm_fit, self->interpolants, lp, mp, n, self->Mf, spin, freq, tau)) return false;
  Ref dfreq = deviation(self->TGR_params, "domega_%d%d%d", lp, mp, n);
  Ref dtau = dfreq ? deviation(self->TGR_params, "dtau_%d%d%d", lp, mp, n) : Ref();
  if (!dtau) return false;
  // The +m term's amplitude and, read again, the one the -m term conjugates.
  Ref a_p = amplitude(amp_cmplx, multipole_key, lp, mp, n);
  Ref a_m = a_p ? amplitude(amp_cmplx, multipole_key, lp, mp, n) : Ref();
  if (!a_m) return false;

  double f_plus = 0.0, f_minus = 0.0, tau_c = 0.0;
  if (!corrected_spectrum(freq, dfreq.get(), tau, dtau.get(), f_plus, f_minus, tau_c)) return false;
  if (!plain_number(a_p.get()) || !plain_number(a_m.get()))
    return add_array_term(self, l, m, a_p.get(), a_m.get(), f_plus, f_minus, tau_c, times_obj, target);
  kernel::ModeTerms terms{};
  if (!sinusoid(f_plus, tau_c, self->t0, times, terms.plus) || !sinusoid(f_minus, tau_c, self->t0, times, terms.minus))
    return false;

  std::complex<double> A, A_minus;
  if (!pyl::to_complex(a_p.get(), A) || !pyl::to_complex(a_m.get(), A_minus)) return false;
  const Cplx amp_p{A.real(), A.imag()}, amp_m{A_minus.real(), -A_minus.imag()};
  const Cplx sign = kernel::real(sign_of_l(l));
  if (self->geom) {
    terms.p[0] = amp_p;
    terms.q[0] = kernel::mul(amp_m, sign);
  } else {
    Cplx Y_p, Y_m;
    int minus_m;
    if (!swsh_value(2, l, m, self->iota, self->phi, Y_p) || !negated(m, minus_m) ||
        !swsh_value(2, l, minus_m, self->iota, self->phi, Y_m))
      return false;
    terms.p[0] = kernel::mul(Y_p, amp_p);
    terms.q[0] = kernel::mul(kernel::mul(Y_m, amp_m), sign);
  }
  terms.n_p = terms.n_q = 1;
  if (target.result) kernel::add_mode(terms, times, target.re_row, target.im_row);
  return true;
}

Ref evaluate(PyObject* self_obj, PyObject* times_obj) {
  MMRDNP* self = pyl::as<MMRDNP>(self_obj);
  pyl::Buffer1D times;
  if (!times.acquire(times_obj, pyl::Elem::Double) || !numpy_api_ready()) return Ref();
  const Py_ssize_t N = times.size();
  npy_intp dims[2] = {5, N};
  Ref result = Ref::steal(PyArray_ZEROS(2, dims, NPY_DOUBLE, 0));
  if (!result) return Ref();
  double* rows = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  double* h_p = rows + 3 * N;
  double* h_c = rows + 4 * N;

  Ref amp_cmplx = amplitude_fit(PYL_NAME("Amp_MMRDNP"), {self->eta, self->chi_s, self->chi_a, self->delta});
  if (!amp_cmplx) return Ref();
  if (self->multipoles == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "keys");
    return Ref();
  }
  // The complex sum goes straight into h_p and h_c. Under single_mode only the
  // chosen multipole is added, and a later multipole of the same (l, m)
  // starts it afresh, as a new array under the same key would.
  const bool single = self->single_mode != 0;
  const int single_l = self->single_l, single_m = self->single_m;
  bool found = false;
  const bool ok = for_each_item(self->multipoles, [&](PyObject* key, PyObject*) {
    int lm[2];
    Ref items[2];
    if (!unpack_ints(key, lm, items)) return false;
    Ref multipole_key = Ref::steal(PyTuple_Pack(2, items[0].get(), items[1].get()));
    if (!multipole_key) return false;
    Target target{result.get(), h_p, h_c};
    if (single) {
      if (lm[0] == single_l && lm[1] == single_m) {
        found = true;
        for (Py_ssize_t i = 0; i < N; ++i) h_p[i] = h_c[i] = 0.0;
      } else {
        target = {nullptr, nullptr, nullptr};
      }
    }
    Ref modes = pyl::dict_item(Ref::own(self->multipoles).get(), multipole_key.get());
    return modes && for_each_element(modes.get(), [&](PyObject* mode) {
             return add_term(self, amp_cmplx.get(), lm[0], lm[1], multipole_key.get(), mode, times, times_obj,
                             target);
           });
  });
  if (!ok) return Ref();
  if (single && !found) {
    Ref key = Ref::steal(Py_BuildValue("(ii)", single_l, single_m));
    if (key) pyl::raise_key_error(key.get());
    return Ref();
  }
  double P = 1.0;
  const bool scaled = self->geom == 0;
  if (scaled && !physical_scale(self->Mi, self->r, P)) return Ref();
  finish_rows(h_p, h_c, N, scaled, P);
  return result;
}

PyObject* waveform(PyObject* self, PyObject* times, int skip_dispatch) {
  static pyl::OverrideCache cache;
  return waveform_dispatch(self, times, skip_dispatch, py_waveform, cache, "Tavlin.waveform.MMRDNP.waveform",
                           evaluate);
}

}  // namespace

Waveform_vtab MMRDNP::vtable = {waveform};

// ---- Python-visible twins --------------------------------------------------------------

namespace {

PyObject* py_waveform(PyObject* self, PyObject* times) {
  if (!PyObject_TypeCheck(times, pyl::ndarray_type)) {
    pyl::raise_arg_type("times", pyl::ndarray_type, times);
    pyl::add_traceback("Tavlin.waveform.MMRDNP.waveform");
    return nullptr;
  }
  return waveform(self, times, 1);
}

const char waveform_doc[] =
    "MMRDNP.waveform(self, ndarray times) -> ndarray\n"
    "\n"
    "The polarisations of the ringdown on the sample times `times` (seconds),\n"
    "a (5, len(times)) array with the rows h_s, h_vx, h_vy, h_p, h_c, of which\n"
    "only h_p and h_c are non-zero. They follow the convention\n"
    "\n"
    "    h_+ - i h_x = sum over (l, m) of Y_lm h_lm,\n"
    "\n"
    "each multipole h_lm holding its quasi-normal modes (l', m', n) and their\n"
    "-m partners (-1)^l conj(h_lm), scaled by Mi / r. Under geom the harmonics\n"
    "and the scale are left out; under single_mode only the multipole\n"
    "(single_l, single_m) is returned.";

const char class_doc[] =
    "MMRDNP(t0, Mf, af, Mi, eta, chi_s, chi_a, r, iota, phi, TGR_params, single_l=2, single_m=2,\n"
    "       single_mode=0, geom=0, qnm_fit=1, interpolants=None)\n"
    "\n"
    "Multimode ringdown of a non-precessing binary black hole, with the mode amplitudes\n"
    "of NR_amp.Amp_MMRDNP. Six spherical multipoles (2,2), (2,1), (3,3), (3,2), (4,4),\n"
    "(4,3), the (3,2) and (4,3) multipoles also holding the mode of the next lower l.\n"
    "\n"
    "t0: start time of the ringdown (s); the model was calibrated such that t = 0\n"
    "corresponds to 20 M after the peak of |dh22/dt|. Mf: final mass (solar masses);\n"
    "af: final dimensionless spin, negative for a retrograde remnant; Mi: initial total\n"
    "mass of the binary (solar masses), the mass of the amplitude scale; eta: symmetric\n"
    "mass ratio; chi_s = (m1 chi1 + m2 chi2)/M; chi_a = (m1 chi1 - m2 chi2)/M; r:\n"
    "distance (Mpc); iota: inclination (rad); phi: azimuth (rad); TGR_params: dict of\n"
    "deviations from general relativity ('domega_lmn', 'dtau_lmn') or None; single_l,\n"
    "single_m, single_mode: return the multipole (single_l, single_m) alone; geom: the\n"
    "multipoles without harmonics and scale; qnm_fit: spectrum from analytic fits (else\n"
    "from `interpolants`, dict (2, l, m, n) -> {'freq': ..., 'tau': ...}).";

PyMethodDef methods[] = {
    {"waveform", py_waveform, METH_O, waveform_doc}, PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};

}  // namespace

// ---- Attributes and registration ------------------------------------------------------
// The attributes come from the field table: writing one recomputes nothing
// (eta leaves delta as it was; iota is stored as given).

int register_MMRDNP(PyObject* ns) {
  pyl::build_class<MMRDNP>(&MMRDNP_type, {"Tavlin.waveform.MMRDNP", class_doc, methods});
  return pyl::register_class(ns, "MMRDNP", &MMRDNP_type, &MMRDNP::vtable);
}

}  // namespace tavlin
