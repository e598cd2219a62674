// KHS_2012: the calibrated multimode ringdown of a non-precessing binary black
// hole, four spherical multipoles (l, m) = (2, 2), (2, 1), (3, 3), (4, 4), each
// carried by the fundamental mode (l, m, 0) of the remnant. The real
// amplitudes come from NR_amp.Amp_KHS(eta, chi_eff) on every call; the
// spectrum from QNM_fit, the angular factors from SWSH. The harmonics of m and
// -m enter combined, at azimuth 0,
//     Yplus = Y(l, m) + (-1)^l Y(l, -m),   Ycross = Y(l, m) - (-1)^l Y(l, -m),
// and weight the real and imaginary parts of one damped sinusoid of amplitude A
// and frequency +f whose phase -m phi carries the azimuth:
//     h_lm = Yplus Re(DS) + i Ycross Im(DS),   h_+ - i h_x = S sum_lm h_lm.
#include <cstring>

#include "angular/swsh_value.hpp"
#include "kernel/mode_pass.hpp"
#include "models/calibrated/ringdown.hpp"
#include "models/waveform_method.hpp"
#include "numpy.hpp"
#include "waveform.hpp"

namespace tavlin {

using kernel::Cplx;
using pyl::Ref;

// ---- Fields ------------------------------------------------------------------------

struct KHS_2012 {
  PYL_HEAD(Waveform_vtab)
  double t0;             // start time of the ringdown, s
  double Mf;             // remnant mass, solar masses
  double af;             // remnant dimensionless spin
  double eta;            // symmetric mass ratio of the progenitors
  double chi_eff;        // effective spin of the progenitors
  double r;              // distance, Mpc
  double iota;           // inclination, rad
  double phi;            // azimuth, rad
  PyObject* TGR_params;  // dict of deviations from general relativity
  int single_l;          // the multipole returned alone ...
  int single_m;
  unsigned single_mode;  // ... when non-zero
  PyObject* multipoles;  // list of the (l, m) evaluated

  static const pyl::Field fields[];
  static Waveform_vtab vtable;
  static int cinit(KHS_2012* self, PyObject* args, PyObject* kwds);
};

const pyl::Field KHS_2012::fields[] = {
    PYL_FIELD(KHS_2012, t0, Double),        PYL_FIELD(KHS_2012, Mf, Double),
    PYL_FIELD(KHS_2012, af, Double),        PYL_FIELD(KHS_2012, eta, Double),
    PYL_FIELD(KHS_2012, chi_eff, Double),   PYL_FIELD(KHS_2012, r, Double),
    PYL_FIELD(KHS_2012, iota, Double),      PYL_FIELD(KHS_2012, phi, Double),
    PYL_FIELD(KHS_2012, TGR_params, Dict),  PYL_FIELD(KHS_2012, single_l, Int),
    PYL_FIELD(KHS_2012, single_m, Int),     PYL_FIELD(KHS_2012, single_mode, UInt),
    PYL_FIELD(KHS_2012, multipoles, List),  {}};

PyTypeObject KHS_2012_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// ---- Constructor -------------------------------------------------------------------

// The range checks, in this order; skipped under python -O.
const ringdown::RangeMessages range_messages = {
    "KHS_2012: Mass cannot be negative or 0. No tachyons around here, not yet at least.",
    "KHS_2012: |Spin| cannot be grater than 1. You shall not break CCC, not on my watch.",
    "KHS_2012: Eta cannot be smaller than 0 or greater than 0.25.",
    "KHS_2012: Distance be negative or 0.",
};

int construct(KHS_2012* self, PyObject* args, PyObject* kwds) {
  static pyl::Signature signature{"__cinit__",
                                  {"t0", "Mf", "af", "eta", "chi_eff", "r", "iota", "phi", "TGR_params", "single_l",
                                   "single_m", "single_mode"},
                                  9};
  double t0 = 0.0, Mf = 0.0, af = 0.0, eta = 0.0, chi_eff = 0.0, r = 0.0, iota = 0.0, phi = 0.0;
  pyl::Dict TGR_params;
  int single_l = 2, single_m = 2;
  unsigned single_mode = 0;
  if (!signature.parse(args, kwds, t0, Mf, af, eta, chi_eff, r, iota, phi, TGR_params, single_l, single_m,
                       single_mode))
    return -1;
  self->t0 = t0;
  self->Mf = Mf;
  self->af = af;
  self->eta = eta;
  self->chi_eff = chi_eff;
  self->r = r;
  self->iota = iota;
  self->phi = phi;
  pyl::assign(self->TGR_params, TGR_params.p);
  self->single_l = single_l;
  self->single_m = single_m;
  self->single_mode = single_mode;
  if (pyl::assertions_enabled() &&
      !ringdown::in_range(self->Mf, self->af, self->eta, self->r, range_messages))
    return -1;
  // The mode content: the module's constant pairs, shared by every object's list.
  static const ringdown::TupleIndex content[] = {{2, 2, -1}, {2, 1, -1}, {3, 3, -1}, {4, 4, -1}};
  Ref multipoles = ringdown::constant_tuples(content, 4);
  if (!multipoles) return -1;
  pyl::assign(self->multipoles, multipoles.get());
  return 0;
}

}  // namespace

