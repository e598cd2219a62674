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
#include "numpy.hpp"
#include "spectrum/provider.hpp"
#include "waveform.hpp"

namespace tavlin {

using kernel::Cplx;
using pyl::Ref;

// ---- Steps shared by the calibrated models ------------------------------------------
// Each a small function of the interpreter objects it reads, so that the
// models call them in the order of their own evaluation.

namespace {

Ref py_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

// NR_amp.<fit>(args...) with Python floats, the module and the function
// looked up at the call.
template <class... Double>
Ref amplitude_fit(PyObject* fit, Double... args) {
  Ref function = pyl::lookup_attr(ns, PYL_NAME("NR_amp"), fit);
  if (!function) return Ref();
  Ref values[] = {py_float(args)...};
  PyObject* argv[sizeof...(args)];
  for (size_t i = 0; i < sizeof...(args); ++i) {
    if (!values[i]) return Ref();
    argv[i] = values[i].get();
  }
  return Ref::steal(PyObject_Vectorcall(function.get(), argv, sizeof...(args), nullptr));
}

// fit_result.amps[key], the attribute read afresh for every amplitude.
Ref amplitude(PyObject* fit_result, PyObject* key) {
  Ref amps = Ref::steal(PyObject_GetAttr(fit_result, PYL_NAME("amps")));
  return amps ? Ref::steal(PyObject_GetItem(amps.get(), key)) : Ref();
}

Ref new_fit(int l, int m, int n) {
  return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&QNM_fit_type), "(iii)", l, m, n));
}

// f(M, a) of a new QNM_fit(l, m, n), then tau(M, a) of another, each through
// the provider's native method. Only the constructions can fail: the methods
// report their own errors as ignored and give 0.0.
bool fit_f_and_tau(int l, int m, int n, double M, double a, double& f, double& tau) {
  Ref for_f = new_fit(l, m, n);
  if (!for_f) return false;
  QNM_fit* fit = pyl::as<QNM_fit>(for_f.get());
  f = fit->vtab->f(fit, M, a, 0);
  Ref for_tau = new_fit(l, m, n);
  if (!for_tau) return false;
  fit = pyl::as<QNM_fit>(for_tau.get());
  tau = fit->vtab->tau(fit, M, a, 0);
  return true;
}

// The deviation under the key fmt % (l, m, n) of TGR_params (exactly a dict,
// or None); any failure of forming the key or of the lookup (no dict, no key)
// means none, 0.0. The usual failures are answered without making the
// exception that would only be discarded.
Ref deviation(PyObject* tgr_params, const char* fmt, int l, int m, int n) {
  if (tgr_params != Py_None) {
    Ref tgr = Ref::own(tgr_params);
    Ref key = Ref::steal(PyUnicode_FromFormat(fmt, l, m, n));
    PyObject* value = key ? PyDict_GetItemWithError(tgr.get(), key.get()) : nullptr;
    if (value) return Ref::own(value);
    PyErr_Clear();
  }
  return py_float(0.0);
}

// value * (1 + deviation) in the interpreter's arithmetic, as a 64-bit float.
bool corrected(double value, PyObject* deviation, double& out) {
  Ref factor = pyl::Calc(1L).add(Ref::own(deviation)).get();
  return factor && pyl::Calc(value).mul(factor).to(out);
}

bool to_cplx(PyObject* o, Cplx& out) {
  std::complex<double> z;
  if (!o || !pyl::to_complex(o, z)) return false;
  out = {z.real(), z.imag()};
  return true;
}

int sign_of_l(int l) { return l % 2 == 0 ? 1 : -1; }

// M * lal.MSUN_SI * lal.G_SI / (r * MPC_SI * lal.C_SI**2), left to right, the
// constants read now; r * MPC_SI in 64-bit floats.
bool physical_scale(double M, double r, double& out) {
  Ref numerator = pyl::Calc(M).mul(spectrum::MSUN_SI).mul(spectrum::G_SI).get();
  if (!numerator) return false;
  Ref c_squared = pyl::Calc(spectrum::C_SI()).pow(2L).get();
  Ref denominator = c_squared ? pyl::Calc(r * MPC_SI).mul(c_squared).get() : Ref();
  return denominator && pyl::Calc(numerator).div(denominator).to(out);
}

// The complex sum held as its real part in h_p and its imaginary part in h_c
// becomes the rows of h_+ - i h_x = S * sum: the product with S + 0j and the
// additions into zero rows of NumPy's result *= S; h_p += Re; h_c += -Im.
void scale_into_rows(double* h_p, double* h_c, Py_ssize_t n, double S) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double re = h_p[i], im = h_c[i];
    const double sr = re * S - im * 0.0, si = re * 0.0 + im * S;
    h_p[i] = 0.0 + sr;
    h_c[i] = 0.0 + -si;
  }
}

