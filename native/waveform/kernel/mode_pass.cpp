// The fused pass of one ringdown mode.
//
// When the two sinusoids are conjugate (same decay and start, opposite
// frequencies) and every factor is an ordinary finite number, the mode is
//     h = E (c + i s) P + E (c - i s) Q
//     Re h = E (c Re U - s Im V),  Im h = E (c Im U + s Re V),
// with E = exp(Re(om) x), c + i s = exp(i Im(om) x), x = t - t0, P and Q the
// products of the factors, U = P + Q and V = P - Q: one exponential and one
// sine-cosine pair per sample. The array expression gives the same values to
// within a few units in the last place of the mode's envelope. Samples where
// that form could part from it (a non-finite time, an exponential near
// overflow, a phase beyond the range of the vector reduction), and modes with
// non-finite or extreme factors, are computed as the array expression computes
// them (sinusoid.hpp), so IEEE special values come out as it gives them.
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

void add_literal(const ModeTerms& m, const pyl::Buffer1D& t, Py_ssize_t i, double* re_row, double* im_row) {
  const Cplx h = literal(m, i, t.at(i));
  re_row[i] += h.re;
  if (im_row) im_row[i] += h.im;
}

struct Fused {
  double a;   // Re om_cplx: -1/tau
  double w;   // Im om_cplx: 2 pi f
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

// ---- Portable pass: the C library's exp, sin and cos per sample. -------------

void pass_scalar(const ModeTerms& m, const Fused& f, const pyl::Buffer1D& t, double* re_row, double* im_row) {
  const Py_ssize_t n = t.size();
  for (Py_ssize_t i = f.start; i < n; ++i) {
    const double x = t.at(i) - f.t0;
    const double zr = f.a * x, zi = f.w * x;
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

// ---- AVX2 pass: four samples at a time. ----------------------------------------

#define TAVLIN_AVX2 __attribute__((target("avx2,fma")))

// 2^v for an integral v in [-1022, 1023]: v + 1023 in the exponent field.
TAVLIN_AVX2 inline __m256d pow2(__m256d v) {
  const __m256d bias = _mm256_set1_pd(0x1.8p52 + 1023.0);
  return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(_mm256_add_pd(v, bias)), 52));
}

// exp(x) for x <= 709 (NaN lanes are never used): x = k ln2 + r with
// |r| <= ln2/2, the first reduction step exact with FMA, exp(r) by its Taylor
// series to r^13 (truncation below 2^-56), and 2^k applied as 2^k1 2^k2 so
// that results in the subnormal range are rounded once. Within 1 ulp of the
// C library's exp.
TAVLIN_AVX2 inline __m256d vexp(__m256d x) {
  const __m256d shift = _mm256_set1_pd(0x1.8p52);
  x = _mm256_max_pd(x, _mm256_set1_pd(-750.0));
  x = _mm256_min_pd(x, _mm256_set1_pd(709.0));
  const __m256d k = _mm256_sub_pd(_mm256_fmadd_pd(x, _mm256_set1_pd(0x1.71547652b82fep0), shift), shift);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.62e42fefa39efp-1), x);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.abc9e3b39803fp-56), r);
  static const double inv_factorial[] = {
      1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0,
      1.0 / 40320.0,      1.0 / 5040.0,      1.0 / 720.0,       1.0 / 120.0,     1.0 / 24.0,
      1.0 / 6.0,          0.5,               1.0,               1.0};
  __m256d p = _mm256_set1_pd(inv_factorial[0]);
  for (int j = 1; j < 14; ++j) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(inv_factorial[j]));
  const __m256d k1 = _mm256_floor_pd(_mm256_mul_pd(k, _mm256_set1_pd(0.5)));
  const __m256d k2 = _mm256_sub_pd(k, k1);
  return _mm256_mul_pd(_mm256_mul_pd(p, pow2(k1)), pow2(k2));
}

