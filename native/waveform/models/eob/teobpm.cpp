// TEOBPM: the effective-one-body post-merger template of a binary black hole
// with aligned spins. Each spherical multipole (l, m) is, from its start time
// tlm on,
//     h_lm(t) = nu A(tau) exp(i Phi(tau)),   tau = (t - tlm) / (Mf MTSUN_SI),
//     A(tau)   = exp(-alpha1 tau) (a1 tanh(a2 tau + a3) + a4),
//     Phi(tau) = -(philm + omega1 tau
//                  + p1 ln[(1 + p3 e^(-p2 tau) + p4 e^(-2 p2 tau)) / (1 + p3 + p4)]),
// with coefficients from the fits of Tavlin.eob_utils, computed once by the
// constructor. waveform(times) adds the -m partner by symmetry and the
// harmonics, scales by mass over distance and returns the polarisations.
// Only the (2, 2) multipole can be constructed.
#include <cfloat>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>

#include "angular/swsh_value.hpp"
#include "kernel/vector_math.hpp"
#include "models/waveform_method.hpp"
#include "numpy.hpp"
#include "waveform.hpp"

namespace tavlin {

using pyl::Calc;
using pyl::Ref;

namespace {
PyTypeObject TEOBPM_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
}

struct TEOBPM {
  PYL_HEAD(TEOBPM_vtab)
  double t0;              // start time of the waveform, s
  double m1;              // heavier body, solar masses
  double m2;              // lighter body, solar masses
  double s1z;             // aligned spin of the heavier body
  double s2z;             // aligned spin of the lighter body
  PyObject* phases;       // dict (l, m) -> phase of the multipole at its peak, rad
  double M;               // initial total mass, solar masses
  double r;               // distance, Mpc
  double iota;            // inclination, rad
  double phi;             // azimuth, rad
  PyObject* TGR_params;   // dict of deviations: "domega_220", "dtau_220"
  int single_l;           // the single multipole built
  int single_m;
  unsigned single_mode;   // build only (single_l, single_m)
  unsigned geom;          // multipoles only: no partner, harmonics or scale
  PyObject* multipoles;   // list of the (l, m) summed by waveform
  PyObject* fit_coefficients;  // dict (l, m) -> coefficient dictionary
  double nu;              // symmetric mass ratio
  double X12;
  double Shat;
  double a12;
  double Sbar;
  double aK;
  double Mf;              // remnant mass, solar masses
  double af;              // remnant spin

  static const pyl::Field fields[];
  static TEOBPM_vtab vtable;
  static int cinit(TEOBPM* self, PyObject* args, PyObject* kwds);
};

const pyl::Field TEOBPM::fields[] = {
    PYL_FIELD(TEOBPM, t0, Double),
    PYL_FIELD(TEOBPM, m1, Double),
    PYL_FIELD(TEOBPM, m2, Double),
    PYL_FIELD(TEOBPM, s1z, Double),
    PYL_FIELD(TEOBPM, s2z, Double),
    PYL_FIELD(TEOBPM, phases, Dict),
    PYL_FIELD(TEOBPM, M, Double),
    PYL_FIELD(TEOBPM, r, Double),
    PYL_FIELD(TEOBPM, iota, Double),
    PYL_FIELD(TEOBPM, phi, Double),
    PYL_FIELD(TEOBPM, TGR_params, Dict),
    PYL_FIELD(TEOBPM, single_l, Int),
    PYL_FIELD(TEOBPM, single_m, Int),
    PYL_FIELD(TEOBPM, single_mode, UInt),
    PYL_FIELD(TEOBPM, geom, UInt),
    PYL_FIELD(TEOBPM, multipoles, List),
    PYL_FIELD(TEOBPM, fit_coefficients, Dict),
    PYL_FIELD(TEOBPM, nu, Double),
    PYL_FIELD(TEOBPM, X12, Double),
    PYL_FIELD(TEOBPM, Shat, Double),
    PYL_FIELD(TEOBPM, a12, Double),
    PYL_FIELD(TEOBPM, Sbar, Double),
    PYL_FIELD(TEOBPM, aK, Double),
    PYL_FIELD(TEOBPM, Mf, Double),
    PYL_FIELD(TEOBPM, af, Double),
    {}};

namespace {

TEOBPM* as_teobpm(PyObject* o) { return pyl::as<TEOBPM>(o); }

Ref multipole_key(int l, int m) { return Ref::steal(Py_BuildValue("(ii)", l, m)); }

}  // namespace

// ---- Constructor ------------------------------------------------------------------

namespace {

int construct(TEOBPM* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"__cinit__",
                                  {"t0", "m1", "m2", "chi1", "chi2", "phases", "r", "iota", "phi", "TGR_params",
                                   "single_l", "single_m", "single_mode", "geom"},
                                  10};
  double t0 = 0.0, m1 = 0.0, m2 = 0.0, chi1 = 0.0, chi2 = 0.0, r = 0.0, iota = 0.0, phi = 0.0;
  pyl::Dict phases, TGR_params;
  unsigned single_l = 2, single_mode = 0, geom = 0;
  int single_m = 2;
  if (!sig.parse(args, kwds, t0, m1, m2, chi1, chi2, phases, r, iota, phi, TGR_params, single_l, single_m,
                 single_mode, geom))
    return -1;
  self->t0 = t0;
  self->m1 = m1;
  self->m2 = m2;
  self->s1z = chi1;
  self->s2z = chi2;
  pyl::assign(self->phases, phases.p);
  self->M = m1 + m2;
  self->r = r;
  self->iota = iota;
  self->phi = phi;
  pyl::assign(self->TGR_params, TGR_params.p);
  // single_l converts as an unsigned number; the field is signed.
  self->single_l = static_cast<int>(single_l);
  self->single_m = single_m;
  self->single_mode = single_mode;
  self->geom = geom;