int KHS_2012::cinit(KHS_2012* self, PyObject* args, PyObject* kwds) {
  return traced_init(construct(self, args, kwds), "Tavlin.waveform.KHS_2012.__cinit__");
}

// ---- Native methods ------------------------------------------------------------------

namespace {

// One multipole: its providers, deviations, harmonics, amplitude and sinusoid,
// in that order. Its term is added into (h_re, h_im) when h_re is not null;
// otherwise it is evaluated for its errors alone.
bool multipole(const KHS_2012* self, int l, int m, PyObject* Amps, const pyl::Buffer1D& times,
               kernel::ModeSum& sum, double* h_re, double* h_im) {
  double freq, tau;
  if (!ringdown::native_f_tau(true, Py_None, l, m, 0, self->Mf, self->af, freq, tau)) return false;
  Ref dfreq = ringdown::deviation(self->TGR_params, "domega", l, m, 0);
  Ref dtau = ringdown::deviation(self->TGR_params, "dtau", l, m, 0);
  if (!dfreq || !dtau) return false;

  Cplx Y_p{}, Y_m{};
  if (!swsh_value(2, l, m, self->iota, 0.0, Y_p) || !swsh_value(2, l, -static_cast<long long>(m), self->iota, 0.0, Y_m))
    return false;
  const Cplx sign_Y_m = kernel::mul(kernel::real(ringdown::sign_of_l(l)), Y_m);
  const Cplx Yplus = kernel::add(Y_p, sign_Y_m);
  const Cplx Ycross = {Y_p.re - sign_Y_m.re, Y_p.im - sign_Y_m.im};

  Ref key = ringdown::mode_key(l, m);
  Ref A_value = key ? ringdown::amplitude(Amps, key.get()) : Ref();
  double A, freq_dev, tau_dev;
  // 1 + deviation with the integer 1, as the model writes it.
  if (!A_value || !pyl::to_double(A_value.get(), A) ||
      !ringdown::corrected(freq, dfreq.get(), false, freq_dev, ringdown::One::Int) ||
      !ringdown::corrected(tau, dtau.get(), false, tau_dev, ringdown::One::Int))
    return false;
  kernel::PartTerms terms{{}, A, -static_cast<double>(m) * self->phi, Yplus, Ycross};
  if (!ringdown::sinusoid(freq_dev, tau_dev, self->t0, times, terms.d)) return false;
  if (h_re) sum.add(terms, h_re, h_im);
  return true;
}

// The multipoles are summed straight into h_p and h_c, which hold the real and
// imaginary parts of the complex sum until the scale turns them into the
// polarisations. With single_mode every multipole is evaluated all the same,
// and the rows keep the last evaluation of the chosen one.
Ref evaluate(PyObject* o, PyObject* times_obj) {
  const KHS_2012* self = pyl::as<KHS_2012>(o);
  pyl::Buffer1D times;
  if (!times.acquire(times_obj, pyl::Elem::Double) || !numpy_api_ready()) return Ref();
  const Py_ssize_t n = times.size();
  double *h_p, *h_c;
  Ref result = ringdown::polarisation_array(n, h_p, h_c);
  if (!result) return Ref();
  kernel::ModeSum sum(times);
  Ref Amps = ringdown::amplitude_fit(PYL_NAME("Amp_KHS"), {self->eta, self->chi_eff});
  if (!Amps) return Ref();

  Ref multipoles = Ref::own(self->multipoles);
  if (multipoles.get() == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return Ref();
  }
  const bool single = self->single_mode != 0;
  const int single_l = self->single_l, single_m = self->single_m;
  bool chosen_seen = false;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(multipoles.get()); ++k) {
    Ref element = Ref::own(PyList_GET_ITEM(multipoles.get(), k));
    int l, m;
    if (!ringdown::unpack_ints(element.get(), {&l, &m})) return Ref();
    const bool chosen = !single || (l == single_l && m == single_m);
    if (single && chosen && chosen_seen) {
      if (!sum.flush()) return Ref();
      std::memset(h_p, 0, n * sizeof(double));
      std::memset(h_c, 0, n * sizeof(double));
    }
    if (!multipole(self, l, m, Amps.get(), times, sum, chosen ? h_p : nullptr, h_c)) return Ref();
    chosen_seen = chosen_seen || chosen;
  }
  if (single && !chosen_seen) {
    ringdown::raise_missing_multipole(single_l, single_m);
    return Ref();
  }
  double S;
  if (!ringdown::physical_scale(self->Mf, self->r, S)) return Ref();
  if (!sum.finish([&](Py_ssize_t begin, Py_ssize_t end) {
        ringdown::plus_cross_rows(h_p + begin, h_c + begin, end - begin, false, &S);
      }))
    return Ref();
  return result;
}

