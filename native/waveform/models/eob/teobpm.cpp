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
#include "kernel/recurrence.hpp"
#include "kernel/unlocked_pass.hpp"
#include "kernel/vector_math.hpp"
#include "models/waveform_method.hpp"
#include "numpy.hpp"
#include "waveform.hpp"
#include "zeros.hpp"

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

// The values of eight samples, re and im, as (re, im) pairs from h on.
TAVLIN_V8 void store_pairs(double* h, kernel::V8 re, kernel::V8 im) {
  // Lanes 0 1 | 2 3 of each half interleaved.
  const __m256d lo_a = _mm256_unpacklo_pd(re.lo, im.lo), hi_a = _mm256_unpackhi_pd(re.lo, im.lo);
  const __m256d lo_b = _mm256_unpacklo_pd(re.hi, im.hi), hi_b = _mm256_unpackhi_pd(re.hi, im.hi);
  _mm256_storeu_pd(h, _mm256_permute2f128_pd(lo_a, hi_a, 0x20));
  _mm256_storeu_pd(h + 4, _mm256_permute2f128_pd(lo_a, hi_a, 0x31));
  _mm256_storeu_pd(h + 8, _mm256_permute2f128_pd(lo_b, hi_b, 0x20));
  _mm256_storeu_pd(h + 12, _mm256_permute2f128_pd(lo_b, hi_b, 0x31));
}

// The first `count` of eight samples from h on: the lanes set in `ok` from
// re and im, the others by literal(lane, h + 2 lane).
template <class Literal>
TAVLIN_V8 void store_octet(double* h, int count, int ok, kernel::V8 re, kernel::V8 im, Literal literal) {
  if (count == 8 && ok == 0xFF) {
    store_pairs(h, re, im);
    return;
  }
  alignas(32) double re_buf[8], im_buf[8];
  kernel::store(re_buf, re);
  kernel::store(im_buf, im);
  for (int l = 0; l < count; ++l) {
    if (ok >> l & 1) {
      h[2 * l] = re_buf[l];
      h[2 * l + 1] = im_buf[l];
    } else {
      literal(l, h + 2 * l);
    }
  }
}

// The same formulas eight samples at a time, operation by operation as the
// portable loop orders them (no contraction into fused multiply-adds), with
// the vector kernels. A block of samples goes through the formulas stage by
// stage, so that the kernels of its eight-sample groups overlap instead of
// waiting on each other. A lane whose exponents, logarithm argument or phase
// leave the kernels' ranges is computed by sample_value. Fills samples
// `begin` to `end`.
TAVLIN_AVX2 void multipole_vector(const Multipole& mp, const DoubleView& time, int begin, int end, double* out) {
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
  for (int i0 = begin; i0 < end; i0 += block) {
    const int count = end - i0 < block ? end - i0 : block;
    // Groups holding samples of the call (a short stretch, the anchors of a block, takes one).
    const int used = (count + 7) / 8;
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
    for (int g = 0; g < used; ++g) {
      tau[g] = div(sub(load(t + 8 * g), tlm), tM);
      x1[g] = mul(minus_sigma_real, tau[g]);
      x2[g] = mul(minus_p2, tau[g]);
      x3[g] = mul(mul(tau[g], minus_two), p2);
      y[g] = add(mul(a2, tau[g]), a3);
    }
    V8 A[groups], ratio[groups];
    for (int g = 0; g < used; ++g) A[g] = mul(vexp(x1[g]), add(mul(a1, vtanh(y[g])), a4));
    for (int g = 0; g < used; ++g) ratio[g] = add(one, mul(p3, vexp(x2[g])));
    for (int g = 0; g < used; ++g) ratio[g] = div(add(ratio[g], mul(p4, vexp(x3[g]))), denominator);
    V8 phase[groups];
    for (int g = 0; g < used; ++g)
      phase[g] = bit_xor(add(add(philm, mul(sigma_imag, tau[g])), mul(p1, vlog(ratio[g]))), minus_zero);
    for (int g = 0; g < used; ++g) {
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
      store_octet(h, lanes[g], ok, re, im, [&](int l, double* value) {
        if (on[g] >> l & 1) {
          sample_value(mp, t[8 * g + l], value);
        } else {
          value[0] = 0.0;
          value[1] = 0.0;
        }
      });
    }
  }
}