  // Always raised, also when the interpreter runs optimised.
  if (!(self->single_mode && self->single_l == 2 && self->single_m == 2)) {
    PyErr_SetString(PyExc_ValueError,
                    "Only l=m=2 mode is currently supported. HMs need to be checked against the C code and the "
                    "relative start times of the modes are broken.");
    return -1;
  }
  // The fits take the heavier body first; equal masses keep their order.
  if (self->m2 > self->m1) {
    std::swap(self->m1, self->m2);
    std::swap(self->s1z, self->s2z);
  }
  self->nu = eob::_sym_mass_ratio(self->m1, self->m2);
  self->X12 = eob::_X_12(self->m1, self->m2);
  self->Shat = eob::_S_hat(self->m1, self->m2, self->s1z, self->s2z);
  self->a12 = eob::_a_12(self->m1, self->m2, self->s1z, self->s2z);
  self->Sbar = eob::_S_bar(self->m1, self->m2, self->s1z, self->s2z);
  self->aK = eob::_a_K(self->m1, self->m2, self->s1z, self->s2z);
  self->Mf = eob::_JimenezFortezaRemnantMass(self->m1, self->m2, self->s1z, self->s2z);
  self->af = eob::_JimenezFortezaRemnantSpin(self->nu, self->s1z, self->s2z);

  if (pyl::assertions_enabled()) {
    if (self->r <= 0.0) {
      pyl::raise_assertion("TEOBPM: Distance cannot be negative or 0.");
      return -1;
    }
    if (self->m1 <= 0.0 || self->m2 <= 0.0) {
      pyl::raise_assertion("TEOBPM: Masses cannot be negative.");
      return -1;
    }
    if (std::fabs(self->s1z) > 1.0 || std::fabs(self->s2z) > 1.0) {
      pyl::raise_assertion("TEOBPM: Please do not invoke a naked singularity.");
      return -1;
    }
  }

  PyObject* multipoles = Py_BuildValue("[(ii)]", self->single_l, self->single_m);
  if (!multipoles) return -1;
  pyl::assign_steal(self->multipoles, multipoles);
  PyObject* fit_coefficients = PyDict_New();
  if (!fit_coefficients) return -1;
  pyl::assign_steal(self->fit_coefficients, fit_coefficients);
  Ref key = multipole_key(self->single_l, self->single_m);
  Ref coefficients = key ? Ref::steal(self->vtab->_EOBPM_SetupFitCoefficients(
                               reinterpret_cast<PyObject*>(self), self->single_l, self->single_m))
                         : Ref();
  return coefficients && PyDict_SetItem(fit_coefficients, key.get(), coefficients.get()) == 0 ? 0 : -1;
}

}  // namespace

int TEOBPM::cinit(TEOBPM* self, PyObject* args, PyObject* kwds) {
  return traced_init(construct(self, args, kwds), "Tavlin.waveform.TEOBPM.__cinit__");
}

// ---- Native methods ----------------------------------------------------------------
// Python cannot see or replace them: no override check.

