// MMRDNS: the calibrated multimode ringdown of the remnant of a binary of
// non-spinning progenitors. A fixed content of quasi-normal modes (l, m, n),
// each the pair of damped sinusoids
//     Y(l, m) A D(+f)  +  Y(l, -m) conj(A) (-1)^l D(-f),
// with the complex amplitude A of NR_amp.Amp_MMRDNS(eta). The amplitudes,
// providers and harmonics are made afresh on every waveform call; the sum S
// of the modes gives h_+ + i h_x = -P S, P the physical scale.
#include "kernel/mode_pass.hpp"
#include "models/calibrated/ringdown.hpp"
#include "models/waveform_method.hpp"
#include "numpy.hpp"
#include "waveform.hpp"

namespace tavlin {

using pyl::Ref;
using kernel::Cplx;

namespace {
PyTypeObject MMRDNS_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
}

struct MMRDNS {
  PYL_HEAD(Waveform_vtab)
  double t0;              // start time of the ringdown, s
  double Mf;              // remnant mass, solar masses
  double af;              // remnant dimensionless spin
  double eta;             // symmetric mass ratio, the argument of the amplitude fit
  double r;               // distance, Mpc
  double iota;            // polar angle of the harmonics: pi minus the inclination given
  double phi;             // azimuth, rad
  PyObject* TGR_params;   // dict of deviations from general relativity
  int single_l;           // the mode evaluated alone under single_mode
  int single_m;
  int single_n;
  unsigned single_mode;
  unsigned Spheroidal;    // angular factors from pykerr.spheroidal
  PyObject* interpolants; // dict (2, l, m, n) -> {"freq": ..., "tau": ...}
  unsigned qnm_fit;       // spectrum from the fits QNM_fit (else QNM with interpolants)
  PyObject* multipoles;   // list of the modes (l, m, n) summed

  static const pyl::Field fields[];
  static Waveform_vtab vtable;
  static int cinit(MMRDNS* self, PyObject* args, PyObject* kwds);
};

const pyl::Field MMRDNS::fields[] = {
    PYL_FIELD(MMRDNS, t0, Double),          PYL_FIELD(MMRDNS, Mf, Double),
    PYL_FIELD(MMRDNS, af, Double),          PYL_FIELD(MMRDNS, eta, Double),
    PYL_FIELD(MMRDNS, r, Double),           PYL_FIELD(MMRDNS, iota, Double),
    PYL_FIELD(MMRDNS, phi, Double),         PYL_FIELD(MMRDNS, TGR_params, Dict),
    PYL_FIELD(MMRDNS, single_l, Int),       PYL_FIELD(MMRDNS, single_m, Int),
    PYL_FIELD(MMRDNS, single_n, Int),       PYL_FIELD(MMRDNS, single_mode, UInt),
    PYL_FIELD(MMRDNS, Spheroidal, UInt),    PYL_FIELD(MMRDNS, interpolants, Dict),
    PYL_FIELD(MMRDNS, qnm_fit, UInt),       PYL_FIELD(MMRDNS, multipoles, List),
    {}};

// ---- Constructor ---------------------------------------------------------------------

namespace {

// The range checks, in this order, on the stored values.
const ringdown::RangeMessages range_messages = {
    "MMRDNS: Mass cannot be negative or 0. No tachyons around here, not yet al least.",
    "MMRDNS: |Spin| cannot be grater than 1. You shall not break causality, not on my watch.",
    "MMRDNS: Eta cannot be smaller than 0 or greater than 0.25.",
    "MMRDNS: Distance be negative or 0.",
};

// The module's constant mode tuples; (5, 5, 0) only for the interpolated spectrum.
Ref mode_content(bool qnm_fit) {
  static const ringdown::TupleIndex content[] = {{2, 2, 0}, {2, 2, 1}, {2, 1, 0}, {3, 3, 0}, {3, 3, 1},
                                                 {3, 2, 0}, {4, 4, 0}, {4, 3, 0}, {5, 5, 0}};
  return ringdown::constant_tuples(content, qnm_fit ? 8 : 9);
}

int construct(MMRDNS* self, PyObject* args, PyObject* kwds) {
  static pyl::Signature signature{"__cinit__",
                                  {"t0", "Mf", "af", "eta", "r", "iota", "phi", "TGR_params", "single_l",
                                   "single_m", "single_n", "single_mode", "Spheroidal", "interpolants", "qnm_fit"},
                                  8};
  double t0 = 0.0, Mf = 0.0, af = 0.0, eta = 0.0, r = 0.0, iota = 0.0, phi = 0.0;
  pyl::Dict TGR_params, interpolants;
  int single_l = 2, single_m = 2, single_n = 0;
  unsigned single_mode = 0, Spheroidal = 0, qnm_fit = 1;
  if (!signature.parse(args, kwds, t0, Mf, af, eta, r, iota, phi, TGR_params, single_l, single_m, single_n,
                       single_mode, Spheroidal, interpolants, qnm_fit))
    return -1;
  self->t0 = t0;
  self->Mf = Mf;
  self->af = af;
  self->eta = eta;
  self->r = r;
  if (!pyl::Calc(pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("pi"))).sub(iota).to(self->iota)) return -1;
  self->phi = phi;
  pyl::assign(self->TGR_params, TGR_params.p);
  self->single_l = single_l;
  self->single_m = single_m;
  self->single_n = single_n;
  self->single_mode = single_mode;
  self->Spheroidal = Spheroidal;
  pyl::assign(self->interpolants, interpolants.p);
  self->qnm_fit = qnm_fit;
  if (pyl::assertions_enabled() &&
      !ringdown::in_range(self->Mf, self->af, self->eta, self->r, range_messages))
    return -1;
  Ref multipoles = mode_content(self->qnm_fit);
  if (!multipoles) return -1;
  pyl::assign(self->multipoles, multipoles.get());
  return 0;
}

}  // namespace

