// The fused pass of one ringdown mode.
//
// When the two sinusoids are conjugate (same decay and start, opposite
// frequencies) and every factor is an ordinary finite number, the mode is
//     h = E (c + i s) P + E (c - i s) Q
//     Re h = E (c Re U - s Im V),  Im h = E (c Im U + s Re V),
// with E = exp(Re(om) x), c + i s = exp(i Im(om) x), x = t - t0, P and Q the
// products of the factors, U = P + Q and V = P - Q: one exponential and one
// sine-cosine pair per sample. A mode of one sinusoid with weighted parts,
//     h = X Re D + i Y Im D,  D = A E (c + i s),  c + i s = exp(i (Im(om) x + phi)),
// has the same form with U = X A and V = Y A, the phase phi added to the
// argument of the sine and cosine as the array expression adds it.
// The array expression gives the same values to within a few units in the
// last place of the mode's envelope. Samples where that form could part from
// it (a non-finite time, an exponential near overflow, a phase beyond the
// range of the vector reduction), and modes with non-finite or extreme
// factors, are computed as the array expression computes them (sinusoid.hpp),
// so IEEE special values come out as it gives them.
#include "kernel/mode_pass.hpp"

#include <immintrin.h>

#include <cfloat>
#include <cmath>

namespace tavlin::kernel {

namespace {

// The largest exponent of the fused form, well below overflow also after the
// products with factors of up to 2^32 each.
constexpr double max_exponent = 600.0;
// Below this exponent exp() is exactly 0 and a sample adds nothing.
constexpr double dead_exponent = -746.0;
// Phases up to this size are reduced exactly enough by the vector code.
constexpr double max_phase = 4294967296.0;  // 2^32

bool ordinary(double v) { return v == 0.0 || (std::fabs(v) >= 0x1p-32 && std::fabs(v) <= 0x1p32); }
bool ordinary(Cplx c) { return ordinary(c.re) && ordinary(c.im); }

Cplx product(const Cplx* f, int n) {
  Cplx r = f[0];
  for (int k = 1; k < n; ++k) r = mul(r, f[k]);
  return r;
}

// The mode at one sample, as the array expression computes it.
Cplx literal(const ModeTerms& m, Py_ssize_t i, double t) {
  Cplx hp = unit_value(m.plus, i, t);
  for (int k = 0; k < m.n_p; ++k) hp = mul(hp, m.p[k]);
  Cplx hm = unit_value(m.minus, i, t);
  for (int k = 0; k < m.n_q; ++k) hm = mul(hm, m.q[k]);
  return add(hp, hm);
}

Cplx literal(const PartTerms& m, Py_ssize_t i, double t) {
  const Cplx D = i < m.d.start ? Cplx{0.0, 0.0} : value(m.A, i_times(m.phi), m.d, t);
  return add(mul(m.X, real(D.re)), mul(mul(m.Y, real(D.im)), Cplx{0.0, 1.0}));
}

template <class M>
void add_literal(const M& m, const pyl::Buffer1D& t, Py_ssize_t i, double* re_row, double* im_row) {
  const Cplx h = literal(m, i, t.at(i));
  re_row[i] += h.re;
  if (im_row) im_row[i] += h.im;
}

struct Fused {
  double a;   // Re om_cplx: -1/tau
  double w;   // Im om_cplx: 2 pi f
  double phi; // phase added to w x
  double t0;
  Py_ssize_t start;
  Cplx U;
  Cplx V;
};

bool fusable(const ModeTerms& m) {
  const Sinusoid &p = m.plus, &q = m.minus;
  if (!(std::isfinite(p.om_cplx.re) && std::isfinite(p.om_cplx.im))) return false;
  if (!(q.om_cplx.re == p.om_cplx.re && q.om_cplx.im == -p.om_cplx.im && q.t0 == p.t0 && q.start == p.start))
    return false;
  for (int k = 0; k < m.n_p; ++k)
    if (!ordinary(m.p[k])) return false;
  for (int k = 0; k < m.n_q; ++k)
    if (!ordinary(m.q[k])) return false;
  return true;
}

bool fusable(const PartTerms& m) {
  return std::isfinite(m.d.om_cplx.re) && std::isfinite(m.d.om_cplx.im) && ordinary(m.A) && ordinary(m.X) &&
         ordinary(m.Y);
}

// ---- Portable pass: the C library's exp, sin and cos per sample. -------------

template <class M>
void pass_scalar(const M& m, const Fused& f, const pyl::Buffer1D& t, double* re_row, double* im_row) {
  const Py_ssize_t n = t.size();
  for (Py_ssize_t i = f.start; i < n; ++i) {
    const double x = t.at(i) - f.t0;
    const double zr = f.a * x, zi = f.w * x + f.phi;
    if (!(std::fabs(x) <= DBL_MAX && zr <= max_exponent && std::fabs(zi) <= DBL_MAX)) {
      add_literal(m, t, i, re_row, im_row);
      continue;
    }
    if (zr < dead_exponent) continue;
    const double E = std::exp(zr), c = std::cos(zi), s = std::sin(zi);
    re_row[i] += E * (c * f.U.re - s * f.V.im);
    if (im_row) im_row[i] += E * (c * f.U.im + s * f.V.re);
  }
}

// ---- AVX2 pass: eight samples at a time. ---------------------------------------

#define TAVLIN_AVX2 __attribute__((target("avx2,fma")))
#define TAVLIN_V8 __attribute__((target("avx2,fma"), always_inline)) inline

// Eight doubles in two AVX2 registers. Every operation acts on both halves,
// so that the long dependency chains of the polynomials of one half overlap
// those of the other.
struct V8 {
  __m256d lo, hi;
};
TAVLIN_V8 V8 splat(double x) {
  const __m256d v = _mm256_set1_pd(x);
  return {v, v};
}
#define TAVLIN_V8_OP(name, intrinsic) \
  TAVLIN_V8 V8 name(V8 a, V8 b) { return {intrinsic(a.lo, b.lo), intrinsic(a.hi, b.hi)}; }
TAVLIN_V8_OP(add, _mm256_add_pd)
TAVLIN_V8_OP(sub, _mm256_sub_pd)
TAVLIN_V8_OP(mul, _mm256_mul_pd)
TAVLIN_V8_OP(max, _mm256_max_pd)
TAVLIN_V8_OP(min, _mm256_min_pd)
TAVLIN_V8_OP(bit_and, _mm256_and_pd)
TAVLIN_V8_OP(bit_xor, _mm256_xor_pd)
#undef TAVLIN_V8_OP
// a b + c and c - a b, each rounded once.
TAVLIN_V8 V8 fma(V8 a, V8 b, V8 c) { return {_mm256_fmadd_pd(a.lo, b.lo, c.lo), _mm256_fmadd_pd(a.hi, b.hi, c.hi)}; }
TAVLIN_V8 V8 fnma(V8 a, V8 b, V8 c) {
  return {_mm256_fnmadd_pd(a.lo, b.lo, c.lo), _mm256_fnmadd_pd(a.hi, b.hi, c.hi)};
}
TAVLIN_V8 V8 floor(V8 a) { return {_mm256_floor_pd(a.lo), _mm256_floor_pd(a.hi)}; }
// The 64-bit patterns of the lanes: shifted left, added to.
TAVLIN_V8 V8 bits_shl(V8 a, int n) {
  return {_mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(a.lo), n)),
          _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(a.hi), n))};
}
TAVLIN_V8 V8 bits_add(V8 a, long long v) {
  const __m256i b = _mm256_set1_epi64x(v);
  return {_mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(a.lo), b)),
          _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(a.hi), b))};
}
TAVLIN_V8 V8 bits(long long v) {
  const __m256d b = _mm256_castsi256_pd(_mm256_set1_epi64x(v));
  return {b, b};
}
// b where the sign bit of `select` is set, else a.
TAVLIN_V8 V8 blend(V8 a, V8 b, V8 select) {
  return {_mm256_blendv_pd(a.lo, b.lo, select.lo), _mm256_blendv_pd(a.hi, b.hi, select.hi)};
}
// Lanes (bit i for lane i) where a <= b, and where a < b; false for NaN.
TAVLIN_V8 int lanes_le(V8 a, V8 b) {
  return _mm256_movemask_pd(_mm256_cmp_pd(a.lo, b.lo, _CMP_LE_OQ)) |
         _mm256_movemask_pd(_mm256_cmp_pd(a.hi, b.hi, _CMP_LE_OQ)) << 4;
}
TAVLIN_V8 int lanes_lt(V8 a, V8 b) {
  return _mm256_movemask_pd(_mm256_cmp_pd(a.lo, b.lo, _CMP_LT_OQ)) |
         _mm256_movemask_pd(_mm256_cmp_pd(a.hi, b.hi, _CMP_LT_OQ)) << 4;
}
TAVLIN_V8 V8 load(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
TAVLIN_V8 void store(double* p, V8 v) {
  _mm256_storeu_pd(p, v.lo);
  _mm256_storeu_pd(p + 4, v.hi);
}

constexpr double shift = 0x1.8p52;  // adding it rounds to an integer kept in the low bits

// 2^v for an integral v in [-1022, 1023]: v + 1023 in the exponent field.
TAVLIN_V8 V8 pow2(V8 v) { return bits_shl(add(v, splat(shift + 1023.0)), 52); }

// exp(x) for x <= 709 (NaN lanes are never used): x = k ln2 + r with
// |r| <= ln2/2, the first reduction step exact with FMA, exp(r) by its Taylor
// series to r^13 (truncation below 2^-56), and 2^k applied as 2^k1 2^k2 so
// that results in the subnormal range are rounded once. Within 1 ulp of the
// C library's exp.
TAVLIN_V8 V8 vexp(V8 x) {
  static constexpr double inv_factorial[] = {
      1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0,
      1.0 / 40320.0,      1.0 / 5040.0,      1.0 / 720.0,       1.0 / 120.0,     1.0 / 24.0,
      1.0 / 6.0,          0.5,               1.0,               1.0};
  x = min(max(x, splat(-750.0)), splat(709.0));
  const V8 k = sub(fma(x, splat(0x1.71547652b82fep0), splat(shift)), splat(shift));
  const V8 r = fnma(k, splat(0x1.abc9e3b39803fp-56), fnma(k, splat(0x1.62e42fefa39efp-1), x));
  V8 p = splat(inv_factorial[0]);
  for (int j = 1; j < 14; ++j) p = fma(p, r, splat(inv_factorial[j]));
  const V8 k1 = floor(mul(k, splat(0.5)));
  return mul(mul(p, pow2(k1)), pow2(sub(k, k1)));
}

// sin(x) and cos(x) for |x| <= 2^32: x = k pi/2 + r with pi/2 in three parts
// (the first step exact with FMA), the classic minimax kernels on
// |r| <= pi/4, and the quadrant k mod 4 choosing and signing them. Within
// 1 ulp of the C library's sin and cos.
TAVLIN_V8 void vsincos(V8 x, V8& sin_x, V8& cos_x) {
  static constexpr double sin_coeff[] = {1.58969099521155010221e-10, -2.50507602534068634195e-08,
                                         2.75573137070700676789e-06, -1.98412698298579493134e-04,
                                         8.33333333332248946124e-03, -1.66666666666666324348e-01};
  static constexpr double cos_coeff[] = {-1.13596475577881948265e-11, 2.08757232129817482790e-09,
                                         -2.75573143513906633035e-07, 2.48015872894767294178e-05,
                                         -1.38888888888741095749e-03, 4.16666666666666019037e-02};
  const V8 kk = fma(x, splat(0x1.45f306dc9c883p-1), splat(shift));
  const V8 k = sub(kk, splat(shift));
  V8 r = fnma(k, splat(0x1.921fb54442d18p0), x);
  r = fnma(k, splat(-0x1.f1976b7ed8fbcp-110), fnma(k, splat(0x1.1a62633145c07p-54), r));
  const V8 z = mul(r, r);
  V8 sp = splat(sin_coeff[0]), cp = splat(cos_coeff[0]);
  for (int j = 1; j < 6; ++j) {
    sp = fma(sp, z, splat(sin_coeff[j]));
    cp = fma(cp, z, splat(cos_coeff[j]));
  }
  const V8 sin_r = fma(mul(z, r), sp, r);
  // 1 - z/2 + z^2 cp, with the rounding of 1 - z/2 carried along.
  const V8 one = splat(1.0), hz = mul(z, splat(0.5));
  const V8 w = sub(one, hz);
  const V8 cos_r = add(w, fma(mul(z, z), cp, sub(sub(one, w), hz)));
  // The low bits of kk hold k: bit 0 swaps sine and cosine, bit 1 of k
  // (of k + 1) is the sign of the sine (of the cosine).
  const V8 swap = bits_shl(kk, 63);
  const V8 sin_sign = bits_shl(bit_and(kk, bits(2)), 62);
  const V8 cos_sign = bits_shl(bit_and(bits_add(kk, 1), bits(2)), 62);
  sin_x = bit_xor(blend(sin_r, cos_r, swap), sin_sign);
  cos_x = bit_xor(blend(cos_r, sin_r, swap), cos_sign);
}

// Eight samples from i on (count of them valid; the others at t0).
TAVLIN_V8 V8 load_times(const pyl::Buffer1D& t, Py_ssize_t i, int count, double t0) {
  if (count == 8 && t.stride() == static_cast<Py_ssize_t>(sizeof(double)))
    return load(reinterpret_cast<const double*>(t.data()) + i);
  alignas(32) double buf[8] = {t0, t0, t0, t0, t0, t0, t0, t0};
  for (int l = 0; l < count; ++l) buf[l] = t.at(i + l);
  return load(buf);
}

template <class M>
TAVLIN_AVX2 void pass_avx2(const M& m, const Fused& f, const pyl::Buffer1D& t, double* re_row,
                           double* im_row) {
  const Py_ssize_t n = t.size();
  const V8 t0 = splat(f.t0), a = splat(f.a), w = splat(f.w), phi = splat(f.phi);
  const V8 U_re = splat(f.U.re), U_im = splat(f.U.im), V_re = splat(f.V.re), V_im = splat(f.V.im);
  const V8 abs_mask = bits(0x7fffffffffffffff);
  for (Py_ssize_t i = f.start; i < n; i += 8) {
    const int count = n - i < 8 ? static_cast<int>(n - i) : 8;
    const V8 x = sub(load_times(t, i, count, f.t0), t0);
    const V8 zr = mul(a, x), zi = add(mul(w, x), phi);
    // With a finite frequency a non-finite time gives a non-finite phase, so
    // the phase test also catches non-finite samples (and a non-finite phi
    // sends every sample to the array expression).
    const int ok = lanes_le(zr, splat(max_exponent)) & lanes_le(bit_and(zi, abs_mask), splat(max_phase));
    if ((ok & lanes_lt(zr, splat(dead_exponent))) == 0xFF) continue;
    const V8 E = vexp(zr);
    V8 s, c;
    vsincos(zi, s, c);
    const V8 h_re = mul(E, sub(mul(c, U_re), mul(s, V_im)));
    const V8 h_im = mul(E, add(mul(c, U_im), mul(s, V_re)));
    if (count == 8 && ok == 0xFF) {
      store(re_row + i, add(load(re_row + i), h_re));
      if (im_row) store(im_row + i, add(load(im_row + i), h_im));
      continue;
    }
    alignas(32) double hr[8], hi[8];
    store(hr, h_re);
    store(hi, h_im);
    for (int l = 0; l < count; ++l) {
      if (!(ok >> l & 1)) {
        add_literal(m, t, i + l, re_row, im_row);
        continue;
      }
      re_row[i + l] += hr[l];
      if (im_row) im_row[i + l] += hi[l];
    }
  }
}

bool vector_pass_available() {
#ifdef TAVLIN_PORTABLE_PASS
  return false;
#else
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#endif
}

template <class M>
void add_fused(const M& m, const Fused& f, const pyl::Buffer1D& t, double* re_row, double* im_row) {
  if (vector_pass_available())
    pass_avx2(m, f, t, re_row, im_row);
  else
    pass_scalar(m, f, t, re_row, im_row);
}

template <class M>
void add_all_literal(const M& m, const pyl::Buffer1D& t, double* re_row, double* im_row) {
  for (Py_ssize_t i = 0; i < t.size(); ++i) add_literal(m, t, i, re_row, im_row);
}

}  // namespace

// In both forms the sinusoids are zero before the start, and so is every
// product with finite factors: the fused passes begin at the start sample.

void add_mode(const ModeTerms& m, const pyl::Buffer1D& t, double* re_row, double* im_row) {
  if (!fusable(m)) {
    add_all_literal(m, t, re_row, im_row);
    return;
  }
  const Cplx P = product(m.p, m.n_p), Q = product(m.q, m.n_q);
  const Fused f{m.plus.om_cplx.re, m.plus.om_cplx.im, 0.0, m.plus.t0, m.plus.start,
                add(P, Q), {P.re - Q.re, P.im - Q.im}};
  add_fused(m, f, t, re_row, im_row);
}

void add_mode(const PartTerms& m, const pyl::Buffer1D& t, double* re_row, double* im_row) {
  if (!fusable(m)) {
    add_all_literal(m, t, re_row, im_row);
    return;
  }
  const Fused f{m.d.om_cplx.re, m.d.om_cplx.im, m.phi, m.d.t0, m.d.start, mul(m.X, real(m.A)),
                mul(m.Y, real(m.A))};
  add_fused(m, f, t, re_row, im_row);
}

}  // namespace tavlin::kernel