namespace {

// value * (1.0 + TGR_params[key]), or with `inverse` value * (1.0 / (1.0 +
// TGR_params[key])), in the interpreter's arithmetic, so that any number type
// serves. A deviation that cannot be read or applied, for whatever reason, is
// no deviation.
void apply_deviation(PyObject* tgr_params, PyObject* key, bool inverse, double& value) {
  Ref tgr = Ref::own(tgr_params);
  Ref deviation = pyl::dict_item(tgr.get(), key);
  Ref factor = deviation ? Calc(1.0).add(deviation).get() : Ref();
  if (factor && inverse) factor = Calc(1.0).div(factor).get();
  double shifted;
  if (factor && Calc(value).mul(factor).to(shifted))
    value = shifted;
  else
    PyErr_Clear();
}

// The divisions are not guarded: a zero alpha21, M or c3p + 2 c4p gives an
// infinity or NaN, as the fits give it.
PyObject* setup_fit_coefficients(PyObject* o, int l, int m) {
  TEOBPM* self = as_teobpm(o);
  double omg1 = eob::_omega1(self->af, l, m);
  double alph1 = eob::_alpha1(self->af, l, m);
  const double alph21 = eob::_alpha21(self->af, l, m);
  // The same keys for every multipole.
  apply_deviation(self->TGR_params, PYL_NAME("domega_220"), false, omg1);
  apply_deviation(self->TGR_params, PYL_NAME("dtau_220"), true, alph1);

  const double omg_peak = eob::_omega_peak(self->nu, self->X12, self->Shat, self->aK, l, m);
  const double A_peak =
      eob::_amplitude_peak(self->nu, self->X12, self->Shat, self->a12, self->Sbar, self->aK, omg_peak, l, m);
  const double Domg = eob::_dOmega(omg1, self->Mf / self->M, omg_peak);

  // With these A(0) = A_peak, A'(0) = 0 and Phi'(0) = -(omega1 - Domg).
  const double c2A = 0.5 * alph21;
  const double c3A = eob::_c3_A(self->nu, self->X12, self->Shat, self->a12, l, m);
  const double coshc3A = std::cosh(c3A);
  const double c1A = A_peak * alph1 * (coshc3A * coshc3A) / c2A;
  const double c4A = A_peak - c1A * std::tanh(c3A);

  const double c3p = eob::_c3_phi(self->nu, self->X12, self->Shat, l, m);
  const double c4p = eob::_c4_phi(self->nu, self->X12, self->Shat, l, m);
  const double c2p = alph21;
  const double c1p = Domg * (1 + c3p + c4p) / (alph21 * (c3p + 2 * c4p));

  return Py_BuildValue("{s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d}", "a1", c1A, "a2", c2A, "a3", c3A, "a4", c4A,
                       "p1", c1p, "p2", c2p, "p3", c3p, "p4", c4p, "omega1", omg1, "alpha1", alph1);
}

// A(tau) = exp(-sigma_real tau) (a1 tanh(a2 tau + a3) + a4)
inline double amplitude_of(double tau, double sigma_real, double a1, double a2, double a3, double a4) {
  return std::exp(-sigma_real * tau) * (a1 * std::tanh(a2 * tau + a3) + a4);
}

// Phi(tau) = -(phi_fundamental + sigma_imag tau + p1 ln[(1 + p3 e^(-p2 tau) + p4 e^(-2 p2 tau)) / (1 + p3 + p4)]);
// the logarithm vanishes at tau = 0 and its argument is not guarded.
inline double phase_of(double tau, double sigma_imag, double phi_fundamental, double p1, double p2, double p3,
                       double p4) {
  const double ratio = (1.0 + p3 * std::exp(-p2 * tau) + p4 * std::exp(tau * -2.0 * p2)) / (1.0 + p3 + p4);
  return -(phi_fundamental + sigma_imag * tau + p1 * std::log(ratio));
}

double amplitude(PyObject*, double tau, double sigma_real, double a1, double a2, double a3, double a4) {
  return amplitude_of(tau, sigma_real, a1, a2, a3, a4);
}

double phase(PyObject*, double tau, double sigma_imag, double phi_fundamental, double p1, double p2, double p3,
             double p4) {
  return phase_of(tau, sigma_imag, phi_fundamental, p1, p2, p3, p4);
}

// The ten coefficients of one multipole, in the order they are read.
struct Coefficients {
  double a1, a2, a3, a4, p1, p2, p3, p4, sigma_real, sigma_imag;
};

bool read_coefficients(const TEOBPM* self, int l, int m, Coefficients& c) {
  Ref key = multipole_key(l, m);
  if (!key) return false;
  Ref all = Ref::own(self->fit_coefficients);
  Ref fc = pyl::dict_item(all.get(), key.get());
  if (!fc) return false;
  if (fc.get() == Py_None) {
    pyl::raise_none_not_subscriptable();
    return false;
  }
  if (!PyDict_CheckExact(fc.get())) {
    pyl::raise_expected("dict", fc.get());
    return false;
  }
  const struct {
    PyObject* name;
    double* out;
  } entries[] = {{PYL_NAME("a1"), &c.a1},     {PYL_NAME("a2"), &c.a2},     {PYL_NAME("a3"), &c.a3},
                 {PYL_NAME("a4"), &c.a4},     {PYL_NAME("p1"), &c.p1},     {PYL_NAME("p2"), &c.p2},
                 {PYL_NAME("p3"), &c.p3},     {PYL_NAME("p4"), &c.p4},     {PYL_NAME("alpha1"), &c.sigma_real},
                 {PYL_NAME("omega1"), &c.sigma_imag}};
  for (const auto& e : entries) {
    Ref v = pyl::dict_item(fc.get(), e.name);
    if (!v || !pyl::to_double(v.get(), *e.out)) return false;
  }
  return true;
}

// time[i] of a view whose data may sit at any address.
inline double sample(const DoubleView& time, Py_ssize_t i) {
  double t;
  std::memcpy(&t, reinterpret_cast<const char*>(time.data) + i * time.stride, sizeof t);
  return t;
}

// Everything the sample loop reads, fixed for one call.
struct Multipole {
  Coefficients c;
  double tlm, philm, tM, nu;
};

// One computed sample, nu A e^(i phase), with the C library. Not inlined into
// the vector loop, so that it is compiled exactly as the portable loop.
__attribute__((noinline)) void sample_value(const Multipole& mp, double t, double* out) {
  const Coefficients& c = mp.c;
  const double tau = (t - mp.tlm) / mp.tM;
  const double A = amplitude_of(tau, c.sigma_real, c.a1, c.a2, c.a3, c.a4);
  const double phase = phase_of(tau, c.sigma_imag, mp.philm, c.p1, c.p2, c.p3, c.p4);
  double sin_phase, cos_phase;
  ::sincos(phase, &sin_phase, &cos_phase);
  const double nuA = mp.nu * A;
  out[0] = nuA * cos_phase;
  out[1] = nuA * sin_phase;
}

// Samples before tlm, and NaN times, are 0.
void multipole_portable(const Multipole& mp, const DoubleView& time, int N, double* out) {
  for (int i = 0; i < N; ++i) {
    const double t = sample(time, i);
    if (t >= mp.tlm) {
      sample_value(mp, t, out + 2 * i);
    } else {
      out[2 * i] = 0.0;
      out[2 * i + 1] = 0.0;
    }
  }
}

// The same formulas eight samples at a time, operation by operation as the
// portable loop orders them (no contraction into fused multiply-adds), with
// the vector kernels. A block of samples goes through the formulas stage by
// stage, so that the kernels of its eight-sample groups overlap instead of
// waiting on each other. A lane whose exponents, logarithm argument or phase
// leave the kernels' ranges is computed by sample_value.
TAVLIN_AVX2 void multipole_vector(const Multipole& mp, const DoubleView& time, int N, double* out) {
  using namespace kernel;
  constexpr int groups = 8, block = 8 * groups;
  const Coefficients& c = mp.c;
  const V8 tlm = splat(mp.tlm), tM = splat(mp.tM), nu = splat(mp.nu), philm = splat(mp.philm);
  const V8 minus_sigma_real = splat(-c.sigma_real), sigma_imag = splat(c.sigma_imag);
  const V8 a1 = splat(c.a1), a2 = splat(c.a2), a3 = splat(c.a3), a4 = splat(c.a4);
  const V8 minus_p2 = splat(-c.p2), p1 = splat(c.p1), p2 = splat(c.p2), p3 = splat(c.p3), p4 = splat(c.p4);
  const V8 one = splat(1.0), minus_two = splat(-2.0), minus_zero = splat(-0.0);
  const V8 denominator = splat(1.0 + c.p3 + c.p4);
  const V8 low = splat(-DBL_MAX), max_exponent = splat(700.0), zero = splat(0.0);
  const V8 tiny = splat(DBL_MIN), huge = splat(DBL_MAX), max_phase = splat(4294967296.0);
  const V8 abs_mask = bits(0x7fffffffffffffff);
  const char* base = reinterpret_cast<const char*>(time.data);
  const bool contiguous = time.stride == static_cast<Py_ssize_t>(sizeof(double));
  for (int i0 = 0; i0 < N; i0 += block) {
    const int count = N - i0 < block ? N - i0 : block;
    alignas(32) double t[block];
    if (contiguous && count == block) {
      std::memcpy(t, base + static_cast<Py_ssize_t>(i0) * time.stride, sizeof t);
    } else {
      for (int l = 0; l < block; ++l) t[l] = l < count ? sample(time, i0 + l) : mp.tlm;
    }
    // Lanes at or after the start, group by group; the others are 0.
    int on[groups], lanes[groups];
    int any = 0;
    for (int g = 0; g < groups; ++g) {
      lanes[g] = count - 8 * g >= 8 ? 8 : count > 8 * g ? count - 8 * g : 0;
      on[g] = lanes_le(tlm, load(t + 8 * g)) & ((1 << lanes[g]) - 1);
      any |= on[g];
    }
    if (!any) {
      std::memset(out + 2 * static_cast<Py_ssize_t>(i0), 0, 2 * sizeof(double) * count);
      continue;
    }
    V8 tau[groups], x1[groups], x2[groups], x3[groups], y[groups];
    for (int g = 0; g < groups; ++g) {
      tau[g] = div(sub(load(t + 8 * g), tlm), tM);
      x1[g] = mul(minus_sigma_real, tau[g]);
      x2[g] = mul(minus_p2, tau[g]);
      x3[g] = mul(mul(tau[g], minus_two), p2);
      y[g] = add(mul(a2, tau[g]), a3);
    }
    V8 A[groups], ratio[groups];
    for (int g = 0; g < groups; ++g) A[g] = mul(vexp(x1[g]), add(mul(a1, vtanh(y[g])), a4));
    for (int g = 0; g < groups; ++g) ratio[g] = add(one, mul(p3, vexp(x2[g])));
    for (int g = 0; g < groups; ++g) ratio[g] = div(add(ratio[g], mul(p4, vexp(x3[g]))), denominator);
    V8 phase[groups];
    for (int g = 0; g < groups; ++g)
      phase[g] = bit_xor(add(add(philm, mul(sigma_imag, tau[g])), mul(p1, vlog(ratio[g]))), minus_zero);
    for (int g = 0; g < groups; ++g) {
      double* h = out + 2 * static_cast<Py_ssize_t>(i0 + 8 * g);
      if (!on[g]) {
        std::memset(h, 0, 2 * sizeof(double) * lanes[g]);
        continue;
      }
      V8 sin_phase, cos_phase;
      vsincos(phase[g], sin_phase, cos_phase);
      const V8 nuA = mul(nu, A[g]);
      const V8 re = mul(nuA, cos_phase), im = mul(nuA, sin_phase);
      const int ok = on[g] & lanes_within(low, x1[g], max_exponent) & lanes_within(low, x2[g], max_exponent) &
                     lanes_within(low, x3[g], max_exponent) & lanes_within(low, y[g], huge) &
                     lanes_within(tiny, ratio[g], huge) &
                     lanes_within(zero, bit_and(phase[g], abs_mask), max_phase);
      if (ok == 0xFF) {
        // (re, im) pairs: lanes 0 1 | 2 3 of each half interleaved.
        const __m256d lo_a = _mm256_unpacklo_pd(re.lo, im.lo), hi_a = _mm256_unpackhi_pd(re.lo, im.lo);
        const __m256d lo_b = _mm256_unpacklo_pd(re.hi, im.hi), hi_b = _mm256_unpackhi_pd(re.hi, im.hi);
        _mm256_storeu_pd(h, _mm256_permute2f128_pd(lo_a, hi_a, 0x20));
        _mm256_storeu_pd(h + 4, _mm256_permute2f128_pd(lo_a, hi_a, 0x31));
        _mm256_storeu_pd(h + 8, _mm256_permute2f128_pd(lo_b, hi_b, 0x20));
        _mm256_storeu_pd(h + 12, _mm256_permute2f128_pd(lo_b, hi_b, 0x31));
        continue;
      }
      alignas(32) double re_buf[8], im_buf[8];
      store(re_buf, re);
      store(im_buf, im);
      for (int l = 0; l < lanes[g]; ++l) {
        if (!(on[g] >> l & 1)) {
          h[2 * l] = 0.0;
          h[2 * l + 1] = 0.0;
        } else if (ok >> l & 1) {
          h[2 * l] = re_buf[l];
          h[2 * l + 1] = im_buf[l];
        } else {
          sample_value(mp, t[8 * g + l], h + 2 * l);
        }
      }
    }
  }
}

// `time` is read from time[0] to time[N-1]; its stride is in bytes.
PyObject* single_multipole(PyObject* o, DoubleView time, double tlm, double philm, int l, int m, int N) {
  const TEOBPM* self = as_teobpm(o);
  // Nothing past the end of the time array is read.
  if (N > time.size) {
    PyErr_Format(PyExc_ValueError,
                 "TEOBPM_single_multipole: N = %d exceeds the %zd samples of the time array", N, time.size);
    return nullptr;
  }
  if (!numpy_api_ready()) return nullptr;
  npy_intp n = N;
  // Every sample is written by the loop.
  Ref h = Ref::steal(PyArray_EMPTY(1, &n, NPY_CDOUBLE, 0));
  if (!h) return nullptr;
  Multipole mp;
  if (!read_coefficients(self, l, m, mp.c)) return nullptr;
  mp.tlm = tlm;
  mp.philm = philm;
  mp.tM = self->Mf * MTSUN_SI;
  mp.nu = self->nu;
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(h.get())));
  if (kernel::vector_math_available())
    multipole_vector(mp, time, N, out);
  else
    multipole_portable(mp, time, N, out);
  return h.release();
}