// ---- Stepping from anchors on a uniform grid --------------------------------------
// The four exponentials of linear functions of tau,
//     e1 = e^(-sigma_real tau), e2 = e^(-p2 tau), e3 = e^(-2 p2 tau), u = e^(-2 y),
// y = a2 tau + a3, advance as geometric sequences (kernel/recurrence.hpp):
// the sample k octets after its anchor is the anchor's exponential times the
// power e^(c sigma_k), c the rate and sigma_k = 8 k dt / tM, formed once per
// call. The hyperbolic tangent is tanh y = (1 - u) / (1 + u), within a few
// ulp of 1 for either sign of y and for large |y| (u underflows to 0, or the
// block is evaluated exactly where it would overflow). The logarithm and the
// sine-cosine pair run on every sample with the vector kernels.
// Once u and the logarithm's terms have died away, the multipole is the
// damped sinusoid nu e1 (a1 + a4) e^(-i (philm + sigma_imag tau - p1 ln(1 + p3 + p4)))
// to within the budget: a block there steps from its exact anchors by one
// complex power a sample, and no logarithm or sine-cosine is taken.
// A block takes either form only where it keeps every sample within `budget`
// of the multipole's envelope (the bounds below); other blocks are evaluated
// exactly, and a grid found off uniform (or a NaN time) sends the rest of
// the call to the exact pass.

// Of the envelope, what the sequences may add to the vector kernels' own
// rounding at any sample.
constexpr double budget = 6e-15;
constexpr int rates = 4;
// The exact pass's vector exponentials stay below this.
constexpr double max_exponent = 700.0;

// The time array as the vector kernels read it.
struct Times {
  const DoubleView& v;
  Py_ssize_t stride() const { return v.stride; }
  const char* data() const { return reinterpret_cast<const char*>(v.data); }
  double at(Py_ssize_t i) const { return sample(v, i); }
};

struct Steps : kernel::Grid {
  double inv_tM;
  double rate[rates];    // -sigma_real, -p2, -2 p2, -2 a2
  double h_ref;          // no more than the multipole's envelope: |h| at the first and last samples
  double budget;         // budget h_ref / nu
  alignas(32) double sigma[kernel::block_steps];      // sigma_k
  alignas(32) double P[rates][kernel::block_steps];   // e^(rate sigma_k)
  bool tail;                                          // whether Q is formed
  double phase_ulps;     // the roundings of the phase's constant terms, in ulp of 1
  alignas(32) double Q_re[kernel::block_steps];       // e^(-(sigma_real + i sigma_imag) sigma_k)
  alignas(32) double Q_im[kernel::block_steps];
};

// The exponents of the four exponentials at tau, those of e1, e2 and e3 as
// the exact pass forms them.
TAVLIN_V8 void exponents(const Coefficients& c, kernel::V8 tau, kernel::V8* x) {
  using namespace kernel;
  x[0] = mul(splat(-c.sigma_real), tau);
  x[1] = mul(splat(-c.p2), tau);
  x[2] = mul(mul(tau, splat(-2.0)), splat(c.p2));
  x[3] = mul(add(mul(splat(c.a2), tau), splat(c.a3)), splat(-2.0));
}