// The native method: a Python subclass's override is called instead.
constexpr char waveform_qualname[] = "Tavlin.waveform.KHS_2012.waveform";
using Waveform = WaveformMethod<evaluate, waveform_qualname>;

}  // namespace

Waveform_vtab KHS_2012::vtable = {Waveform::native};

// ---- Python-visible twin -------------------------------------------------------------

namespace {

const char waveform_doc[] =
    "KHS_2012.waveform(self, ndarray times) -> ndarray\n"
    "Returns h_+ - i* h_x";

const char class_doc[] =
    "KHS_2012(t0, Mf, af, eta, chi_eff, r, iota, phi, TGR_params, single_l=2, single_m=2, single_mode=0)\n"
    "\n"
    "Multimode ringdown of a non-precessing binary black hole: the multipoles\n"
    "(2, 2), (2, 1), (3, 3) and (4, 4), each on its fundamental quasi-normal mode,\n"
    "with the real amplitudes of NR_amp.Amp_KHS(eta, chi_eff).\n"
    "\n"
    "t0: start time of the ringdown (s); Mf: remnant mass (solar masses); af: remnant\n"
    "dimensionless spin; eta: symmetric mass ratio of the progenitors; chi_eff: their\n"
    "effective spin,\n"
    "    chi_eff = 1/2 (sqrt(1 - 4 eta) chi_1 + (m_1 chi_1 - m_2 chi_2)/(m_1 + m_2));\n"
    "r: distance (Mpc); iota: inclination (rad); phi: azimuth (rad); TGR_params: dict of\n"
    "deviations from general relativity ('domega_lm0', 'dtau_lm0') or None; single_mode:\n"
    "when non-zero, waveform returns the multipole (single_l, single_m) alone.\n"
    "\n"
    "t = 0 of the model lies 20 M after the merger; no shift is applied, t0 is used\n"
    "as given.";

}  // namespace

// ---- Attributes and registration -----------------------------------------------------
// Every field is a read-write attribute from the field table; writing one
// recomputes nothing, and waveform reads them all afresh.

int register_KHS_2012(PyObject* ns) {
  return Waveform::register_model<KHS_2012>(ns, &KHS_2012_type, "Tavlin.waveform.KHS_2012", "KHS_2012", class_doc,
                                            waveform_doc);
}

}  // namespace tavlin