// SWSH(2, l, m)(iota, phi) as a complex number.
bool harmonic(const TEOBPM* self, int l, long long m, std::complex<double>& out) {
  return swsh_value(2, l, m, self->iota, self->phi, out);
}

// Complex arithmetic as NumPy's whole-array operations form it (no recovery
// of infinities), so that special values come out as they would there.
struct Cplx {
  double re, im;
};
inline Cplx mul(Cplx a, Cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// The whole-array steps of the sum, one sample after the other; compiled
// also for AVX2 (the loops vectorise, with the same operations per sample).
#define TEOBPM_ARRAY_LOOP __attribute__((target_clones("avx2", "default")))

TEOBPM_ARRAY_LOOP void add_plain(const double* h, int N, double* sum_re, double* sum_im) {
  for (int i = 0; i < N; ++i) {
    sum_re[i] += h[2 * i];
    sum_im[i] += h[2 * i + 1];
  }
}

TEOBPM_ARRAY_LOOP void add_with_partner(const double* h, int N, Cplx Yp, Cplx Ym, double sign_l, double* sum_re,
                                        double* sum_im) {
  const Cplx sign{sign_l, 0.0};
  for (int i = 0; i < N; ++i) {
    const Cplx h_lm{h[2 * i], h[2 * i + 1]};
    const Cplx partner = mul(sign, {h_lm.re, -h_lm.im});
    const Cplx term_p = mul(Yp, h_lm), term_m = mul(Ym, partner);
    sum_re[i] += term_p.re + term_m.re;
    sum_im[i] += term_p.im + term_m.im;
  }
}

// The scale, a real number taken as a complex one as NumPy takes it, then the
// parts into zero rows (0.0 + part).
TEOBPM_ARRAY_LOOP void scale_into_rows(double prefactor, int N, double* re, double* im) {
  const Cplx p{prefactor, 0.0};
  for (int i = 0; i < N; ++i) {
    const Cplx s = mul({re[i], im[i]}, p);
    re[i] = 0.0 + s.re;
    im[i] = 0.0 + s.im;
  }
}

TEOBPM_ARRAY_LOOP void into_rows(int N, double* re, double* im) {
  for (int i = 0; i < N; ++i) {
    re[i] = 0.0 + re[i];
    im[i] = 0.0 + im[i];
  }
}

// One multipole added into the running complex sum, kept as its real part
// `sum_re` and its imaginary part `sum_im`:
//   geom:  sum += h
//   else:  sum += Y_lm h + Y_l,-m ((-1)^l conj(h))
bool add_multipole(const TEOBPM* self, PyObject* item, DoubleView times, int N, double* sum_re, double* sum_im) {
  Ref lm[2];
  int l, m;
  if (!pyl::unpack(item, 2, lm) || !pyl::to_int(lm[0].get(), l) || !pyl::to_int(lm[1].get(), m)) return false;
  const double multipole_start_time =
      self->t0 + eob::_DeltaT(self->m1, self->m2, self->s1z, self->s2z, static_cast<unsigned>(l), m);
  Ref key = multipole_key(l, m);
  if (!key) return false;
  Ref phases = Ref::own(self->phases);
  Ref phase = pyl::dict_item(phases.get(), key.get());
  double philm;
  if (!phase || !pyl::to_double(phase.get(), philm)) return false;
  PyObject* o = reinterpret_cast<PyObject*>(const_cast<TEOBPM*>(self));
  Ref multipole_pm =
      Ref::steal(self->vtab->_TEOBPM_single_multipole(o, times, multipole_start_time, philm, l, m, N));
  if (!multipole_pm) return false;
  const auto* h = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(multipole_pm.get())));
  if (self->geom) {
    add_plain(h, N, sum_re, sum_im);
    return true;
  }
  std::complex<double> Y_p, Y_m;
  if (!harmonic(self, l, m, Y_p) || !harmonic(self, l, -static_cast<long long>(m), Y_m)) return false;
  add_with_partner(h, N, {Y_p.real(), Y_p.imag()}, {Y_m.real(), Y_m.imag()}, l % 2 == 0 ? 1.0 : -1.0, sum_re,
                   sum_im);
  return true;
}