// Whether the multipole may step along the samples from `start` on, and the
// powers if so. The coefficients must be finite and p3, p4 >= 0 (so that the
// logarithm's argument is no smaller than at the start, for the bound).
TAVLIN_AVX2 bool steps_setup(const Multipole& mp, const DoubleView& time, int start, int N, Steps& r) {
  using namespace kernel;
  const Coefficients& c = mp.c;
  const double all[] = {c.a1, c.a2, c.a3, c.a4, c.p1, c.p2, c.p3, c.p4, c.sigma_real, c.sigma_imag, mp.philm, mp.nu};
  for (double v : all)
    if (!std::isfinite(v)) return false;
  if (!(c.p3 >= 0.0 && c.p4 >= 0.0 && 1.0 / mp.tM > 0.0 && 1.0 / mp.tM <= DBL_MAX)) return false;
  if (start >= N || !grid_setup(sample(time, 0), sample(time, N - 1), N, start, r)) return false;
  r.inv_tM = 1.0 / mp.tM;
  r.rate[0] = -c.sigma_real;
  r.rate[1] = -c.p2;
  r.rate[2] = -2.0 * c.p2;
  r.rate[3] = -2.0 * c.a2;
  double fastest = 0.0;
  for (double rate : r.rate) fastest = std::fmax(fastest, std::fabs(rate));
  // Blocks along which no exponential changes by more than e^64, of at least two octets.
  const double reach = 64.0 / (fastest * 8.0 * r.dt * r.inv_tM);
  if (reach < r.steps) {
    if (!(reach >= 2.0)) return false;
    r.steps = static_cast<int>(reach);
  }
  double first[2], last[2];
  sample_value(mp, sample(time, start), first);
  sample_value(mp, sample(time, N - 1), last);
  r.h_ref = std::fmax(std::hypot(first[0], first[1]), std::hypot(last[0], last[1]));
  r.budget = budget * r.h_ref / std::fabs(mp.nu);
  if (!(r.budget > 0.0 && r.budget <= DBL_MAX)) return false;
  // Only the powers a block reaches (r.steps of them, rounded up to an octet).
  for (int k = 0; k < r.steps; k += 8) {
    const V8 sigma = mul(load(r.step + k), splat(r.inv_tM));
    store(r.sigma + k, sigma);
    for (int q = 0; q < rates; ++q) store(r.P[q] + k, vexp(mul(splat(r.rate[q]), sigma)));
  }
  r.tail = std::fabs(c.sigma_imag) * r.sigma[r.steps - 1] <= max_phase;
  r.phase_ulps = 4.0 * std::fabs(mp.philm) + 4.0 * std::fabs(c.p1 * std::log(1.0 + c.p3 + c.p4)) + 8.0;
  for (int k = 0; r.tail && k < r.steps; k += 8) {
    const V8 E = load(r.P[0] + k);
    V8 sin_s, cos_s;
    vsincos(mul(splat(c.sigma_imag), load(r.sigma + k)), sin_s, cos_s);
    store(r.Q_re + k, mul(E, cos_s));
    store(r.Q_im + k, bit_xor(mul(E, sin_s), splat(-0.0)));
  }
  return true;
}

// The larger |a1 tanh y + a4| of the two ends of a stretch, ends[.][3] their u.
double tanh_envelope(const Coefficients& c, const double (&ends)[2][rates]) {
  double envelope = 0.0;
  for (const double* e : ends) envelope = std::fmax(envelope, std::fabs(c.a1 * ((1.0 - e[3]) / (1.0 + e[3])) + c.a4));
  return envelope;
}

// Whether the block's samples keep within `budget` of the envelope when they
// step from anchors whose exponents are x_near (first lane) to x_last (last
// lane), exponentials e_near to e_last, grid offset dtau (tau units). With
// eps_q bounding the relative error of exponential q against the exact pass
// (the roundings of both exponents and their taus, of order |x| ulp, four
// roundings of the exponentials and the grid offset),
//     |dA|   <= e1 (|a1| min(eps_u / 2, 2 u eps_u) + |a1 tanh y + a4| eps_1),
//     |dPhi| <= |p1| min(max(eps_2, eps_3), p3 e2 eps_2 + p4 e3 eps_3)
// (the logarithm's argument being no less than 1; the phase's own tau is the
// exact pass's). e^x, eps(x) and e^x eps(x) grow with x, and tanh y is
// monotonic along the block: each is bounded by its values at the ends of a
// stretch of the block, taken 16 octets at a time.
bool block_within(const Multipole& mp, const Steps& r, const double* x_near, const double* x_last,
                  const double* e_near, const double* e_last, double dtau) {
  const Coefficients& c = mp.c;
  constexpr int stretch = 16;
  for (int k0 = 0; k0 < r.steps; k0 += stretch) {
    const int k1 = k0 + stretch < r.steps ? k0 + stretch - 1 : r.steps - 1;
    double E[rates], M[rates], S[rates], ends[2][rates];
    for (int q = 0; q < rates; ++q) {
      const double rate = std::fabs(r.rate[q]);
      const double eps_near = 0x1p-53 * (5.0 * std::fabs(x_near[q] + r.rate[q] * r.sigma[k0]) + 4.0) + rate * dtau;
      const double eps_far = 0x1p-53 * (5.0 * std::fabs(x_last[q] + r.rate[q] * r.sigma[k1]) + 4.0) + rate * dtau;
      ends[0][q] = e_near[q] * r.P[q][k0];
      ends[1][q] = e_last[q] * r.P[q][k1];
      E[q] = std::fmax(ends[0][q], ends[1][q]);
      M[q] = std::fmax(eps_near, eps_far);
      S[q] = std::fmax(ends[0][q] * eps_near, ends[1][q] * eps_far);
    }
    const double envelope = tanh_envelope(c, ends);
    const double d_tanh = std::fmin(0.5 * M[3], 2.0 * S[3]);
    const double d_phase =
        std::fabs(c.p1) * std::fmin(std::fmax(M[1], M[2]), c.p3 * E[1] * M[1] + c.p4 * E[2] * M[2]);
    const double bound = std::fabs(c.a1) * E[0] * d_tanh + E[0] * envelope * (M[0] + d_phase);
    if (!(bound <= r.budget)) return false;
  }
  return true;
}