int MMRDNS::cinit(MMRDNS* self, PyObject* args, PyObject* kwds) {
  return traced_init(construct(self, args, kwds), "Tavlin.waveform.MMRDNS.__cinit__");
}

// ---- Native method: waveform ---------------------------------------------------------

namespace {

// What every mode of one call reads.
struct Call {
  const MMRDNS* self;
  PyObject* Amp_cmplx;  // the amplitude object of the call
  const pyl::Buffer1D& times;
  PyObject* times_obj;
  PyObject* result;     // the (5, N) rows; h_p and h_c hold the running sum
  kernel::ModeSum& sum; // of the fused terms, into the rows
};

// One of the mode's two terms: the fused pass's sinusoid and factor, or, for
// amplitudes and angular factors that are not plain numbers, the term as the
// whole-array expression gives it (NumPy's own results and errors).
struct Term {
  kernel::Sinusoid sinusoid;
  Cplx factor;
  Ref array;
};

// plus:  swsh_p * A * D(+f')
// minus: swsh_m * np.conj(A) * (-1)**l * D(-f')
// formed left to right, with A read afresh from Amp_cmplx.amps.
bool term(const Call& c, bool minus, int l, PyObject* key, PyObject* swsh, double freq, double tau,
          PyObject* dfreq, PyObject* dtau, Term& out) {
  Ref A = ringdown::amplitude(c.Amp_cmplx, key);
  if (!A) return false;
  const bool fused = ringdown::plain_number(swsh) && ringdown::plain_number(A.get());
  Ref partial;
  if (fused) {
    const Cplx a = ringdown::as_cplx(A.get());
    // np.conj of a real number is that real number, whose imaginary part is +0.
    const Cplx conj_a{a.re, PyComplex_Check(A.get()) ? -a.im : a.im};
    out.factor = minus ? kernel::mul(kernel::mul(ringdown::as_cplx(swsh), conj_a),
                                     kernel::real(ringdown::sign_of_l(l)))
                       : kernel::mul(ringdown::as_cplx(swsh), a);
  } else if (!minus) {
    partial = Ref::steal(PyNumber_Multiply(swsh, A.get()));
  } else {
    Ref conj = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("conj"));
    Ref conj_A = conj ? Ref::steal(PyObject_CallFunctionObjArgs(conj.get(), A.get(), nullptr)) : Ref();
    Ref product = conj_A ? Ref::steal(PyNumber_Multiply(swsh, conj_A.get())) : Ref();
    Ref sign = Ref::steal(PyLong_FromLong(ringdown::sign_of_l(l)));
    partial = product && sign ? Ref::steal(PyNumber_Multiply(product.get(), sign.get())) : Ref();
  }
  if (!fused && !partial) return false;
  double F, T;
  if (!ringdown::corrected(freq, dfreq, minus, F) || !ringdown::corrected(tau, dtau, false, T)) return false;
  if (fused) return ringdown::sinusoid(F, T, c.self->t0, c.times, out.sinusoid);
  Ref D = Ref::steal(damped_sinusoid(1.0, F, T, 0.0, c.self->t0, c.times_obj));
  out.array = D ? Ref::steal(PyNumber_Multiply(partial.get(), D.get())) : Ref();
  return bool(out.array);
}