// sin(x) and cos(x) for |x| <= 2^32: x = k pi/2 + r with pi/2 in three parts
// (the first step exact with FMA), the classic minimax kernels on
// |r| <= pi/4, and the quadrant k mod 4 choosing and signing them. Within
// 1 ulp of the C library's sin and cos.
TAVLIN_AVX2 inline void vsincos(__m256d x, __m256d& sin_x, __m256d& cos_x) {
  const __m256d shift = _mm256_set1_pd(0x1.8p52);
  const __m256d kk = _mm256_fmadd_pd(x, _mm256_set1_pd(0x1.45f306dc9c883p-1), shift);
  const __m256d k = _mm256_sub_pd(kk, shift);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.921fb54442d18p0), x);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.1a62633145c07p-54), r);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(-0x1.f1976b7ed8fbcp-110), r);
  const __m256d z = _mm256_mul_pd(r, r);

  __m256d sp = _mm256_set1_pd(1.58969099521155010221e-10);
  sp = _mm256_fmadd_pd(sp, z, _mm256_set1_pd(-2.50507602534068634195e-08));
  sp = _mm256_fmadd_pd(sp, z, _mm256_set1_pd(2.75573137070700676789e-06));
  sp = _mm256_fmadd_pd(sp, z, _mm256_set1_pd(-1.98412698298579493134e-04));
  sp = _mm256_fmadd_pd(sp, z, _mm256_set1_pd(8.33333333332248946124e-03));
  sp = _mm256_fmadd_pd(sp, z, _mm256_set1_pd(-1.66666666666666324348e-01));
  const __m256d sin_r = _mm256_fmadd_pd(_mm256_mul_pd(z, r), sp, r);

  __m256d cp = _mm256_set1_pd(-1.13596475577881948265e-11);
  cp = _mm256_fmadd_pd(cp, z, _mm256_set1_pd(2.08757232129817482790e-09));
  cp = _mm256_fmadd_pd(cp, z, _mm256_set1_pd(-2.75573143513906633035e-07));
  cp = _mm256_fmadd_pd(cp, z, _mm256_set1_pd(2.48015872894767294178e-05));
  cp = _mm256_fmadd_pd(cp, z, _mm256_set1_pd(-1.38888888888741095749e-03));
  cp = _mm256_fmadd_pd(cp, z, _mm256_set1_pd(4.16666666666666019037e-02));
  // 1 - z/2 + z^2 poly, with the rounding of 1 - z/2 carried along.
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d hz = _mm256_mul_pd(z, _mm256_set1_pd(0.5));
  const __m256d w = _mm256_sub_pd(one, hz);
  const __m256d tail = _mm256_fmadd_pd(_mm256_mul_pd(z, z), cp, _mm256_sub_pd(_mm256_sub_pd(one, w), hz));
  const __m256d cos_r = _mm256_add_pd(w, tail);

  // The low bits of kk hold k: bit 0 swaps sine and cosine, bit 1 of k
  // (of k + 1) is the sign of the sine (of the cosine).
  const __m256i q = _mm256_castpd_si256(kk);
  const __m256d swap = _mm256_castsi256_pd(_mm256_slli_epi64(q, 63));
  const __m256i two = _mm256_set1_epi64x(2);
  const __m256d sin_sign = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(q, two), 62));
  const __m256d cos_sign =
      _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(_mm256_add_epi64(q, _mm256_set1_epi64x(1)), two), 62));
  sin_x = _mm256_xor_pd(_mm256_blendv_pd(sin_r, cos_r, swap), sin_sign);
  cos_x = _mm256_xor_pd(_mm256_blendv_pd(cos_r, sin_r, swap), cos_sign);
}

