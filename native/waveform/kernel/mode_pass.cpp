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
// On a grid uniform to the last place, the vector pass replaces most
// exponentials and sine-cosine pairs by one complex product a sample (the
// recurrence below), within a few units in the last place of the envelope;
// the portable pass always evaluates every sample.
#include "kernel/mode_pass.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "kernel/recurrence.hpp"
#include "kernel/vector_math.hpp"
#include "numpy.hpp"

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
void pass_scalar(const M& m, const Fused& f, const pyl::Buffer1D& t, Py_ssize_t begin, Py_ssize_t end,
                 double* re_row, double* im_row) {
  for (Py_ssize_t i = begin; i < end; ++i) {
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

// The recurrence (recurrence.hpp). The sample k octets after its anchor is
// the anchor times the power exp(om_cplx * s_k). The recurrence thus stands
// for exp(z_a + (a s_k + i w s_k)), z_a the anchor's exponent; the sample's
// own exponent z, formed as the exact pass forms it, differs from that sum by
// the rounding of both and by how far the sample lies from anchor + s_k. That
// difference d is taken exactly (offset()) and applied to first order,
// exp(d) = 1 + d. So every sample keeps its value to a few units in the last
// place of its own magnitude, on any grid that is uniform to that order; an
// octet beyond it, or one whose samples the exact pass hands to the C
// library, is evaluated exactly.
struct Recurrence : Grid {
  double E_max;   // the largest envelope exp(a x) over the filled samples, 0 when unknown
  double growth;  // how far the envelope may grow along a block (1 when it decays)
  double rate;    // |a| + |w|
  alignas(32) double s_re[block_steps];  // a s_k
  alignas(32) double s_im[block_steps];  // w s_k
  alignas(32) double P_re[block_steps];
  alignas(32) double P_im[block_steps];
};

// Whether the mode may take the recurrence on this grid, and its powers if so.
TAVLIN_AVX2 bool recurrence_setup(const Fused& f, const pyl::Buffer1D& t, Recurrence& r) {
  if (!grid_setup(t, f.start, r)) return false;
  const double t_last = t.at(t.size() - 1);
  // Blocks no longer than the mode's envelope changes by e^64 along (a fast
  // damping on a coarse grid takes short blocks), of at least two octets.
  const double octet = 8.0 * r.dt, reach = 64.0 / (std::fabs(f.a) * octet);
  if (reach < r.steps) {
    if (!(reach >= 2.0)) return false;
    r.steps = static_cast<int>(reach);
  }
  const double span = octet * r.steps;
  if (!(std::fabs(f.w) * span <= max_phase && std::fabs(f.a) * span <= 64.0)) return false;
  const double z_first = f.a * (t.at(f.start) - f.t0), z_last = f.a * (t_last - f.t0);
  const double z_max = z_first > z_last ? z_first : z_last;
  r.E_max = z_max <= max_exponent && z_max >= min_exponent ? std::exp(z_max) : 0.0;
  r.growth = f.a > 0.0 ? std::exp(f.a * span) : 1.0;
  r.rate = std::fabs(f.a) + std::fabs(f.w);
  for (int k = 0; k < r.steps; k += 8) {
    const V8 x = load(r.step + k);
    const V8 zr = mul(splat(f.a), x), zi = mul(splat(f.w), x);
    store(r.s_re + k, zr);
    store(r.s_im + k, zi);
    const V8 E = vexp(zr);
    V8 s, c;
    vsincos(zi, s, c);
    store(r.P_re + k, mul(E, c));
    store(r.P_im + k, mul(E, s));
  }
  return true;
}

struct Anchors {
  V8 zr, zi;         // the anchors' exponents
  V8 zG_re, zG_im;   // their values times G = U_re + i V_im
  V8 zH_re, zH_im;   // and times H = U_im - i V_re
};

// The octets after the anchors of the block from sample i.
template <bool fast, class M>
TAVLIN_AVX2 void along_anchors(const M& m, const Fused& f, const Recurrence& r, const pyl::Buffer1D& t,
                               Py_ssize_t i, const Anchors& an, double* re_row, double* im_row, bool& uniform) {
  const V8 t0 = splat(f.t0), a = splat(f.a), w = splat(f.w), phi = splat(f.phi);
  const V8 abs_mask = bits(0x7fffffffffffffff), limit = splat(max_offset);
  along_block(
      r, i, t.size(), uniform,
      [&](int k, Py_ssize_t j, int count) TAVLIN_V8_LAMBDA {
        const int valid = (1 << count) - 1;
        const V8 x = sub(load_times(t, j, count, f.t0), t0);
        const V8 zr = mul(a, x), zi = add(mul(w, x), phi);
        const V8 e_re = offset<fast>(zr, an.zr, splat(r.s_re[k])), e_im = offset<fast>(zi, an.zi, splat(r.s_im[k]));
        // Ordered comparisons: false for a NaN offset (a non-finite time).
        if ((lanes_le(bit_and(e_re, abs_mask), limit) & lanes_le(bit_and(e_im, abs_mask), limit) & valid) != valid)
          return false;
        const V8 P_re = splat(r.P_re[k]), P_im = splat(r.P_im[k]);
        const V8 q_re = fma(P_re, e_re, fnma(P_im, e_im, P_re)), q_im = fma(P_im, e_re, fma(P_re, e_im, P_im));
        add_lanes(re_row, im_row, j, count, 0xFF, fnma(an.zG_im, q_im, mul(an.zG_re, q_re)),
                  fnma(an.zH_im, q_im, mul(an.zH_re, q_re)), [](Py_ssize_t) {});
        return true;
      },
      [&](Py_ssize_t j, Py_ssize_t end) { exact_octets(m, f, t, j, end, re_row, im_row); });
}

// Where the mode is faint or slow enough, the rounding of the phase and of
// the exponent (a few units in the last place of om_cplx x, in either form)
// stays below `plain_budget` of the mode's largest envelope without the
// offsets, and so does the distance of a sample from anchor + s_k as long as
// it is below `room`: the block then takes the recurrence as it stands,
// after a check of that distance. False, with nothing added past the anchors,
// where the bound or the check fails.
constexpr double plain_budget = 4e-15;

// How far the samples of the block from sample i lie from anchor + s_k at
// most, NaN where a time is NaN (no room admits it, not even the infinite
// room of a mode that does not change). It depends on the grid alone, so the
// modes of one sum that step along the same block share it.
struct BlockOffset {
  Py_ssize_t i = -1;
  int steps = 0;
  double max = 0.0;
};

TAVLIN_AVX2 double block_offset(const Recurrence& r, const pyl::Buffer1D& t, Py_ssize_t i, V8 t_a,
                                BlockOffset& known) {
  if (known.i == i && known.steps == r.steps) return known.max;
  known = {i, r.steps, grid_offset(r, i, t.size(), t_a, [&](Py_ssize_t j, int count) TAVLIN_V8_LAMBDA {
             return load_times(t, j, count, 0.0);
           })};
  return known.max;
}

// Whether the block's samples lie close enough to anchor + s_k for the plain
// recurrence, E_block bounding the envelope along the block and x_near the
// anchors' distance from t0.
TAVLIN_AVX2 bool plain_block(const Fused& f, const Recurrence& r, const pyl::Buffer1D& t, Py_ssize_t i,
                             double E_block, double x_near, V8 t_a, BlockOffset& known) {
  if (!(r.E_max > 0.0)) return false;
  const double weight = E_block / r.E_max;
  const double x_far = x_near + 8.0 * r.steps * r.dt;
  const double rounding = 0x1p-53 * (6.0 * r.rate * x_far + 4.0 * std::fabs(f.phi) + 16.0) * weight;
  // The distance enters to first order only while rate * distance is small.
  double room = (plain_budget - rounding) / (weight * r.rate);
  if (room > 0x1p-27 / r.rate) room = 0x1p-27 / r.rate;
  return room > 0.0 && block_offset(r, t, i, t_a, known) <= room;
}

// The mode at sample j, by the plain recurrence from its anchors.
TAVLIN_V8 void plain_value(const Recurrence& r, const Anchors& an, int k, V8& h_re, V8& h_im) {
  const V8 P_re = splat(r.P_re[k]), P_im = splat(r.P_im[k]);
  h_re = fnma(an.zG_im, P_im, mul(an.zG_re, P_re));
  h_im = fnma(an.zH_im, P_im, mul(an.zH_re, P_re));
}

// How a block begins: anchors that cannot be used (nothing added), or the
// anchors added and the rest of the block to follow by the plain recurrence
// or with the offsets.
enum class Begun { Unusable, Plain, Offsets };

TAVLIN_AVX2 Begun begin_block(const Fused& f, const Recurrence& r, const pyl::Buffer1D& t, Py_ssize_t i,
                              double* re_row, double* im_row, BlockOffset& known, Anchors& an, bool& fast) {
  const Py_ssize_t n = t.size();
  if (n - i < 8) return Begun::Unusable;
  const V8 t0 = splat(f.t0), a = splat(f.a), w = splat(f.w), phi = splat(f.phi);
  const V8 abs_mask = bits(0x7fffffffffffffff);
  const V8 t_a = load_times(t, i, 8, f.t0), x_a = sub(t_a, t0);
  const V8 zr_a = mul(a, x_a), zi_a = add(mul(w, x_a), phi);
  // Exponents and phases along the block stay within the exact pass's
  // vector range when both ends of it do (the offsets below are tiny); the
  // comparisons are false for NaN.
  const double ds = r.s_re[r.steps - 1];
  const V8 zr_far = add(zr_a, splat(ds));
  if ((lanes_le(zr_a, splat(max_exponent - 1.0)) & lanes_le(splat(min_exponent + 1.0), zr_a) &
       lanes_le(zr_far, splat(max_exponent - 1.0)) & lanes_le(splat(min_exponent + 1.0), zr_far) &
       lanes_le(add(bit_and(zi_a, abs_mask), splat(std::fabs(r.s_im[r.steps - 1]))), splat(max_phase * 0.5))) != 0xFF)
    return Begun::Unusable;
  const V8 E = vexp(zr_a);
  V8 s, c;
  vsincos(zi_a, s, c);
  const V8 z_re = mul(E, c), z_im = mul(E, s);
  const V8 U_re = splat(f.U.re), U_im = splat(f.U.im), V_re = splat(f.V.re), V_im = splat(f.V.im);
  // The anchors as the exact pass gives them, to the bit.
  add_lanes(re_row, im_row, i, 8, 0xFF, mul(E, sub(mul(c, U_re), mul(s, V_im))),
            mul(E, add(mul(c, U_im), mul(s, V_re))), [](Py_ssize_t) {});
  // h = Re(z G q) + i Re(z H q), q the power times 1 + e: with G and H
  // folded into the anchors, two complex products a sample.
  const V8 zG_re = fnma(z_im, V_im, mul(z_re, U_re)), zG_im = fma(z_im, U_re, mul(z_re, V_im));
  const V8 zH_re = fma(z_im, V_re, mul(z_re, U_im)), zH_im = fnma(z_re, V_re, mul(z_im, U_im));
  // Past the first block each anchor's exponent outweighs every step's.
  fast = lanes_le(splat(std::fabs(ds)), bit_and(zr_a, abs_mask)) == 0xFF &&
         lanes_le(splat(std::fabs(r.s_im[r.steps - 1])), bit_and(zi_a, abs_mask)) == 0xFF;
  an = {zr_a, zi_a, zG_re, zG_im, zH_re, zH_im};
  return plain_block(f, r, t, i, lanes_max(E) * r.growth, lanes_max(bit_and(x_a, abs_mask)), t_a, known)
             ? Begun::Plain
             : Begun::Offsets;
}

// The rest of a block begun with the offsets to follow.
template <class M>
TAVLIN_AVX2 void offsets_block(const M& m, const Fused& f, const Recurrence& r, const pyl::Buffer1D& t,
                               Py_ssize_t i, const Anchors& an, bool fast, double* re_row, double* im_row,
                               bool& uniform) {
  if (fast)
    along_anchors<true>(m, f, r, t, i, an, re_row, im_row, uniform);
  else
    along_anchors<false>(m, f, r, t, i, an, re_row, im_row, uniform);
}

// Modes whose blocks from the same sample follow the plain recurrence into
// the same rows, their octets after the anchors still to be added: each
// sample's sum is read once, receives them in order and is written once.
struct PlainGroup {
  static constexpr int capacity = 8;
  int size = 0;
  double* re_row = nullptr;
  double* im_row = nullptr;
  const Recurrence* r[capacity];
  Anchors an[capacity];

  bool takes(double* re, double* im) const { return size == 0 || (size < capacity && re == re_row && im == im_row); }
  void push(const Recurrence& rec, const Anchors& a, double* re, double* im) {
    re_row = re;
    im_row = im;
    r[size] = &rec;
    an[size++] = a;
  }
};

// The group's octets after the anchors of the block from sample i; with
// `factor`, each sum is written times it (the group being the last to add to
// those samples), as the rows' scale would leave it. Returns the end of the
// samples written.
TAVLIN_AVX2 Py_ssize_t add_group(PlainGroup& g, Py_ssize_t i, Py_ssize_t n, const double* factor = nullptr) {
  if (g.size == 0) return i;
  const int steps = g.r[0]->steps;
  const V8 scale = splat(factor ? *factor : 1.0);
  Py_ssize_t written = i + 8 * steps < n ? i + 8 * steps : n;
  for (int k = 1; k < steps; ++k) {
    const Py_ssize_t j = i + 8 * k;
    if (j >= n) break;
    V8 h_re, h_im;
    if (n - j < 8) {
      const int count = static_cast<int>(n - j);
      for (int q = 0; q < g.size; ++q) {
        plain_value(*g.r[q], g.an[q], k, h_re, h_im);
        add_lanes(g.re_row, g.im_row, j, count, 0xFF, h_re, h_im, [](Py_ssize_t) {});
      }
      for (int l = 0; factor && l < count; ++l) {
        g.re_row[j + l] *= *factor;
        if (g.im_row) g.im_row[j + l] *= *factor;
      }
      break;
    }
    V8 re = load(g.re_row + j), im = g.im_row ? load(g.im_row + j) : splat(0.0);
    for (int q = 0; q < g.size; ++q) {
      plain_value(*g.r[q], g.an[q], k, h_re, h_im);
      re = add(re, h_re);
      im = add(im, h_im);
    }
    if (factor) {
      re = mul(re, scale);
      im = mul(im, scale);
    }
    store(g.re_row + j, re);
    if (g.im_row) store(g.im_row + j, im);
  }
  g.size = 0;
  return written;
}

// One block from sample i, at most `steps` octets: false when its anchors
// cannot be used (the block is then evaluated exactly); `uniform` turns false
// where the grid is found off uniform.
template <class M>
TAVLIN_AVX2 bool recurrence_block(const M& m, const Fused& f, const Recurrence& r, const pyl::Buffer1D& t,
                                  Py_ssize_t i, double* re_row, double* im_row, bool& uniform,
                                  BlockOffset& known) {
  Anchors an;
  bool fast;
  switch (begin_block(f, r, t, i, re_row, im_row, known, an, fast)) {
    case Begun::Unusable:
      return false;
    case Begun::Plain: {
      PlainGroup g;
      g.push(r, an, re_row, im_row);
      add_group(g, i, t.size());
      return true;
    }
    case Begun::Offsets:
      offsets_block(m, f, r, t, i, an, fast, re_row, im_row, uniform);
      return true;
  }
  return true;
}

// ---- The sum of a call's modes ----------------------------------------------------

// Fused, or false when the mode is computed as the array expression computes it.
bool fused_of(const ModeTerms& m, Fused& f) {
  if (!fusable(m)) return false;
  const Cplx P = product(m.p, m.n_p), Q = product(m.q, m.n_q);
  f = {m.plus.om_cplx.re, m.plus.om_cplx.im, 0.0, m.plus.t0, m.plus.start, add(P, Q), {P.re - Q.re, P.im - Q.im}};
  return true;
}

bool fused_of(const PartTerms& m, Fused& f) {
  if (!fusable(m)) return false;
  f = {m.d.om_cplx.re, m.d.om_cplx.im, m.phi, m.d.t0, m.d.start, mul(m.X, real(m.A)), mul(m.Y, real(m.A))};
  return true;
}

bool fused_of(const SinusoidTerms& m, Fused& f) {
  if (!fusable(m)) return false;
  f = {m.d.om_cplx.re, m.d.om_cplx.im, m.phi, m.d.t0, m.d.start, real(m.A), real(m.A)};
  return true;
}

// How a mode is evaluated: sample by sample as the array expression
// (modes with non-finite or extreme factors), by the portable pass, by the
// exact vector pass, or by the recurrence from exact anchors.
enum class Path { Literal, Scalar, Exact, Recurrence };

// A mode during the sum. Every sample below `next` has received it (the
// samples before the start receive nothing).
struct Progress {
  Path path;
  Fused f;
  Recurrence* r;
  bool uniform;
  Py_ssize_t next;
  double* re_row;
  double* im_row;
};

// Blocks of the recurrence from p.next on that end at `limit` or before.
template <class M>
TAVLIN_AVX2 void advance_blocks(const M& m, Progress& p, const pyl::Buffer1D& t, Py_ssize_t limit,
                                BlockOffset& known) {
  const Py_ssize_t n = t.size(), length = 8 * p.r->steps;
  while (p.next < n) {
    const Py_ssize_t i = p.next, end = n - i < length ? n : i + length;
    if (end > limit) return;
    // Once the grid is found off uniform, the mode is evaluated exactly.
    if (!p.uniform || !recurrence_block(m, p.f, *p.r, t, i, p.re_row, p.im_row, p.uniform, known))
      exact_octets(m, p.f, t, i, end, p.re_row, p.im_row);
    p.next = end;
  }
}

// Adds the mode to the samples from p.next up to `limit` at most, in whole
// octets or blocks of its own (counted from its start).
template <class M>
void advance(const M& m, Progress& p, const pyl::Buffer1D& t, Py_ssize_t limit, BlockOffset& known) {
  const Py_ssize_t n = t.size();
  switch (p.path) {
    case Path::Literal:
      for (; p.next < limit; ++p.next) add_literal(m, t, p.next, p.re_row, p.im_row);
      return;
    case Path::Scalar:
      if (limit > p.next) {
        pass_scalar(m, p.f, t, p.next, limit, p.re_row, p.im_row);
        p.next = limit;
      }
      return;
    case Path::Exact: {
      const Py_ssize_t end = limit >= n ? n : p.next + (limit - p.next) / 8 * 8;
      if (end > p.next) {
        exact_octets(m, p.f, t, p.next, end, p.re_row, p.im_row);
        p.next = end;
      }
      return;
    }
    case Path::Recurrence:
      advance_blocks(m, p, t, limit, known);
      return;
  }
}

// Samples [begin, end) of two rows already scaled.
struct Prescaled {
  const double* re_row;
  const double* im_row;
  Py_ssize_t begin, end;
};

// The block from sample i to `end` of every mode, all of them stepping along
// it by the recurrence: the modes that follow the plain recurrence into the
// same rows one after another are added together, octet by octet.
// With `scale`, the last group writes its samples scaled when its rows are
// scaled ones, and `scaled` tells where.
TAVLIN_AVX2 void joint_block(std::vector<Progress>& modes, const std::vector<ModeSum::Pending>& pending,
                             const pyl::Buffer1D& t, Py_ssize_t i, Py_ssize_t end, BlockOffset& known,
                             const ModeSum::Scale* scale, Prescaled& scaled) {
  const Py_ssize_t n = t.size();
  PlainGroup g;
  for (size_t k = 0; k < modes.size(); ++k) {
    Progress& p = modes[k];
    p.next = end;
    Anchors an;
    bool fast;
    const Begun begun = begin_block(p.f, *p.r, t, i, p.re_row, p.im_row, known, an, fast);
    if (begun == Begun::Plain && g.takes(p.re_row, p.im_row)) {
      g.push(*p.r, an, p.re_row, p.im_row);
      continue;
    }
    // Earlier modes' octets go in before this mode's.
    add_group(g, i, n);
    if (begun == Begun::Plain) {
      g.push(*p.r, an, p.re_row, p.im_row);
      continue;
    }
    std::visit(
        [&](const auto& m) {
          if (begun == Begun::Offsets)
            offsets_block(m, p.f, *p.r, t, i, an, fast, p.re_row, p.im_row, p.uniform);
          else
            exact_octets(m, p.f, t, i, end, p.re_row, p.im_row);
        },
        pending[k].terms);
  }
  if (scale && g.size && scale->scales(g.re_row) && (!g.im_row || scale->scales(g.im_row))) {
    scaled = {g.re_row, g.im_row, i + 8, 0};
    scaled.end = add_group(g, i, n, &scale->factor);
    if (scaled.end < scaled.begin) scaled.end = scaled.begin;
  } else {
    add_group(g, i, n);
  }
}

// Whether every mode steps by the recurrence along the same block, from
// sample i to `end` no later than `limit`.
bool in_lockstep(const std::vector<Progress>& modes, Py_ssize_t n, Py_ssize_t limit, Py_ssize_t& end) {
  if (modes.empty()) return false;
  const Progress& first = modes[0];
  if (first.path != Path::Recurrence || first.next >= n) return false;
  const Py_ssize_t i = first.next, length = 8 * first.r->steps;
  end = n - i < length ? n : i + length;
  if (end > limit) return false;
  for (const Progress& p : modes)
    if (p.path != Path::Recurrence || !p.uniform || p.next != i || p.r->steps != first.r->steps) return false;
  return true;
}

}  // namespace

// The stretches are one block long, aligned to the first mode's blocks. A
// mode may add to a stretch only where every mode before it has added, so
// that each sample receives the modes in order; a mode whose blocks are
// aligned differently lags by a block at most.
// The same loop compiled twice; neither may contract products into sums (no
// fma in either target), so both round as the plain multiplication does.
namespace {
void scale_loop(double* row, Py_ssize_t n, double factor) {
  for (Py_ssize_t i = 0; i < n; ++i) row[i] *= factor;
}
__attribute__((target("avx2"))) void scale_avx2(double* row, Py_ssize_t n, double factor) {
  for (Py_ssize_t i = 0; i < n; ++i) row[i] *= factor;
}
}  // namespace

void scale_row(double* row, Py_ssize_t n, double factor) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    scale_avx2(row, n, factor);
  else
    scale_loop(row, n, factor);
}