// (l, m) = element: two items converted to signed 32-bit integers.
bool multipole_indices(PyObject* element, int& l, int& m) {
  Ref items[2];
  return pyl::unpack(element, 2, items) && pyl::to_int(items[0].get(), l) && pyl::to_int(items[1].get(), m);
}

// np.abs(value) >= 1, compared with the integer 1: 1, 0, or -1 on error.
int abs_at_least_one(double value) {
  Ref abs = spectrum::np(PYL_NAME("abs"));
  Ref v = abs ? py_float(value) : Ref();
  Ref modulus = v ? Ref::steal(PyObject_CallOneArg(abs.get(), v.get())) : Ref();
  Ref one = modulus ? Ref::steal(PyLong_FromLong(1)) : Ref();
  Ref at_least = one ? Ref::steal(PyObject_RichCompare(modulus.get(), one.get(), Py_GE)) : Ref();
  return at_least ? PyObject_IsTrue(at_least.get()) : -1;
}

bool check_times(PyObject* times) {
  if (PyObject_TypeCheck(times, pyl::ndarray_type)) return true;
  pyl::raise_arg_type("times", pyl::ndarray_type, times);
  return false;
}

// An override's result: a NumPy array or None.
Ref array_or_none(Ref result) {
  if (result && result.get() != Py_None && !PyObject_TypeCheck(result.get(), pyl::ndarray_type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(result.get())->tp_name,
                 pyl::ndarray_type->tp_name);
    return Ref();
  }
  return result;
}

// The native waveform of a model: a Python subclass's override of the
// Python-visible `twin` when there is one, else the model's own evaluation.
Ref dispatch_waveform(PyObject* self, PyObject* times, int skip_dispatch, pyl::OverrideCache& cache,
                      PyCFunction twin, Ref (*evaluate)(PyObject* self, PyObject* times)) {
  if (!skip_dispatch) {
    Ref override;
    if (!pyl::find_override(self, PYL_NAME("waveform"), twin, cache, override)) return Ref();
    if (override) return array_or_none(Ref::steal(PyObject_CallOneArg(override.get(), times)));
  }
  return check_times(times) ? evaluate(self, times) : Ref();
}

// The two rows of the tensor polarisations in a new (5, N) result.
struct TensorRows {
  double* h_p;
  double* h_c;
};
Ref polarisation_array(Py_ssize_t n, TensorRows& rows) {
  npy_intp dims[2] = {5, n};
  Ref result = Ref::steal(PyArray_ZEROS(2, dims, NPY_DOUBLE, 0));
  if (!result) return result;
  auto* h = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  rows = {h + 3 * n, h + 4 * n};
  return result;
}

}  // namespace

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

// The mode content: the module's constant pairs, taken when start-up
// registers the class, and shared by every object's list.
constexpr int content_lm[4][2] = {{2, 2}, {2, 1}, {3, 3}, {4, 4}};
PyObject* content[4] = {};

bool make_content() {
  for (int i = 0; i < 4; ++i) content[i] = ringdown::multipole_tuple(content_lm[i][0], content_lm[i][1]);
  return true;
}

// ---- Constructor -------------------------------------------------------------------

bool failed_assertion(const char* message) {
  pyl::raise_assertion(message);
  return true;
}

// The range checks, in this order; true when one failed (exception set).
bool out_of_range(const KHS_2012* self) {
  if (self->Mf <= 0)
    return failed_assertion("KHS_2012: Mass cannot be negative or 0. No tachyons around here, not yet at least.");
  const int spin = abs_at_least_one(self->af);
  if (spin < 0) return true;
  if (spin)
    return failed_assertion("KHS_2012: |Spin| cannot be grater than 1. You shall not break CCC, not on my watch.");
  if (self->eta > 0.25 || self->eta <= 0)
    return failed_assertion("KHS_2012: Eta cannot be smaller than 0 or greater than 0.25.");
  if (self->r <= 0) return failed_assertion("KHS_2012: Distance be negative or 0.");
  return false;
}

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
  if (pyl::assertions_enabled() && out_of_range(self)) return -1;
  PyObject* multipoles = PyList_New(4);
  if (!multipoles) return -1;
  for (int i = 0; i < 4; ++i) {
    Py_INCREF(content[i]);
    PyList_SET_ITEM(multipoles, i, content[i]);
  }
  pyl::assign_steal(self->multipoles, multipoles);
  return 0;
}

}  // namespace

int KHS_2012::cinit(KHS_2012* self, PyObject* args, PyObject* kwds) {
  if (construct(self, args, kwds) == 0) return 0;
  pyl::add_traceback("Tavlin.waveform.KHS_2012.__cinit__");
  return -1;
}

// ---- Native methods ------------------------------------------------------------------