// Whether the block's samples keep within `budget` of the envelope as the
// damped sinusoid the multipole tends to, h = H_a e^(-(sigma_real + i sigma_imag) sigma_k)
// from the exact anchors H_a. With u and the logarithm's terms w = p3 e2 + p4 e3
// that small, tanh y = 1 - O(2 u) and the logarithm changes by |w| at most, so
//     |dh| <= nu e1 (2 |a1| u + |a1 tanh y + a4| (eps_1 + eps_phase + |p1| w)),
// eps_1 as in block_within and eps_phase the rounding of the phases (of order
// |sigma_imag tau| ulp) and their grid offset.
bool tail_within(const Multipole& mp, const Steps& r, const double* x_near, const double* x_last,
                 const double* e_near, const double* e_last, double dtau, double tau_last) {
  const Coefficients& c = mp.c;
  const int k1 = r.steps - 1;
  double ends[2][rates];
  for (int q = 0; q < rates; ++q) {
    ends[0][q] = e_near[q];
    ends[1][q] = e_last[q] * r.P[q][k1];
  }
  const double x1 = std::fmax(std::fabs(x_near[0]), std::fabs(x_last[0] + r.rate[0] * r.sigma[k1]));
  const double tau_far = tau_last + r.sigma[k1];
  const double eps_1 = 0x1p-53 * (5.0 * x1 + 4.0) + std::fabs(c.sigma_real) * dtau;
  const double eps_phase =
      0x1p-53 * (5.0 * std::fabs(c.sigma_imag) * tau_far + r.phase_ulps) + std::fabs(c.sigma_imag) * dtau;
  // Each term is monotonic along the block but their products need not be:
  // the largest factors of both ends bound them.
  double e_max[rates];
  for (int q = 0; q < rates; ++q) e_max[q] = std::fmax(ends[0][q], ends[1][q]);
  const double envelope = tanh_envelope(c, ends);
  const double bound = e_max[0] * (2.0 * std::fabs(c.a1) * e_max[3] +
                      envelope * (eps_1 + eps_phase + std::fabs(c.p1) * (c.p3 * e_max[1] + c.p4 * e_max[2])));
  return r.tail && bound <= r.budget;
}

struct Anchors {
  kernel::V8 e[rates];
};

// How a block begins: anchors that cannot be used, the anchors evaluated and
// the rest of the block to follow the sequences, or a grid off uniform.
enum class Begun { Unusable, Steps, Tail, OffUniform };