PyObject* waveform(PyObject* o, DoubleView times) {
  const TEOBPM* self = as_teobpm(o);
  // The sample count of a multipole is a 32-bit integer.
  if (times.size > INT_MAX) {
    PyErr_Format(PyExc_ValueError, "TEOBPM.waveform: %zd samples, more than the %d a time array can hold",
                 times.size, INT_MAX);
    return nullptr;
  }
  const int N = static_cast<int>(times.size);
  if (!numpy_api_ready()) return nullptr;
  npy_intp dims[2] = {5, N};
  Ref rows = Ref::steal(PyArray_ZEROS(2, dims, NPY_DOUBLE, 0));
  if (!rows) return nullptr;
  if (self->multipoles == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
  }
  // The rows h_p and h_c hold the running sum until it is complete.
  auto* h = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(rows.get())));
  double* h_p = h + 3 * static_cast<Py_ssize_t>(N);
  double* h_c = h + 4 * static_cast<Py_ssize_t>(N);
  // The list met at the start, its length read again at every step.
  Ref multipoles = Ref::own(self->multipoles);
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(multipoles.get()); ++k) {
    Ref item = Ref::own(PyList_GET_ITEM(multipoles.get(), k));
    if (!add_multipole(self, item.get(), times, N, h_p, h_c)) return nullptr;
  }
  if (self->geom)
    into_rows(N, h_p, h_c);
  else
    scale_into_rows(self->M * mass_dist_units_conversion / self->r, N, h_p, h_c);
  return rows.release();
}

}  // namespace