// result += plus term + minus term, in one pass when both are fused.
bool add_terms(const Call& c, Term& plus, Term& minus) {
  auto* rows = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(c.result)));
  const Py_ssize_t n = c.times.size();
  if (!plus.array && !minus.array) {
    const kernel::ModeTerms terms{plus.sinusoid, minus.sinusoid, {plus.factor}, 1, {minus.factor}, 1};
    c.sum.add(terms, rows + 3 * n, rows + 4 * n);
    return true;
  }
  for (Term* t : {&plus, &minus})
    if (!t->array && !(t->array = ringdown::term_array(t->factor, t->sinusoid, c.times))) return false;
  Ref h = Ref::steal(PyNumber_Add(plus.array.get(), minus.array.get()));
  if (!h) return false;
  return c.sum.flush_for_python() && ringdown::add_parts(c.result, 3, 4, h.get());
}

bool add_mode(const Call& c, int l, int m, int n) {
  const MMRDNS* self = c.self;
  ringdown::TensorProvider qnm;
  if (!qnm.make(self->qnm_fit, self->interpolants, l, m, n)) return false;
  Ref dfreq = ringdown::deviation(self->TGR_params, "domega", l, m, n);
  Ref dtau = ringdown::deviation(self->TGR_params, "dtau", l, m, n);
  if (!dfreq || !dtau) return false;
  double freq, tau;
  qnm.f_tau(self->Mf, self->af, freq, tau);

  const long long minus_m = -static_cast<long long>(m);
  Ref swsh_p, swsh_m;
  if (self->Spheroidal) {
    swsh_p = ringdown::spheroidal(self->iota, self->af, l, m, n, self->phi);
    swsh_m = swsh_p ? ringdown::spheroidal(self->iota, self->af, l, minus_m, n, self->phi) : Ref();
  } else {
    swsh_p = ringdown::spherical_harmonic(2, l, m, self->iota, self->phi);
    swsh_m = swsh_p ? ringdown::spherical_harmonic(2, l, minus_m, self->iota, self->phi) : Ref();
  }
  if (!swsh_m) return false;
  // Stored under (l, m, n) and (l, -m, n): for m = 0 one key, the second value.
  if (m == 0) swsh_p = swsh_m;

  Ref key = ringdown::mode_key(l, m, n);
  if (!key) return false;
  Term plus, minus;
  return term(c, false, l, key.get(), swsh_p.get(), freq, tau, dfreq.get(), dtau.get(), plus) &&
         term(c, true, l, key.get(), swsh_m.get(), freq, tau, dfreq.get(), dtau.get(), minus) &&
         add_terms(c, plus, minus);
}

// The modes of `multipoles` as the list holds them at the call, each unpacked
// into three integers.
bool add_multipoles(const Call& c) {
  Ref list = Ref::own(c.self->multipoles);
  Ref it = Ref::steal(PyObject_GetIter(list.get()));
  if (!it) return false;
  while (Ref mode = Ref::steal(PyIter_Next(it.get()))) {
    int l, m, n;
    if (!ringdown::unpack_ints(mode.get(), {&l, &m, &n}) || !add_mode(c, l, m, n)) return false;
  }
  return !PyErr_Occurred();
}