TAVLIN_AVX2 Begun begin_block(const Multipole& mp, const Steps& r, const DoubleView& time, int i, int N,
                              Anchors& an) {
  using namespace kernel;
  if (N - i < 8) return Begun::Unusable;
  const Times times{time};
  const V8 t_a = load_times(times, i, 8, mp.tlm);
  const V8 tau_a = mul(sub(t_a, splat(mp.tlm)), splat(r.inv_tM));
  const V8 tau_far = add(tau_a, splat(r.sigma[r.steps - 1]));
  V8 x[rates], x_far[rates];
  exponents(mp.c, tau_a, x);
  exponents(mp.c, tau_far, x_far);
  // Samples from the start on (tau >= 0), e1 normal and every exponential
  // finite at both ends of the block (the exponents are linear along it);
  // the comparisons are false for NaN.
  const V8 high = splat(max_exponent - 1.0), low = splat(min_exponent + 1.0);
  int ok = lanes_le(splat(0.0), tau_a) & lanes_le(low, x[0]) & lanes_le(low, x_far[0]);
  for (int q = 0; q < rates; ++q) ok &= lanes_le(x[q], high) & lanes_le(x_far[q], high);
  if (ok != 0xFF) return Begun::Unusable;
  const double offset = grid_offset(r, i, N, t_a, [&](Py_ssize_t j, int count) TAVLIN_V8_LAMBDA {
    return load_times(times, j, count, mp.tlm);
  });
  alignas(32) double tau[8];
  store(tau, tau_a);
  // The offset of each sample's tau from anchor + sigma_k; the roundings of
  // tau are those of the exponents (block_within).
  const double dtau = offset * r.inv_tM;
  double fastest = 0.0;
  for (double rate : r.rate) fastest = std::fmax(fastest, std::fabs(rate));
  if (!(fastest * dtau <= max_offset)) return Begun::OffUniform;
  // Exponentials below the normal range add nothing to 1 and are taken as 0.
  for (int q = 0; q < rates; ++q) an.e[q] = bit_and(vexp(x[q]), greater(x[q], splat(min_exponent)));
  alignas(32) double lanes[2][rates][8];
  double x_near[rates], x_last[rates], e_near[rates], e_last[rates];
  for (int q = 0; q < rates; ++q) {
    store(lanes[0][q], x[q]);
    store(lanes[1][q], an.e[q]);
    x_near[q] = lanes[0][q][0], x_last[q] = lanes[0][q][7];
    e_near[q] = lanes[1][q][0], e_last[q] = lanes[1][q][7];
  }
  if (!(tau[0] <= tau[7])) return Begun::Unusable;
  if (tail_within(mp, r, x_near, x_last, e_near, e_last, dtau, tau[7])) return Begun::Tail;
  return block_within(mp, r, x_near, x_last, e_near, e_last, dtau) ? Begun::Steps : Begun::Unusable;
}

// The octets after the anchors of the block from sample i, `groups` of them
// at a time stage by stage (as the exact pass takes its groups), so that the
// kernels of one octet overlap those of the others.
TAVLIN_AVX2 void along_steps(const Multipole& mp, const Steps& r, const DoubleView& time, int i, int N,
                             const Anchors& an, double* out) {
  using namespace kernel;
  constexpr int groups = 4;
  const Coefficients& c = mp.c;
  const Times times{time};
  const V8 tlm = splat(mp.tlm), tM = splat(mp.tM), nu = splat(mp.nu), philm = splat(mp.philm);
  const V8 sigma_imag = splat(c.sigma_imag), a1 = splat(c.a1), a4 = splat(c.a4);
  const V8 p1 = splat(c.p1), p3 = splat(c.p3), p4 = splat(c.p4);
  const V8 one = splat(1.0), minus_zero = splat(-0.0), inv_denominator = splat(1.0 / (1.0 + c.p3 + c.p4));
  const V8 tiny = splat(DBL_MIN), huge = splat(DBL_MAX), largest_phase = splat(max_phase), zero = splat(0.0);
  const V8 abs_mask = bits(0x7fffffffffffffff);
  const int octets = (N - i + 7) / 8 < r.steps ? (N - i + 7) / 8 : r.steps;
  for (int k0 = 1; k0 < octets; k0 += groups) {
    const int n_groups = octets - k0 < groups ? octets - k0 : groups;
    V8 tau[groups], A[groups], ratio[groups], phase[groups];
    for (int g = 0; g < n_groups; ++g) {
      const int k = k0 + g, j = i + 8 * k;
      tau[g] = div(sub(load_times(times, j, N - j < 8 ? N - j : 8, mp.tlm), tlm), tM);
      const V8 e1 = mul(an.e[0], splat(r.P[0][k])), u = mul(an.e[3], splat(r.P[3][k]));
      A[g] = mul(e1, add(mul(a1, div(sub(one, u), add(one, u))), a4));
      const V8 e2 = mul(an.e[1], splat(r.P[1][k])), e3 = mul(an.e[2], splat(r.P[2][k]));
      ratio[g] = mul(add(add(one, mul(p3, e2)), mul(p4, e3)), inv_denominator);
    }
    for (int g = 0; g < n_groups; ++g)
      phase[g] = bit_xor(add(add(philm, mul(sigma_imag, tau[g])), mul(p1, vlog(ratio[g]))), minus_zero);
    for (int g = 0; g < n_groups; ++g) {
      const int j = i + 8 * (k0 + g), count = N - j < 8 ? N - j : 8;
      V8 sin_phase, cos_phase;
      vsincos(phase[g], sin_phase, cos_phase);
      const V8 nuA = mul(nu, A[g]);
      const V8 re = mul(nuA, cos_phase), im = mul(nuA, sin_phase);
      const int ok =
          lanes_within(tiny, ratio[g], huge) & lanes_within(zero, bit_and(phase[g], abs_mask), largest_phase);
      store_octet(out + 2 * static_cast<Py_ssize_t>(j), count, ok, re, im,
                  [&](int l, double* value) { sample_value(mp, times.at(j + l), value); });
    }
  }
}