TEOBPM_vtab TEOBPM::vtable = {setup_fit_coefficients, amplitude, phase, single_multipole, waveform};

// ---- Python-visible twins ---------------------------------------------------------------
// Each calls its native method through the table.

namespace {

PyObject* failed(const char* qualname) {
  pyl::add_traceback(qualname);
  return nullptr;
}

PyObject* py_EOBPM_SetupFitCoefficients(PyObject* o, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"EOBPM_SetupFitCoefficients", {"l", "m"}, 2};
  int l = 0, m = 0;
  if (!sig.parse(args, kwds, l, m)) return failed("Tavlin.waveform.TEOBPM.EOBPM_SetupFitCoefficients");
  return as_teobpm(o)->vtab->_EOBPM_SetupFitCoefficients(o, l, m);
}

PyObject* py_TEOBPM_Amplitude(PyObject* o, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"TEOBPM_Amplitude", {"tau", "sigma_real", "a1", "a2", "a3", "a4"}, 6};
  double tau = 0, sigma_real = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0;
  if (!sig.parse(args, kwds, tau, sigma_real, a1, a2, a3, a4))
    return failed("Tavlin.waveform.TEOBPM.TEOBPM_Amplitude");
  return PyFloat_FromDouble(as_teobpm(o)->vtab->_TEOBPM_Amplitude(o, tau, sigma_real, a1, a2, a3, a4));
}

PyObject* py_TEOBPM_Phase(PyObject* o, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"TEOBPM_Phase", {"tau", "sigma_imag", "phi_fundamental", "p1", "p2", "p3", "p4"},
                                  7};
  double tau = 0, sigma_imag = 0, phi_fundamental = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0;
  if (!sig.parse(args, kwds, tau, sigma_imag, phi_fundamental, p1, p2, p3, p4))
    return failed("Tavlin.waveform.TEOBPM.TEOBPM_Phase");
  return PyFloat_FromDouble(as_teobpm(o)->vtab->_TEOBPM_Phase(o, tau, sigma_imag, phi_fundamental, p1, p2, p3, p4));
}

DoubleView view_of(const pyl::Buffer1D& b) {
  return {reinterpret_cast<double*>(b.mutable_data()), b.size(), b.stride()};
}

PyObject* py_TEOBPM_single_multipole(PyObject* o, PyObject* args, PyObject* kwds) {
  static const char* qualname = "Tavlin.waveform.TEOBPM.TEOBPM_single_multipole";
  static const pyl::Signature sig{"TEOBPM_single_multipole", {"time", "tlm", "philm", "l", "m", "N"}, 6};
  pyl::Array time;
  double tlm = 0, philm = 0;
  int l = 0, m = 0, N = 0;
  if (!sig.parse(args, kwds, time, tlm, philm, l, m, N)) return failed(qualname);
  // Dimensions and element type first, then the contiguous, writable view.
  pyl::Buffer1D view;
  if (!view.acquire(time.p, pyl::Elem::Double) ||
      !view.acquire(time.p, pyl::Elem::Double, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE))
    return failed(qualname);
  PyObject* h = as_teobpm(o)->vtab->_TEOBPM_single_multipole(o, view_of(view), tlm, philm, l, m, N);
  return h ? h : failed(qualname);
}

// One argument, by position only.
PyObject* py_waveform(PyObject* o, PyObject* times) {
  static const char* qualname = "Tavlin.waveform.TEOBPM.waveform";
  if (!PyObject_TypeCheck(times, pyl::ndarray_type)) {
    pyl::raise_arg_type("times", pyl::ndarray_type, times);
    return failed(qualname);
  }
  // A contiguous buffer of the right shape and type, then a writable one.
  pyl::Buffer1D view;
  if (!view.acquire(times, pyl::Elem::Double, PyBUF_C_CONTIGUOUS) ||
      !view.acquire(times, pyl::Elem::Double, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE))
    return failed(qualname);
  PyObject* result = as_teobpm(o)->vtab->_waveform(o, view_of(view));
  return result ? result : failed(qualname);
}

// ---- Fit-function methods ----------------------------------------------------------------
// The fits of Tavlin.eob_utils with the object's current fields; nothing is
// reordered, checked or stored.

