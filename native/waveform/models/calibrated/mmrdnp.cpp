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

#include "angular/swsh_value.hpp"
#include "kernel/mode_pass.hpp"
#include "models/calibrated/ringdown.hpp"
#include "models/waveform_method.hpp"
#include "numpy.hpp"
#include "waveform.hpp"

namespace tavlin {

using kernel::Cplx;
using pyl::Ref;

PyTypeObject MMRDNP_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- What MMRDNP adds to the shared ringdown steps (ringdown.hpp) ----------------------

namespace {

using ringdown::call;
using ringdown::py_float;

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

// -m as the next 32-bit integer conversion would see it: -(-2**31) does not fit.
bool negated(int m, int& out) {
  if (m == INT_MIN) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  out = -m;
  return true;
}

Ref multiply(const Ref& a, PyObject* b) { return a && b ? Ref::steal(PyNumber_Multiply(a.get(), b)) : Ref(); }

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
const ringdown::RangeMessages range_messages = {
    "MMRDNP: Mass cannot be negative or 0. No tachyons around here, not yet at least.",
    "MMRDNP: |Spin| cannot be grater than 1. You shall not break CCC, not on my watch.",
    "MMRDNP: Eta cannot be smaller than 0 or greater than 0.25.",
    "MMRDNP: Distance cannot be negative or 0.",
};

// The mode content: each multipole with its quasi-normal modes, mode mixing
// in (3, 2) and (4, 3).
Ref mode_content() {
  struct Multipole {
    int l, m;
    int size;                       // how many fundamental modes
    ringdown::TupleIndex modes[2];  // (l', m', 0)
  };
  static const Multipole content[] = {{2, 2, 1, {{2, 2, 0}}}, {2, 1, 1, {{2, 1, 0}}},
                                      {3, 3, 1, {{3, 3, 0}}}, {3, 2, 2, {{2, 2, 0}, {3, 2, 0}}},
                                      {4, 4, 1, {{4, 4, 0}}}, {4, 3, 2, {{3, 3, 0}, {4, 3, 0}}}};
  Ref multipoles = Ref::steal(PyDict_New());
  if (!multipoles) return multipoles;
  for (const Multipole& mp : content) {
    Ref modes = ringdown::constant_tuples(mp.modes, mp.size);
    if (!modes) return Ref();
    PyObject* key = ringdown::multipole_tuple(mp.l, mp.m);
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
  if (pyl::assertions_enabled() &&
      !ringdown::in_range(self->Mf, self->af, self->eta, self->r, range_messages))
    return -1;
  Ref multipoles = mode_content();
  if (!multipoles) return -1;
  pyl::assign(self->multipoles, multipoles.get());
  return 0;
}

}  // namespace

int MMRDNP::cinit(MMRDNP* self, PyObject* args, PyObject* kwds) {
  return traced_init(construct(self, args, kwds), "Tavlin.waveform.MMRDNP.__cinit__");
}

// ---- Native methods --------------------------------------------------------------------

namespace {

// Amp_cmplx.amps[(l, m)][(l', np.abs(m'), n)], `amps` read afresh.
Ref amplitude(PyObject* amp_cmplx, PyObject* multipole_key, int lp, int mp, int n) {
  Ref row = ringdown::amplitude(amp_cmplx, multipole_key);
  if (!row) return row;
  Ref abs = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("abs"));
  Ref abs_m = abs ? numpy_abs(abs.get(), mp) : Ref();
  Ref key = abs_m ? Ref::steal(PyTuple_New(3)) : Ref();
  if (key) {
    PyTuple_SET_ITEM(key.get(), 0, PyLong_FromLong(lp));
    PyTuple_SET_ITEM(key.get(), 1, abs_m.release());
    PyTuple_SET_ITEM(key.get(), 2, PyLong_FromLong(n));
    if (!PyTuple_GET_ITEM(key.get(), 0) || !PyTuple_GET_ITEM(key.get(), 2)) key = Ref();
  }
  return key ? Ref::steal(PyObject_GetItem(row.get(), key.get())) : key;
}

// Where a multipole's terms go: into the sum S held in rows h_p (real part)
// and h_c (imaginary part) of `result`, or nowhere (a multipole that
// single_mode does not return is computed all the same).
struct Target {
  PyObject* result;  // nullptr: nowhere
  double* re_row;
  double* im_row;
  kernel::ModeSum* sum;  // of the fused terms, into the rows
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
  Ref sign = Ref::steal(PyLong_FromLong(ringdown::sign_of_l(l)));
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
  return target.sum->flush_for_python() && ringdown::add_parts(target.result, 3, 4, term.get());
}

// One mode term (l', m', n) of multipole (l, m), added into `target`.
bool add_term(const MMRDNP* self, PyObject* amp_cmplx, int l, int m, PyObject* multipole_key, PyObject* mode,
              const pyl::Buffer1D& times, PyObject* times_obj, Target target) {
  int lp, mp, n;
  if (!ringdown::unpack_ints(mode, {&lp, &mp, &n})) return false;
  // A retrograde remnant: every term is its mirror at the positive spin.
  double spin = self->af;
  if (self->af < 0) {
    if (!negated(mp, mp)) return false;
    spin = -self->af;
  }
  double freq = 0.0, tau = 0.0;
  if (!ringdown::native_f_tau(self->qnm_fit, self->interpolants, lp, mp, n, self->Mf, spin, freq, tau))
    return false;
  Ref dfreq = ringdown::deviation(self->TGR_params, "domega", lp, mp, n);
  Ref dtau = dfreq ? ringdown::deviation(self->TGR_params, "dtau", lp, mp, n) : Ref();
  if (!dtau) return false;
  // The +m term's amplitude and, read again, the one the -m term conjugates.
  Ref a_p = amplitude(amp_cmplx, multipole_key, lp, mp, n);
  Ref a_m = a_p ? amplitude(amp_cmplx, multipole_key, lp, mp, n) : Ref();
  if (!a_m) return false;

  double f_plus = 0.0, f_minus = 0.0, tau_c = 0.0;
  if (!ringdown::corrected(freq, dfreq.get(), false, f_plus) ||
      !ringdown::corrected(freq, dfreq.get(), true, f_minus) || !ringdown::corrected(tau, dtau.get(), false, tau_c))
    return false;
  if (!ringdown::plain_number(a_p.get()) || !ringdown::plain_number(a_m.get()))
    return add_array_term(self, l, m, a_p.get(), a_m.get(), f_plus, f_minus, tau_c, times_obj, target);
  kernel::ModeTerms terms{};
  if (!ringdown::sinusoid(f_plus, tau_c, self->t0, times, terms.plus) ||
      !ringdown::sinusoid(f_minus, tau_c, self->t0, times, terms.minus))
    return false;

  Cplx amp_p, amp_m;
  if (!ringdown::to_cplx(a_p.get(), amp_p) || !ringdown::to_cplx(a_m.get(), amp_m)) return false;
  amp_m.im = -amp_m.im;
  const Cplx sign = kernel::real(ringdown::sign_of_l(l));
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
  if (target.result) target.sum->add(terms, target.re_row, target.im_row);
  return true;
}

Ref evaluate(PyObject* self_obj, PyObject* times_obj) {
  MMRDNP* self = pyl::as<MMRDNP>(self_obj);
  pyl::Buffer1D times;
  if (!times.acquire(times_obj, pyl::Elem::Double) || !numpy_api_ready()) return Ref();
  const Py_ssize_t N = times.size();
  double *h_p, *h_c;
  Ref result = ringdown::polarisation_array(N, h_p, h_c);
  if (!result) return Ref();
  kernel::ModeSum sum(times);

  Ref amp_cmplx = ringdown::amplitude_fit(PYL_NAME("Amp_MMRDNP"), {self->eta, self->chi_s, self->chi_a, self->delta});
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
  const bool ok = pyl::for_each_item(self->multipoles, [&](PyObject* key, PyObject*) {
    int lm[2];
    Ref items[2];
    if (!ringdown::unpack_ints(key, {&lm[0], &lm[1]}, items)) return false;
    Ref multipole_key = Ref::steal(PyTuple_Pack(2, items[0].get(), items[1].get()));
    if (!multipole_key) return false;
    Target target{result.get(), h_p, h_c, &sum};
    if (single) {
      if (lm[0] == single_l && lm[1] == single_m) {
        found = true;
        if (!sum.flush()) return false;
        for (Py_ssize_t i = 0; i < N; ++i) h_p[i] = h_c[i] = 0.0;
      } else {
        target = {nullptr, nullptr, nullptr, nullptr};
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
    ringdown::raise_missing_multipole(single_l, single_m);
    return Ref();
  }
  double P = 1.0;
  const bool scaled = self->geom == 0;
  if (scaled && !ringdown::physical_scale(self->Mi, self->r, P)) return Ref();
  if (!sum.finish([&](Py_ssize_t begin, Py_ssize_t end) {
        ringdown::plus_cross_rows(h_p + begin, h_c + begin, end - begin, false, scaled ? &P : nullptr);
      }))
    return Ref();
  return result;
}

// The native method: a Python subclass's override is called instead.
constexpr char waveform_qualname[] = "Tavlin.waveform.MMRDNP.waveform";
using Waveform = WaveformMethod<evaluate, waveform_qualname>;

}  // namespace

Waveform_vtab MMRDNP::vtable = {Waveform::native};

// ---- Python-visible twin -----------------------------------------------------------------

namespace {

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

}  // namespace

// ---- Attributes and registration ------------------------------------------------------
// The attributes come from the field table: writing one recomputes nothing
// (eta leaves delta as it was; iota is stored as given).

int register_MMRDNP(PyObject* ns) {
  return Waveform::register_model<MMRDNP>(ns, &MMRDNP_type, "Tavlin.waveform.MMRDNP", "MMRDNP", class_doc,
                                          waveform_doc);
}

}  // namespace tavlin