TAVLIN_AVX2 void pass_avx2(const ModeTerms& m, const Fused& f, const pyl::Buffer1D& t, double* re_row,
                           double* im_row) {
  const Py_ssize_t n = t.size();
  const bool contiguous = t.stride() == static_cast<Py_ssize_t>(sizeof(double));
  const __m256d t0 = _mm256_set1_pd(f.t0), a = _mm256_set1_pd(f.a), w = _mm256_set1_pd(f.w);
  const __m256d U_re = _mm256_set1_pd(f.U.re), U_im = _mm256_set1_pd(f.U.im);
  const __m256d V_re = _mm256_set1_pd(f.V.re), V_im = _mm256_set1_pd(f.V.im);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  for (Py_ssize_t i = f.start; i < n; i += 4) {
    const int lanes = n - i < 4 ? static_cast<int>(n - i) : 4;
    __m256d tv;
    if (lanes == 4 && contiguous) {
      tv = _mm256_loadu_pd(reinterpret_cast<const double*>(t.data()) + i);
    } else {
      alignas(32) double buf[4] = {f.t0, f.t0, f.t0, f.t0};
      for (int l = 0; l < lanes; ++l) buf[l] = t.at(i + l);
      tv = _mm256_load_pd(buf);
    }
    const __m256d x = _mm256_sub_pd(tv, t0);
    const __m256d zr = _mm256_mul_pd(a, x), zi = _mm256_mul_pd(w, x);
    const __m256d ok = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(x, abs_mask), _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ),
                      _mm256_cmp_pd(zr, _mm256_set1_pd(max_exponent), _CMP_LE_OQ)),
        _mm256_cmp_pd(_mm256_and_pd(zi, abs_mask), _mm256_set1_pd(max_phase), _CMP_LE_OQ));
    const int ok_lanes = _mm256_movemask_pd(ok);
    const int dead_lanes = _mm256_movemask_pd(_mm256_cmp_pd(zr, _mm256_set1_pd(dead_exponent), _CMP_LT_OQ));
    if ((ok_lanes & dead_lanes) == 0xF) continue;

    const __m256d E = vexp(zr);
    __m256d s, c;
    vsincos(zi, s, c);
    const __m256d h_re = _mm256_mul_pd(E, _mm256_sub_pd(_mm256_mul_pd(c, U_re), _mm256_mul_pd(s, V_im)));
    const __m256d h_im = _mm256_mul_pd(E, _mm256_add_pd(_mm256_mul_pd(c, U_im), _mm256_mul_pd(s, V_re)));
    if (lanes == 4 && ok_lanes == 0xF) {
      _mm256_storeu_pd(re_row + i, _mm256_add_pd(_mm256_loadu_pd(re_row + i), h_re));
      if (im_row) _mm256_storeu_pd(im_row + i, _mm256_add_pd(_mm256_loadu_pd(im_row + i), h_im));
      continue;
    }
    alignas(32) double hr[4], hi[4];
    _mm256_store_pd(hr, h_re);
    _mm256_store_pd(hi, h_im);
    for (int l = 0; l < lanes; ++l) {
      if (!(ok_lanes >> l & 1)) {
        add_literal(m, t, i + l, re_row, im_row);
        continue;
      }
      re_row[i + l] += hr[l];
      if (im_row) im_row[i + l] += hi[l];
    }
  }
}

bool have_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace

void add_mode(const ModeTerms& m, const pyl::Buffer1D& t, double* re_row, double* im_row) {
  if (!fusable(m)) {
    for (Py_ssize_t i = 0; i < t.size(); ++i) add_literal(m, t, i, re_row, im_row);
    return;
  }
  // Before the start both sinusoids are zero, and so is every product with
  // finite factors: those samples add nothing.
  const Cplx P = product(m.p, m.n_p), Q = product(m.q, m.n_q);
  const Fused f{m.plus.om_cplx.re, m.plus.om_cplx.im, m.plus.t0, m.plus.start,
                add(P, Q), {P.re - Q.re, P.im - Q.im}};
  if (have_avx2_fma())
    pass_avx2(m, f, t, re_row, im_row);
  else
    pass_scalar(m, f, t, re_row, im_row);
}

}  // namespace tavlin::kernel