PyObject* py_sym_mass_ratio(PyObject* o, PyObject*) {
  const TEOBPM* s = as_teobpm(o);
  return PyFloat_FromDouble(eob::_sym_mass_ratio(s->m1, s->m2));
}
PyObject* py_X_12(PyObject* o, PyObject*) {
  const TEOBPM* s = as_teobpm(o);
  return PyFloat_FromDouble(eob::_X_12(s->m1, s->m2));
}
PyObject* py_S_hat(PyObject* o, PyObject*) {
  const TEOBPM* s = as_teobpm(o);
  return PyFloat_FromDouble(eob::_S_hat(s->m1, s->m2, s->s1z, s->s2z));
}
PyObject* py_S_bar(PyObject* o, PyObject*) {
  const TEOBPM* s = as_teobpm(o);
  return PyFloat_FromDouble(eob::_S_bar(s->m1, s->m2, s->s1z, s->s2z));
}
PyObject* py_a_12(PyObject* o, PyObject*) {
  const TEOBPM* s = as_teobpm(o);
  return PyFloat_FromDouble(eob::_a_12(s->m1, s->m2, s->s1z, s->s2z));
}
PyObject* py_a_K(PyObject* o, PyObject*) {
  const TEOBPM* s = as_teobpm(o);
  return PyFloat_FromDouble(eob::_a_K(s->m1, s->m2, s->s1z, s->s2z));
}
PyObject* py_JimenezFortezaRemnantMass(PyObject* o, PyObject*) {
  const TEOBPM* s = as_teobpm(o);
  return PyFloat_FromDouble(eob::_JimenezFortezaRemnantMass(s->m1, s->m2, s->s1z, s->s2z));
}
// The stored nu with the current spins.
PyObject* py_JimenezFortezaRemnantSpin(PyObject* o, PyObject*) {
  const TEOBPM* s = as_teobpm(o);
  return PyFloat_FromDouble(eob::_JimenezFortezaRemnantSpin(s->nu, s->s1z, s->s2z));
}

// A method of the multipole (l, m): fit(self, l, m) as a float.
template <double (*fit)(const TEOBPM*, int, int)>
PyObject* multipole_fit(const pyl::Signature& sig, PyObject* o, PyObject* args, PyObject* kwds) {
  int l = 0, m = 0;
  if (!sig.parse(args, kwds, l, m)) return nullptr;
  return PyFloat_FromDouble(fit(as_teobpm(o), l, m));
}
#define TEOBPM_MULTIPOLE_FIT(method, expression)                                        \
  double method##_of(const TEOBPM* s, int l, int m) { return expression; }              \
  PyObject* py_##method(PyObject* o, PyObject* args, PyObject* kwds) {                  \
    static const pyl::Signature sig{#method, {"l", "m"}, 2};                            \
    return multipole_fit<method##_of>(sig, o, args, kwds);                              \
  }
TEOBPM_MULTIPOLE_FIT(alpha1, eob::_alpha1(s->af, l, m))
TEOBPM_MULTIPOLE_FIT(alpha21, eob::_alpha21(s->af, l, m))
TEOBPM_MULTIPOLE_FIT(omega1, eob::_omega1(s->af, l, m))
TEOBPM_MULTIPOLE_FIT(c3_A, eob::_c3_A(s->nu, s->X12, s->Shat, s->a12, l, m))
TEOBPM_MULTIPOLE_FIT(c3_phi, eob::_c3_phi(s->nu, s->X12, s->Shat, l, m))
TEOBPM_MULTIPOLE_FIT(c4_phi, eob::_c4_phi(s->nu, s->X12, s->Shat, l, m))
TEOBPM_MULTIPOLE_FIT(omega_peak, eob::_omega_peak(s->nu, s->X12, s->Shat, s->aK, l, m))
#undef TEOBPM_MULTIPOLE_FIT

// The remnant mass Mf itself as the second argument, not the ratio Mf/M
// that the coefficient set-up passes.
PyObject* py_dOmega(PyObject* o, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"dOmega", {"omega1", "omega_peak"}, 2};
  double omega1 = 0, omega_peak = 0;
  if (!sig.parse(args, kwds, omega1, omega_peak)) return nullptr;
  return PyFloat_FromDouble(eob::_dOmega(omega1, as_teobpm(o)->Mf, omega_peak));
}

PyObject* py_amplitude_peak(PyObject* o, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"amplitude_peak", {"omega_peak", "l", "m"}, 3};
  double omega_peak = 0;
  int l = 0, m = 0;
  if (!sig.parse(args, kwds, omega_peak, l, m)) return nullptr;
  const TEOBPM* s = as_teobpm(o);
  return PyFloat_FromDouble(eob::_amplitude_peak(s->nu, s->X12, s->Shat, s->a12, s->Sbar, s->aK, omega_peak, l, m));
}