// The octets after the anchors of the block from sample i as the damped
// sinusoid from the anchors' values, already in `out`.
TAVLIN_AVX2 void along_tail(const Steps& r, int i, int N, double* out) {
  using namespace kernel;
  alignas(32) double H_re[8], H_im[8];
  for (int l = 0; l < 8; ++l) {
    H_re[l] = out[2 * static_cast<Py_ssize_t>(i + l)];
    H_im[l] = out[2 * static_cast<Py_ssize_t>(i + l) + 1];
  }
  const V8 h_re = load(H_re), h_im = load(H_im);
  const int octets = (N - i + 7) / 8 < r.steps ? (N - i + 7) / 8 : r.steps;
  for (int k = 1; k < octets; ++k) {
    const int j = i + 8 * k, count = N - j < 8 ? N - j : 8;
    const V8 Q_re = splat(r.Q_re[k]), Q_im = splat(r.Q_im[k]);
    const V8 re = fnma(h_im, Q_im, mul(h_re, Q_re)), im = fma(h_im, Q_re, mul(h_re, Q_im));
    store_octet(out + 2 * static_cast<Py_ssize_t>(j), count, 0xFF, re, im, [](int, double*) {});
  }
}

// The vector pass: the samples before the first one at or after tlm, and
// the blocks the sequences cannot take, by the exact pass.
TAVLIN_AVX2 void multipole_steps(const Multipole& mp, const DoubleView& time, int N, double* out) {
  using namespace kernel;
  int start = 0;
  while (start < N && !(sample(time, start) >= mp.tlm)) ++start;
  Steps r;
  if (!steps_setup(mp, time, start, N, r)) {
    multipole_vector(mp, time, 0, N, out);
    return;
  }
  multipole_vector(mp, time, 0, start, out);
  for_blocks(
      r, start, N,
      [&](Py_ssize_t i, bool& uniform) {
        Anchors an;
        const Begun begun = begin_block(mp, r, time, static_cast<int>(i), N, an);
        if (begun == Begun::OffUniform) uniform = false;
        if (begun != Begun::Steps && begun != Begun::Tail) return false;
        multipole_vector(mp, time, static_cast<int>(i), static_cast<int>(i) + 8, out);
        if (begun == Begun::Tail)
          along_tail(r, static_cast<int>(i), N, out);
        else
          along_steps(mp, r, time, static_cast<int>(i), N, an, out);
        return true;
      },
      [&](Py_ssize_t i, Py_ssize_t end) {
        multipole_vector(mp, time, static_cast<int>(i), static_cast<int>(end), out);
      });
}

// `time` is read from time[0] to time[N-1]; its stride is in bytes.
PyObject* single_multipole(PyObject* o, DoubleView time, double tlm, double philm, int l, int m, int N) {
  const TEOBPM* self = as_teobpm(o);
  if (!times_intact(time.owner, time.data, time.size, time.stride)) return nullptr;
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
  {
    // A sample costs about as much as sixteen terms of a mode sum.
    kernel::UnlockedPass unlocked(N, 16);
    if (!unlocked.start(time.owner, time.data, time.size, time.stride)) return nullptr;
    if (kernel::vector_math_available())
      multipole_steps(mp, time, N, out);
    else
      multipole_portable(mp, time, N, out);
  }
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
  Ref rows = new_zeros(2, dims, NPY_DOUBLE);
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
  return {reinterpret_cast<double*>(b.mutable_data()), b.size(), b.stride(), b.owner()};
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
