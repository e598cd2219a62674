// Vector arithmetic of the fused sample loops: eight doubles at a time in two
// AVX2 registers, with exponential, sine-cosine, logarithm and hyperbolic
// tangent kernels accurate to a few units in the last place. Callers compile
// their loops with TAVLIN_AVX2, take this path only when
// vector_math_available(), and compute with the C library every lane that
// lies outside the range a kernel states.
#pragma once
#include <immintrin.h>

#include <cmath>

#include "pylayer/buffer.hpp"

namespace tavlin::kernel {

// Below this exponent exp() is exactly 0 and a sample adds nothing.
constexpr double dead_exponent = -746.0;
// Phases up to this size are reduced exactly enough by the vector code.
constexpr double max_phase = 4294967296.0;  // 2^32

// An amplitude that multiplies a fused value last: its product with an
// exponential of up to e^600 cannot overflow, and it is large enough that a
// result rounded in the subnormal range still holds its value to far better
// than 1e-14 of the amplitude.
inline bool plain_amplitude(double A) { return A == 0.0 || (std::fabs(A) >= 0x1p-900 && std::fabs(A) <= 0x1p100); }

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
TAVLIN_V8_OP(div, _mm256_div_pd)
TAVLIN_V8_OP(max, _mm256_max_pd)
TAVLIN_V8_OP(min, _mm256_min_pd)
TAVLIN_V8_OP(bit_and, _mm256_and_pd)
TAVLIN_V8_OP(bit_or, _mm256_or_pd)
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
// |r| <= ln2/2, the first reduction step exact with FMA; exp(r) in the
// classic rational form 1 + r + r c/(2 - c), c = r - r^2 P(r^2) with the
// minimax polynomial P of degree 4; and 2^k applied as 2^k1 2^k2 so that
// results in the subnormal range are rounded once. Within 1 ulp of the C
// library's exp.
TAVLIN_V8 V8 vexp(V8 x) {
  static constexpr double P[] = {4.13813679705723846039e-08, -1.65339022054652515390e-06,
                                 6.61375632143793436117e-05, -2.77777777770155933842e-03,
                                 1.66666666666666019037e-01};
  x = min(max(x, splat(-750.0)), splat(709.0));
  const V8 k = sub(fma(x, splat(0x1.71547652b82fep0), splat(shift)), splat(shift));
  const V8 r = fnma(k, splat(0x1.abc9e3b39803fp-56), fnma(k, splat(0x1.62e42fefa39efp-1), x));
  const V8 z = mul(r, r);
  V8 q = splat(P[0]);
  for (int j = 1; j < 5; ++j) q = fma(q, z, splat(P[j]));
  const V8 c = fnma(z, q, r);
  const V8 p = add(splat(1.0), add(r, div(mul(r, c), sub(splat(2.0), c))));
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

// All-ones lanes where a > b (false for NaN).
TAVLIN_V8 V8 greater(V8 a, V8 b) {
  return {_mm256_cmp_pd(a.lo, b.lo, _CMP_GT_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_GT_OQ)};
}
// Lanes (bit i for lane i) where a <= b <= c; false for NaN.
TAVLIN_V8 int lanes_within(V8 a, V8 b, V8 c) { return lanes_le(a, b) & lanes_le(b, c); }

// log(x) for positive, normal, finite x: x = 2^k m with m in [sqrt(2)/2,
// sqrt(2)), f = m - 1 exact, and log(1 + f) from s = f/(2 + f) by the
// classic minimax series in s^2 (error below 1 ulp), ln 2 in two parts.
TAVLIN_V8 V8 vlog(V8 x) {
  static constexpr double Lg[] = {6.666666666666735130e-01, 3.999999999940941908e-01, 2.857142874366239149e-01,
                                  2.222219843214978396e-01, 1.818357216161805012e-01, 1.531383769920937332e-01,
                                  1.479819860511658591e-01};
  const V8 one = splat(1.0);
  // The exponent field as a double: e + 2^52 read off the bit pattern.
  const V8 biased = {_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(_mm256_castpd_si256(x.lo), 52),
                                                         _mm256_castpd_si256(_mm256_set1_pd(0x1p52)))),
                     _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(_mm256_castpd_si256(x.hi), 52),
                                                         _mm256_castpd_si256(_mm256_set1_pd(0x1p52))))};
  V8 k = sub(biased, splat(0x1p52 + 1023.0));
  V8 m = bit_or(bit_and(x, bits(0x000fffffffffffff)), one);
  const V8 big = greater(m, splat(0x1.6a09e667f3bcdp0));
  m = blend(m, mul(m, splat(0.5)), big);
  k = add(k, bit_and(big, one));
  const V8 f = sub(m, one);
  const V8 s = div(f, add(splat(2.0), f));
  const V8 z = mul(s, s), w = mul(z, z);
  const V8 t1 = mul(w, add(splat(Lg[1]), mul(w, add(splat(Lg[3]), mul(w, splat(Lg[5]))))));
  const V8 t2 = mul(z, add(splat(Lg[0]), mul(w, add(splat(Lg[2]), mul(w, add(splat(Lg[4]), mul(w, splat(Lg[6]))))))));
  const V8 R = add(t2, t1);
  const V8 hfsq = mul(mul(splat(0.5), f), f);
  const V8 ln2_hi = splat(6.93147180369123816490e-01), ln2_lo = splat(1.90821492927058770002e-10);
  return sub(mul(k, ln2_hi), sub(sub(hfsq, add(mul(s, add(hfsq, R)), mul(k, ln2_lo))), f));
}