namespace {

PyObject* py_waveform(PyObject* self, PyObject* times);

// One multipole: its providers, deviations, harmonics, amplitude and sinusoid,
// in that order. Its term is added into (h_re, h_im) when h_re is not null;
// otherwise it is evaluated for its errors alone.
bool multipole(const KHS_2012* self, int l, int m, PyObject* Amps, const pyl::Buffer1D& times, double* h_re,
               double* h_im) {
  double freq, tau;
  if (!fit_f_and_tau(l, m, 0, self->Mf, self->af, freq, tau)) return false;
  Ref dfreq = deviation(self->TGR_params, "domega_%d%d%d", l, m, 0);
  Ref dtau = deviation(self->TGR_params, "dtau_%d%d%d", l, m, 0);
  if (!dfreq || !dtau) return false;

  Cplx Y_p{}, Y_m{};
  if (!to_cplx(swsh_value(2, l, m, self->iota, 0.0).get(), Y_p) ||
      !to_cplx(swsh_value(2, l, -static_cast<long long>(m), self->iota, 0.0).get(), Y_m))
    return false;
  const Cplx sign_Y_m = kernel::mul(kernel::real(sign_of_l(l)), Y_m);
  const Cplx Yplus = kernel::add(Y_p, sign_Y_m);
  const Cplx Ycross = {Y_p.re - sign_Y_m.re, Y_p.im - sign_Y_m.im};

  Ref key = Ref::steal(Py_BuildValue("(ii)", l, m));
  Ref A_value = key ? amplitude(Amps, key.get()) : Ref();
  double A, freq_dev, tau_dev;
  if (!A_value || !pyl::to_double(A_value.get(), A) || !corrected(freq, dfreq.get(), freq_dev) ||
      !corrected(tau, dtau.get(), tau_dev))
    return false;
  kernel::PartTerms terms{{}, A, -static_cast<double>(m) * self->phi, Yplus, Ycross};
  if (!kernel::setup(freq_dev, tau_dev, self->t0, times, terms.d)) {
    pyl::add_traceback("Tavlin.waveform.damped_sinusoid");
    return false;
  }
  if (h_re) kernel::add_mode(terms, times, h_re, h_im);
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
  TensorRows sum;
  Ref result = polarisation_array(n, sum);
  if (!result) return Ref();
  Ref Amps = amplitude_fit(PYL_NAME("Amp_KHS"), self->eta, self->chi_eff);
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
    if (!multipole_indices(element.get(), l, m)) return Ref();
    const bool chosen = !single || (l == single_l && m == single_m);
    if (single && chosen && chosen_seen) {
      std::memset(sum.h_p, 0, n * sizeof(double));
      std::memset(sum.h_c, 0, n * sizeof(double));
    }
    if (!multipole(self, l, m, Amps.get(), times, chosen ? sum.h_p : nullptr, sum.h_c)) return Ref();
    chosen_seen = chosen_seen || chosen;
  }
  if (single && !chosen_seen) {
    Ref key = Ref::steal(Py_BuildValue("(ii)", single_l, single_m));
    if (key) pyl::raise_key_error(key.get());
    return Ref();
  }
  double S;
  if (!physical_scale(self->Mf, self->r, S)) return Ref();
  scale_into_rows(sum.h_p, sum.h_c, n, S);
  return result;
}

// The native method: a Python subclass's override is called instead.
PyObject* waveform(PyObject* self, PyObject* times, int skip_dispatch) {
  static pyl::OverrideCache cache;
  Ref result = dispatch_waveform(self, times, skip_dispatch, cache, py_waveform, evaluate);
  if (!result) pyl::add_traceback("Tavlin.waveform.KHS_2012.waveform");
  return result.release();
}

}  // namespace

Waveform_vtab KHS_2012::vtable = {waveform};

// ---- Python-visible twin -------------------------------------------------------------

namespace {

PyObject* py_waveform(PyObject* self, PyObject* times) {
  if (!check_times(times)) {
    pyl::add_traceback("Tavlin.waveform.KHS_2012.waveform");
    return nullptr;
  }
  return waveform(self, times, 1);
}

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

PyMethodDef methods[] = {
    {"waveform", py_waveform, METH_O, waveform_doc}, PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};

}  // namespace

// ---- Attributes and registration -----------------------------------------------------
// Every field is a read-write attribute from the field table; writing one
// recomputes nothing, and waveform reads them all afresh.

int register_KHS_2012(PyObject* ns) {
  if (!make_content()) return -1;
  pyl::build_class<KHS_2012>(&KHS_2012_type, {"Tavlin.waveform.KHS_2012", class_doc, methods});
  return pyl::register_class(ns, "KHS_2012", &KHS_2012_type, &KHS_2012::vtable);
}

}  // namespace tavlin