bool ModeSum::finish_scaled(double factor, const bool* scaled) {
  const Scale scale{factor, base_, t_.size(), base_rows_, scaled};
  return run(nullptr, &scale);
}

bool ModeSum::run(const Done* done, const Scale* scale) {
  if (!times_intact(t_)) return false;
  const Py_ssize_t n = t_.size();
  const bool vector = vector_math_available();
  // The recurrences of a few modes on the stack, of more on the heap.
  constexpr size_t few = 4;
  Recurrence near[few];
  std::unique_ptr<Recurrence[]> far(vector && pending_.size() > few ? new Recurrence[pending_.size()] : nullptr);
  Recurrence* recurrences = far ? far.get() : near;
  std::vector<Progress> modes(pending_.size());
  for (size_t k = 0; k < pending_.size(); ++k) {
    Progress& p = modes[k];
    p = {Path::Literal, {}, nullptr, true, 0, pending_[k].re_row, pending_[k].im_row};
    if (!std::visit([&p](const auto& m) { return fused_of(m, p.f); }, pending_[k].terms)) continue;
    p.next = p.f.start;
    if (!vector)
      p.path = Path::Scalar;
    else if (recurrence_setup(p.f, t_, recurrences[k]))
      p.path = Path::Recurrence, p.r = &recurrences[k];
    else
      p.path = Path::Exact;
  }
  const Py_ssize_t stretch = 8 * block_steps;
  Py_ssize_t target = modes.empty() || modes[0].next > n ? n : modes[0].next;
  Py_ssize_t zeroed = 0, finished = 0;
  BlockOffset known;
  for (;;) {
    if (rows_) {
      for (int row = 0; row < n_rows_; ++row)
        std::memset(rows_ + row * n + zeroed, 0, sizeof(double) * static_cast<size_t>(target - zeroed));
      zeroed = target;
    }
    Py_ssize_t limit = target, end;
    Prescaled scaled{nullptr, nullptr, 0, 0};
    if (in_lockstep(modes, n, limit, end))
      joint_block(modes, pending_, t_, modes[0].next, end, known, scale, scaled);
    for (size_t k = 0; k < modes.size(); ++k) {
      std::visit([&](const auto& m) { advance(m, modes[k], t_, limit, known); }, pending_[k].terms);
      if (modes[k].next < limit) limit = modes[k].next;
    }
    if (done && limit > finished) (*done)(finished, limit);
    if (scale && limit > finished) {
      for (int row = 0; row < scale->n_rows; ++row) {
        if (!scale->marked[row]) continue;
        double* h = base_ + row * n;
        if (h == scaled.re_row || h == scaled.im_row) {
          scale_row(h + finished, scaled.begin - finished, scale->factor);
          scale_row(h + scaled.end, limit - scaled.end, scale->factor);
        } else {
          scale_row(h + finished, limit - finished, scale->factor);
        }
      }
    }
    if (limit > finished) finished = limit;
    if (target >= n) break;
    target = n - target <= stretch ? n : target + stretch;
  }
  rows_ = nullptr;
  pending_.clear();
  return true;
}

}  // namespace tavlin::kernel
