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
// argument of the sine and cosine as the array expression adds it; a lone
// sinusoid D has it with U = V = A.
// The array expression gives the same values to within a few units in the
// last place of the mode's envelope. Samples where that form could part from
// it (a non-finite time, an exponential near overflow, a phase beyond the
// range of the vector reduction), and modes with non-finite or extreme
// factors, are computed as the array expression computes them (sinusoid.hpp),
// so IEEE special values come out as it gives them.
#include "kernel/mode_pass.hpp"

#include <cfloat>
#include <cmath>

#include "kernel/vector_math.hpp"

namespace tavlin::kernel {

namespace {

// The largest exponent of the fused form, well below overflow also after the
// products with factors of up to 2^32 each.
constexpr double max_exponent = 600.0;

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

Cplx literal(const SinusoidTerms& m, Py_ssize_t i, double t) {
  return i < m.d.start ? Cplx{0.0, 0.0} : value(m.A, i_times(m.phi), m.d, t);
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

// A lone amplitude may lie far outside the factors' range (strain amplitudes
// of 1e-21) without losing the fused form its accuracy.
bool fusable(const SinusoidTerms& m) {
  return std::isfinite(m.d.om_cplx.re) && std::isfinite(m.d.om_cplx.im) && plain_amplitude(m.A);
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

// ---- AVX2 pass: eight samples at a time (vector_math.hpp). ------------------------

// Today's exact evaluation of the octets from sample i to sample `end`.
template <class M>
TAVLIN_AVX2 void exact_octets(const M& m, const Fused& f, const pyl::Buffer1D& t, Py_ssize_t i, Py_ssize_t end,
                              double* re_row, double* im_row) {
  const V8 t0 = splat(f.t0), a = splat(f.a), w = splat(f.w), phi = splat(f.phi);
  const V8 U_re = splat(f.U.re), U_im = splat(f.U.im), V_re = splat(f.V.re), V_im = splat(f.V.im);
  const V8 abs_mask = bits(0x7fffffffffffffff);
  for (; i < end; i += 8) {
    const int count = end - i < 8 ? static_cast<int>(end - i) : 8;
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
    add_lanes(re_row, im_row, i, count, ok, h_re, h_im, [&](Py_ssize_t j) { add_literal(m, t, j, re_row, im_row); });
  }
}

// The recurrence. Samples are taken in blocks of `block_steps` octets from
// the start sample on. The first octet of a block (its anchors) is evaluated
// exactly, and the sample k octets further on is its anchor times
// exp(om_cplx * (8 k dt)), the powers formed once per call: no error
// accumulates along a block. A block takes this form only when the bound of
// its deviation from the exact values, relative to the mode's largest
// envelope, is below `recurrence_budget`; otherwise, or wherever a sample
// of the block lies off the uniform grid by more than that bound allows,
// the block is evaluated exactly. The bound holds the rounding of the phase
// and of the exponent in both forms (a few units in the last place of
// om_cplx x) and each sample's distance from anchor + 8 k dt, all weighted
// by the envelope of the block: a grid far from zero (GPS times) fails it
// from the first block on, a grid near zero fails it where a fast mode is
// still loud late.
constexpr int block_steps = 32;
constexpr double recurrence_budget = 4e-15;
constexpr double unit_roundoff = 0x1p-53;

struct Recurrence {
  double dt;
  double E_max;   // the largest envelope exp(a x) over the filled samples
  double growth;  // how far the envelope may grow along a block (1 when it decays)
  double rate;    // |a| + |w|
  alignas(32) double P_re[block_steps];
  alignas(32) double P_im[block_steps];
  alignas(32) double step[block_steps];  // 8 k dt, as the powers take it
};

// Whether the mode may take the recurrence on this grid at all, and its
// constants if so.
TAVLIN_AVX2 bool recurrence_setup(const Fused& f, const pyl::Buffer1D& t, Recurrence& r) {
  const Py_ssize_t n = t.size();
  if (n - f.start < 4 * 8) return false;
  const double t_first = t.at(0), t_last = t.at(n - 1);
  r.dt = (t_last - t_first) / static_cast<double>(n - 1);
  if (!(r.dt > 0.0 && r.dt <= DBL_MAX)) return false;
  const double span = 8.0 * block_steps * r.dt;
  if (!(std::fabs(f.w) * span <= max_phase && std::fabs(f.a) * span <= 64.0)) return false;
  const double z_first = f.a * (t.at(f.start) - f.t0), z_last = f.a * (t_last - f.t0);
  const double z_max = z_first > z_last ? z_first : z_last;
  if (!(z_max <= max_exponent) || !(z_first >= dead_exponent || z_last >= dead_exponent)) return false;
  r.E_max = std::exp(z_max);
  r.rate = std::fabs(f.a) + std::fabs(f.w);
  for (int k = 0; k < block_steps; ++k) r.step[k] = (8.0 * k) * r.dt;
  r.growth = 1.0;
  for (int k = 0; k < block_steps; k += 8) {
    const V8 x = load(r.step + k);
    const V8 E = vexp(mul(splat(f.a), x));
    V8 s, c;
    vsincos(mul(splat(f.w), x), s, c);
    store(r.P_re + k, mul(E, c));
    store(r.P_im + k, mul(E, s));
  }
  if (f.a > 0.0) r.growth = std::exp(f.a * r.step[block_steps - 1]);
  return true;
}

// The largest of the lanes (none of them NaN).
TAVLIN_V8 double lanes_max(V8 v) {
  alignas(32) double l[8];
  store(l, v);
  double m = l[0];
  for (int j = 1; j < 8; ++j) m = l[j] > m ? l[j] : m;
  return m;
}

// One block of `steps` octets from sample i (the last one possibly short);
// false when it must be evaluated exactly.
TAVLIN_AVX2 bool recurrence_block(const Fused& f, const Recurrence& r, const pyl::Buffer1D& t,
                                  Py_ssize_t i, int steps, double* re_row, double* im_row) {
  const Py_ssize_t n = t.size();
  const int count0 = n - i < 8 ? static_cast<int>(n - i) : 8;
  if (count0 < 8) return false;
  const V8 t_anchor = load_times(t, i, 8, f.t0);
  const V8 x = sub(t_anchor, splat(f.t0));
  const V8 zr = mul(splat(f.a), x), zi = add(mul(splat(f.w), x), splat(f.phi));
  const V8 abs_mask = bits(0x7fffffffffffffff);
  if ((lanes_le(zr, splat(max_exponent)) & lanes_le(bit_and(zi, abs_mask), splat(max_phase))) != 0xFF) return false;
  const V8 E = vexp(zr);
  const double E_block = lanes_max(E) * r.growth;
  if (E_block == 0.0 && f.a <= 0.0) return true;  // nothing left above underflow
  // Phase and exponent rounding of both forms at the far end of the block,
  // then what is left of the budget for the distance from the grid.
  const double x_far = lanes_max(bit_and(x, abs_mask)) + r.step[steps - 1] + 8.0 * r.dt;
  const double rounding =
      unit_roundoff * (6.0 * r.rate * x_far + 4.0 * std::fabs(f.phi) + 16.0) * (E_block / r.E_max);
  // The distance enters to first order only while rate * distance is small;
  // the cap also keeps a sample that strays far from a faint anchor (whose
  // own envelope the block's bound would not hold) out of the block.
  double room = (recurrence_budget - rounding) * (r.E_max / E_block) / r.rate;
  if (room > 0x1p-20 / r.rate) room = 0x1p-20 / r.rate;
  if (!(room > 0.0)) return false;
  // Every sample within `room` of its anchor plus 8 k dt (false for NaN).
  const V8 limit = splat(room);
  const bool contiguous = t.stride() == static_cast<Py_ssize_t>(sizeof(double));
  for (int k = 1; k < steps; ++k) {
    const Py_ssize_t j = i + 8 * k;
    const int count = n - j < 8 ? static_cast<int>(n - j) : 8;
    V8 tj;
    if (count == 8 && contiguous) {
      tj = load(reinterpret_cast<const double*>(t.data()) + j);
    } else {
      alignas(32) double buf[8], anchor[8];
      store(anchor, t_anchor);
      for (int l = 0; l < 8; ++l) buf[l] = l < count ? t.at(j + l) : anchor[l] + r.step[k];
      tj = load(buf);
    }
    const V8 off = bit_and(sub(sub(tj, t_anchor), splat(r.step[k])), abs_mask);
    if (lanes_le(off, limit) != 0xFF) return false;
  }
  V8 s, c;
  vsincos(zi, s, c);
  const V8 z_re = mul(E, c), z_im = mul(E, s);
  const V8 U_re = splat(f.U.re), U_im = splat(f.U.im), V_re = splat(f.V.re), V_im = splat(f.V.im);
  for (int k = 0; k < steps; ++k) {
    const Py_ssize_t j = i + 8 * k;
    const int count = n - j < 8 ? static_cast<int>(n - j) : 8;
    const V8 p_re = splat(r.P_re[k]), p_im = splat(r.P_im[k]);
    const V8 y_re = fnma(z_im, p_im, mul(z_re, p_re)), y_im = fma(z_im, p_re, mul(z_re, p_im));
    const V8 h_re = fnma(y_im, V_im, mul(y_re, U_re));
    const V8 h_im = fma(y_im, V_re, mul(y_re, U_im));
    add_lanes(re_row, im_row, j, count, 0xFF, h_re, h_im, [](Py_ssize_t) {});
  }
  return true;
}

template <class M>
TAVLIN_AVX2 void pass_avx2(const M& m, const Fused& f, const pyl::Buffer1D& t, double* re_row,
                           double* im_row) {
  const Py_ssize_t n = t.size();
  Recurrence r;
  if (!recurrence_setup(f, t, r)) {
    exact_octets(m, f, t, f.start, n, re_row, im_row);
    return;
  }
  constexpr Py_ssize_t block = 8 * block_steps;
  for (Py_ssize_t i = f.start; i < n; i += block) {
    const Py_ssize_t end = n - i < block ? n : i + block;
    const int steps = static_cast<int>((end - i + 7) / 8);
    if (!recurrence_block(f, r, t, i, steps, re_row, im_row)) exact_octets(m, f, t, i, end, re_row, im_row);
  }
}

template <class M>
void add_fused(const M& m, const Fused& f, const pyl::Buffer1D& t, double* re_row, double* im_row) {
  if (vector_math_available())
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

void add_mode(const SinusoidTerms& m, const pyl::Buffer1D& t, double* re_row, double* im_row) {
  if (!fusable(m)) {
    add_all_literal(m, t, re_row, im_row);
    return;
  }
  const Fused f{m.d.om_cplx.re, m.d.om_cplx.im, m.phi, m.d.t0, m.d.start, real(m.A), real(m.A)};
  add_fused(m, f, t, re_row, im_row);
}

}  // namespace tavlin::kernel