Ref evaluate(PyObject* o, PyObject* times_obj) {
  const MMRDNS* self = pyl::as<MMRDNS>(o);
  pyl::Buffer1D times;
  if (!times.acquire(times_obj, pyl::Elem::Double) || !numpy_api_ready()) return Ref();
  const Py_ssize_t n = times.size();
  double *h_p, *h_c;
  Ref result = ringdown::polarisation_array(n, h_p, h_c);
  if (!result) return Ref();
  kernel::ModeSum sum(times);
  Ref Amp_cmplx = ringdown::amplitude_fit(PYL_NAME("Amp_MMRDNS"), {self->eta});
  if (!Amp_cmplx) return Ref();
  const Call c{self, Amp_cmplx.get(), times, times_obj, result.get(), sum};
  if (!(self->single_mode ? add_mode(c, self->single_l, self->single_m, self->single_n) : add_multipoles(c)))
    return Ref();
  double P;
  if (!ringdown::physical_scale(self->Mf, self->r, P)) return Ref();
  if (!sum.finish([&](Py_ssize_t begin, Py_ssize_t end) {
        ringdown::plus_cross_rows(h_p + begin, h_c + begin, end - begin, true, &P);
      }))
    return Ref();
  return result;
}

constexpr char waveform_qualname[] = "Tavlin.waveform.MMRDNS.waveform";
using Waveform = WaveformMethod<evaluate, waveform_qualname>;

// ---- Python-visible twin, attributes and registration -----------------------------------

const char waveform_doc[] =
    "MMRDNS.waveform(self, ndarray times) -> ndarray\n"
    "\n"
    "The polarisations of the ringdown on the sample times `times` (seconds),\n"
    "a (5, len(times)) array with the rows h_s, h_vx, h_vy, h_p, h_c, of which\n"
    "only h_p and h_c are non-zero:\n"
    "\n"
    "    h_+ + i h_x = -P sum_lmn [ Y_lm A_lmn D_lmn(+f) + (-1)^l Y_l-m A*_lmn D_lmn(-f) ]\n"
    "\n"
    "Y being the harmonics at (iota, phi), A the amplitudes of NR_amp.Amp_MMRDNS(eta),\n"
    "D the unit damped sinusoids from t0 and P = Mf G/(r c^2) in SI units.";

const char class_doc[] =
    "MMRDNS(t0, Mf, af, eta, r, iota, phi, TGR_params, single_l=2, single_m=2, single_n=0,\n"
    "       single_mode=0, Spheroidal=0, interpolants=None, qnm_fit=1)\n"
    "\n"
    "Calibrated multimode ringdown of the remnant of non-spinning progenitors: the\n"
    "modes (2,2,0) (2,2,1) (2,1,0) (3,3,0) (3,3,1) (3,2,0) (4,4,0) (4,3,0), and (5,5,0)\n"
    "with qnm_fit=0, with the amplitudes of NR_amp.Amp_MMRDNS(eta).\n"
    "\n"
    "t0: start time (s); Mf: remnant mass (solar masses); af: remnant dimensionless spin;\n"
    "eta: symmetric mass ratio; r: distance (Mpc); iota: inclination (rad), stored as\n"
    "pi - iota; phi: azimuth (rad); TGR_params: dict of deviations ('domega_lmn',\n"
    "'dtau_lmn') or None; single_mode: evaluate only (single_l, single_m, single_n);\n"
    "Spheroidal: angular factors from pykerr.spheroidal; qnm_fit: spectrum from\n"
    "analytic fits (else from `interpolants`, dict (2, l, m, n) -> {'freq': ..., 'tau': ...}).";

}  // namespace

Waveform_vtab MMRDNS::vtable = {Waveform::native};

int register_MMRDNS(PyObject* ns) {
  return Waveform::register_model<MMRDNS>(ns, &MMRDNS_type, "Tavlin.waveform.MMRDNS", "MMRDNS", class_doc,
                                          waveform_doc);
}

}  // namespace tavlin