// tanh(y) for y not NaN: with a = |y| and em1 = expm1(-2a),
// tanh(a) = -em1/(2 + em1) and the sign of y restored. Below a = 1/4 em1 comes
// from its own series (no cancellation in e^x - 1), above from vexp.
TAVLIN_V8 V8 vtanh(V8 y) {
  const V8 sign = bit_and(y, bits(static_cast<long long>(0x8000000000000000ULL)));
  const V8 a = bit_xor(y, sign);
  const V8 x = mul(a, splat(-2.0));
  V8 em1 = sub(vexp(x), splat(1.0));
  if (lanes_lt(a, splat(0.25))) {
    // sum of x^(j+1)/(j+1)! to j = 14: truncation below 2^-60 for |x| <= 1/2.
    V8 p = splat(1.0 / 1307674368000.0);
    static constexpr double factorial[] = {87178291200.0, 6227020800.0, 479001600.0, 39916800.0, 3628800.0,
                                           362880.0,      40320.0,      5040.0,      720.0,      120.0,
                                           24.0,          6.0,          2.0,         1.0};
    for (double d : factorial) p = fma(p, x, splat(1.0 / d));
    em1 = blend(em1, mul(x, p), {_mm256_cmp_pd(a.lo, _mm256_set1_pd(0.25), _CMP_LT_OQ),
                                 _mm256_cmp_pd(a.hi, _mm256_set1_pd(0.25), _CMP_LT_OQ)});
  }
  const V8 minus_em1 = bit_xor(em1, bits(static_cast<long long>(0x8000000000000000ULL)));
  return bit_xor(div(minus_em1, add(splat(2.0), em1)), sign);
}

// Eight samples from i on (count of them valid; the others at t0), of a
// time array with pyl::Buffer1D's data(), stride() and at().
template <class Times>
TAVLIN_V8 V8 load_times(const Times& t, Py_ssize_t i, int count, double t0) {
  if (count == 8 && t.stride() == static_cast<Py_ssize_t>(sizeof(double)))
    return load(reinterpret_cast<const double*>(t.data()) + i);
  alignas(32) double buf[8] = {t0, t0, t0, t0, t0, t0, t0, t0};
  for (int l = 0; l < count; ++l) buf[l] = t.at(i + l);
  return load(buf);
}

// Adds eight values from sample i on into re (and im, unless null), `count`
// of them valid: the lanes whose bit is clear in `ok` are added by
// literal(sample index) instead.
template <class Literal>
TAVLIN_V8 void add_lanes(double* re, double* im, Py_ssize_t i, int count, int ok, V8 h_re, V8 h_im,
                         Literal literal) {
  if (count == 8 && ok == 0xFF) {
    // Both rows are read before either is written: rows a multiple of 4 KiB
    // apart would otherwise have the second read wait on the first write.
    if (!im) {
      store(re + i, add(load(re + i), h_re));
      return;
    }
    const V8 sum_re = add(load(re + i), h_re), sum_im = add(load(im + i), h_im);
    store(re + i, sum_re);
    store(im + i, sum_im);
    return;
  }
  alignas(32) double hr[8], hi[8];
  store(hr, h_re);
  store(hi, h_im);
  for (int l = 0; l < count; ++l) {
    if (!(ok >> l & 1)) {
      literal(i + l);
      continue;
    }
    re[i + l] += hr[l];
    if (im) im[i + l] += hi[l];
  }
}

// Whether the processor runs the vector kernels (never in a portable build).
inline bool vector_math_available() {
#ifdef TAVLIN_PORTABLE_PASS
  return false;
#else
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#endif
}

}  // namespace tavlin::kernel