template <class F>
PyCFunction method(F f) {
  return reinterpret_cast<PyCFunction>(f);
}
constexpr int kw = METH_VARARGS | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"EOBPM_SetupFitCoefficients", method(py_EOBPM_SetupFitCoefficients), kw,
     "TEOBPM.EOBPM_SetupFitCoefficients(self, int l, int m)"},
    {"TEOBPM_Amplitude", method(py_TEOBPM_Amplitude), kw,
     "TEOBPM.TEOBPM_Amplitude(self, double tau, double sigma_real, double a1, double a2, double a3, double a4)"},
    {"TEOBPM_Phase", method(py_TEOBPM_Phase), kw,
     "TEOBPM.TEOBPM_Phase(self, double tau, double sigma_imag, double phi_fundamental, double p1, double p2, "
     "double p3, double p4)"},
    {"TEOBPM_single_multipole", method(py_TEOBPM_single_multipole), kw,
     "TEOBPM.TEOBPM_single_multipole(self, ndarray time, double tlm, double philm, int l, int m, int N)"},
    {"waveform", method(py_waveform), METH_O, "TEOBPM.waveform(self, ndarray times)"},
    {"sym_mass_ratio", method(py_sym_mass_ratio), METH_NOARGS, "TEOBPM.sym_mass_ratio(self)"},
    {"X_12", method(py_X_12), METH_NOARGS, "TEOBPM.X_12(self)"},
    {"S_hat", method(py_S_hat), METH_NOARGS, "TEOBPM.S_hat(self)"},
    {"S_bar", method(py_S_bar), METH_NOARGS, "TEOBPM.S_bar(self)"},
    {"a_12", method(py_a_12), METH_NOARGS, "TEOBPM.a_12(self)"},
    {"a_K", method(py_a_K), METH_NOARGS, "TEOBPM.a_K(self)"},
    {"alpha1", method(py_alpha1), kw, "TEOBPM.alpha1(self, int l, int m)"},
    {"alpha21", method(py_alpha21), kw, "TEOBPM.alpha21(self, int l, int m)"},
    {"omega1", method(py_omega1), kw, "TEOBPM.omega1(self, int l, int m)"},
    {"c3_A", method(py_c3_A), kw, "TEOBPM.c3_A(self, int l, int m)"},
    {"c3_phi", method(py_c3_phi), kw, "TEOBPM.c3_phi(self, int l, int m)"},
    {"c4_phi", method(py_c4_phi), kw, "TEOBPM.c4_phi(self, int l, int m)"},
    {"dOmega", method(py_dOmega), kw, "TEOBPM.dOmega(self, double omega1, double omega_peak)"},
    {"amplitude_peak", method(py_amplitude_peak), kw,
     "TEOBPM.amplitude_peak(self, double omega_peak, int l, int m)"},
    {"omega_peak", method(py_omega_peak), kw, "TEOBPM.omega_peak(self, int l, int m)"},
    {"JimenezFortezaRemnantMass", method(py_JimenezFortezaRemnantMass), METH_NOARGS,
     "TEOBPM.JimenezFortezaRemnantMass(self)"},
    {"JimenezFortezaRemnantSpin", method(py_JimenezFortezaRemnantSpin), METH_NOARGS,
     "TEOBPM.JimenezFortezaRemnantSpin(self)"},
    PYL_NO_PICKLE,
    {nullptr, nullptr, 0, nullptr}};

const char class_doc[] =
    "TEOBPM(t0, m1, m2, chi1, chi2, phases, r, iota, phi, TGR_params, single_l=2, single_m=2, single_mode=0,\n"
    "       geom=0)\n"
    "\n"
    "Effective-one-body post-merger template of a binary black hole with aligned spins,\n"
    "built from the fits of Tavlin.eob_utils. Only the (2, 2) multipole is available:\n"
    "construction needs single_mode=1 (with single_l = single_m = 2).\n"
    "\n"
    "t0: start time of the template (s); m1, m2: masses of the two bodies (solar masses),\n"
    "stored with the heavier one first; chi1, chi2: their dimensionless aligned spins (each\n"
    "follows its body); phases: dict (l, m) -> phase of the multipole at its start (rad);\n"
    "r: distance (Mpc); iota: inclination (rad); phi: azimuth (rad); TGR_params: dict of\n"
    "deviations from general relativity or None: 'domega_220' scales the ringdown\n"
    "frequency omega1 by (1 + domega_220), 'dtau_220' the damping time by\n"
    "(1 + dtau_220); single_l, single_m: the multipole; single_mode: build that multipole\n"
    "only; geom: the multipole alone, without harmonics, -m partner and mass/distance scale.\n"
    "\n"
    "waveform(times) gives a (5, len(times)) array with the rows h_s, h_vx, h_vy, h_p, h_c,\n"
    "the first three zero and\n"
    "    h_p + i h_c = (G M / c^2 r) sum over (l, m) of [Y_lm h_lm + Y_l,-m (-1)^l conj(h_lm)]\n"
    "(with geom: the sum of the h_lm alone), Y_lm the spin-weighted spherical harmonics of\n"
    "spin weight -2 at (iota, phi), M = m1 + m2, and\n"
    "    h_lm = nu A(tau) exp(i Phi(tau)),  tau = (t - t_lm) / (G Mf / c^3),\n"
    "zero before the multipole's start t_lm (t0 itself for (2, 2)).\n"
    "\n"
    "What t0 means: the template is the post-merger part of the EOB waveform, and t0 is the\n"
    "EOB model's matching time, 3 M (total mass) before the peak of the orbital frequency\n"
    "on the EOB time axis. Started there, the template follows the model's own post-merger\n"
    "waveform. t0 is not the time of the maximum of |h22|, which lies up to several M away:\n"
    "for unequal-mass, highly spinning binaries the template's amplitude can still rise\n"
    "for a few Mf after t0.";

}  // namespace

// ---- Attributes and registration ------------------------------------------------------------
// The attributes come from the field table; writing one recomputes nothing
// derived from it.

int register_TEOBPM(PyObject* ns) {
  pyl::build_class<TEOBPM>(&TEOBPM_type, {"Tavlin.waveform.TEOBPM", class_doc, methods});
  return pyl::register_class(ns, "TEOBPM", &TEOBPM_type, &TEOBPM::vtable);
}

}  // namespace tavlin
