// The wavelet kernel, its steps in the order of the array expression
//     A * cos(omega * d + phi) * exp(-(d / tau) ** 2)
// in the C library per sample, or eight samples at a time with the vector exp
// and cosine, within a few units in the last place of the wavelet's envelope.
// Samples the vector form could get wrong (a non-finite time or exponent, a
// phase beyond the range of the vector reduction), and wavelets with
// non-finite or extreme numbers, take the per-sample form.
//
// On a grid uniform to the last place the vector pass steps from exact
// anchors (kernel/recurrence.hpp). With q = d / tau and sigma_k = s_k / tau,
// the wavelet s_k after an anchor is
//     Re[A exp(-q_a^2 + i(omega d_a + phi)) * exp(-sigma_k^2 + i omega s_k)
//        * exp(-2 q_a sigma_k)],
// the middle factor a power formed once per call and the last one a real
// power of exp(-2 q_a sigma_1) per lane, taken afresh every eighth octet so
// that its error stays within a few units in the last place. Each sample's
// own exponent and phase, formed as the exact pass forms them, are applied
// to first order as their offsets from what the recurrence stands for. The
// rounding of the Gaussian's exponent -q^2 is of order q^2 ulp, which the
// Gaussian exp(-q^2) bounds to below one ulp of A; so all samples keep their
// values to a few units in the last place of A without any bound of the
// block's own. Blocks whose far end is fainter than a normal number, or
// whose anchors lie before t0, are evaluated exactly, and so skip what the
// exact pass skips.
#include "models/agnostic/morlet_gabor_wavelet.hpp"

#include <cmath>

#include "kernel/recurrence.hpp"
#include "kernel/sinusoid.hpp"
#include "kernel/unlocked_pass.hpp"
#include "kernel/vector_math.hpp"

namespace tavlin {

namespace {

using namespace kernel;

struct Wavelet {
  double A, omega, tau, phi, t0;
};

double value(const Wavelet& w, double t) {
  const double d = t - w.t0;
  const double q = d / w.tau;
  return (w.A * std::cos(w.omega * d + w.phi)) * std::exp(-(q * q));
}

// The exact pass over the octets from sample i to sample `end`.
TAVLIN_AVX2 void exact_octets(const Wavelet& w, const pyl::Buffer1D& t, Py_ssize_t i, Py_ssize_t end,
                              double* sum) {
  const V8 t0 = splat(w.t0), omega = splat(w.omega), phi = splat(w.phi), tau = splat(w.tau), A = splat(w.A);
  const V8 abs_mask = bits(0x7fffffffffffffff), sign = bits(static_cast<long long>(0x8000000000000000ULL));
  for (; i < end; i += 8) {
    const int count = end - i < 8 ? static_cast<int>(end - i) : 8;
    const V8 d = sub(load_times(t, i, count, w.t0), t0);
    const V8 arg = add(mul(omega, d), phi);
    const V8 q = div(d, tau);
    const V8 exponent = bit_xor(mul(q, q), sign);
    // A non-finite time gives a non-finite phase, a NaN exponent fails its test.
    const int ok = lanes_le(bit_and(arg, abs_mask), splat(max_phase)) & lanes_le(exponent, splat(0.0));
    // Where exp() is 0 a sample adds a zero (A cos is finite here), which changes no sum.
    if ((ok & lanes_lt(exponent, splat(dead_exponent))) == 0xFF) continue;
    V8 sin_arg, cos_arg;
    vsincos(arg, sin_arg, cos_arg);
    const V8 h = mul(mul(A, cos_arg), vexp(exponent));
    add_lanes(sum, nullptr, i, count, ok, h, h, [&](Py_ssize_t j) { sum[j] += value(w, t.at(j)); });
  }
}

struct Steps : Grid {
  double inv_tau;
  alignas(32) double sigma[block_steps];  // s_k / tau
  alignas(32) double u[block_steps];      // sigma_k^2
  alignas(32) double s_im[block_steps];   // omega s_k
  alignas(32) double P_re[block_steps];   // exp(-sigma_k^2 + i omega s_k)
  alignas(32) double P_im[block_steps];
};

// Whether the wavelet may step along this grid, and its powers if so.
TAVLIN_AVX2 bool steps_setup(const Wavelet& w, Py_ssize_t start, const pyl::Buffer1D& t, Steps& r) {
  if (!(std::fabs(w.tau) >= 0x1p-500 && std::fabs(w.tau) <= 0x1p500)) return false;
  if (!grid_setup(t, start, r)) return false;
  const double span = 8.0 * r.steps * r.dt;
  if (!(std::fabs(w.omega) * span <= max_phase)) return false;
  r.inv_tau = 1.0 / w.tau;
  for (int k = 0; k < r.steps; k += 8) {
    const V8 x = load(r.step + k);
    const V8 sigma = mul(x, splat(r.inv_tau)), u = mul(sigma, sigma), zi = mul(splat(w.omega), x);
    store(r.sigma + k, sigma);
    store(r.u + k, u);
    store(r.s_im + k, zi);
    // Far powers may underflow: no block reaching them takes the recurrence.
    const V8 E = vexp(bit_xor(u, bits(static_cast<long long>(0x8000000000000000ULL))));
    V8 s, c;
    vsincos(zi, s, c);
    store(r.P_re + k, mul(E, c));
    store(r.P_im + k, mul(E, s));
  }
  return true;
}

// The octets after the anchors of the block from sample i.
template <bool fast>
TAVLIN_AVX2 void along_anchors(const Wavelet& w, const Steps& r, const pyl::Buffer1D& t, Py_ssize_t i, V8 arg_a,
                               V8 u_a, V8 q_a, V8 Z_re, V8 Z_im, double* sum, bool& uniform) {
  const V8 t0 = splat(w.t0), omega = splat(w.omega), phi = splat(w.phi), inv_tau = splat(r.inv_tau);
  const V8 abs_mask = bits(0x7fffffffffffffff), limit = splat(max_offset);
  const V8 two_q_a = add(q_a, q_a);
  const V8 minus_two_q_a = bit_xor(two_q_a, bits(static_cast<long long>(0x8000000000000000ULL)));
  const V8 R = vexp(mul(minus_two_q_a, splat(r.sigma[1])));
  V8 G = splat(1.0);
  along_block(
      r, i, t.size(), uniform,
      [&](int k, Py_ssize_t j, int count) TAVLIN_V8_LAMBDA {
        const int valid = (1 << count) - 1;
        G = (k & 7) == 0 ? vexp(mul(minus_two_q_a, splat(r.sigma[k]))) : mul(G, R);
        const V8 x = sub(load_times(t, j, count, w.t0), t0);
        const V8 zi = add(mul(omega, x), phi);
        const V8 e = offset<fast>(zi, arg_a, splat(r.s_im[k]));
        // The Gaussian's exponent is -u; the recurrence stands for
        // -(u_a + sigma_k^2 + 2 q_a sigma_k).
        const V8 q = mul(x, inv_tau);
        const V8 d = fnma(q, q, fma(two_q_a, splat(r.sigma[k]), add(u_a, splat(r.u[k]))));
        // NaN in either (a non-finite time) fails the test.
        if ((lanes_le(bit_and(d, abs_mask), limit) & lanes_le(bit_and(e, abs_mask), limit) & valid) != valid)
          return false;
        const V8 P_re = splat(r.P_re[k]), P_im = splat(r.P_im[k]);
        const V8 W_re = fnma(Z_im, P_im, mul(Z_re, P_re)), W_im = fma(Z_im, P_re, mul(Z_re, P_im));
        const V8 h = mul(G, fnma(W_im, e, fma(W_re, d, W_re)));
        add_lanes(sum, nullptr, j, count, 0xFF, h, h, [](Py_ssize_t) {});
        return true;
      },
      [&](Py_ssize_t j, Py_ssize_t end) { exact_octets(w, t, j, end, sum); });
}

// One block from sample i: false when its anchors cannot be used.
TAVLIN_AVX2 bool steps_block(const Wavelet& w, const Steps& r, const pyl::Buffer1D& t, Py_ssize_t i, double* sum,
                             bool& uniform) {
  if (t.size() - i < 8) return false;
  const V8 t0 = splat(w.t0), omega = splat(w.omega), phi = splat(w.phi), tau = splat(w.tau), A = splat(w.A);
  const V8 abs_mask = bits(0x7fffffffffffffff), sign = bits(static_cast<long long>(0x8000000000000000ULL));
  const V8 x_a = sub(load_times(t, i, 8, w.t0), t0);
  const V8 arg_a = add(mul(omega, x_a), phi);
  const V8 q_a = div(x_a, tau);
  const V8 u_a = mul(q_a, q_a);
  // The far end of the block: its Gaussian normal, its phase in range (both
  // ends of a block bound the samples between, x_a >= 0 making the Gaussian
  // fall along it); the comparisons are false for NaN.
  const double far = r.step[r.steps - 1];
  const V8 q_far = mul(add(x_a, splat(far)), splat(r.inv_tau));
  const double s_far = std::fabs(r.s_im[r.steps - 1]);
  if ((lanes_le(splat(0.0), x_a) & lanes_le(mul(q_far, q_far), splat(-(min_exponent + 1.0))) &
       lanes_le(add(bit_and(arg_a, abs_mask), splat(s_far)), splat(max_phase * 0.5))) != 0xFF)
    return false;
  V8 s, c;
  vsincos(arg_a, s, c);
  const V8 g = vexp(bit_xor(u_a, sign));
  // The anchors as the exact pass gives them, to the bit.
  const V8 Z_re = mul(mul(A, c), g), Z_im = mul(mul(A, s), g);
  add_lanes(sum, nullptr, i, 8, 0xFF, Z_re, Z_re, [](Py_ssize_t) {});
  // Past the first block each anchor's phase outweighs every step's.
  if (lanes_le(splat(s_far), bit_and(arg_a, abs_mask)) == 0xFF)
    along_anchors<true>(w, r, t, i, arg_a, u_a, q_a, Z_re, Z_im, sum, uniform);
  else
    along_anchors<false>(w, r, t, i, arg_a, u_a, q_a, Z_re, Z_im, sum, uniform);
  return true;
}

TAVLIN_AVX2 void pass_avx2(const Wavelet& w, Py_ssize_t start, const pyl::Buffer1D& t, double* sum) {
  const Py_ssize_t n = t.size();
  Steps r;
  if (!steps_setup(w, start, t, r)) {
    exact_octets(w, t, start, n, sum);
    return;
  }
  for_blocks(
      r, start, n, [&](Py_ssize_t i, bool& uniform) { return steps_block(w, r, t, i, sum, uniform); },
      [&](Py_ssize_t i, Py_ssize_t end) { exact_octets(w, t, i, end, sum); });
}

}  // namespace

bool morlet_gabor_wavelet(double A, double f, double tau, double phi, double t0, const pyl::Buffer1D& t,
                          double* sum) {
  Wavelet w{A, 0.0, tau, phi, t0};
  Py_ssize_t t_start_idx;
  if (!angular_frequency(f, w.omega) || !start_sample("morlet_gabor_wavelet", t0, t, t_start_idx)) return false;
  UnlockedPass unlocked(t.size() - t_start_idx, 1);
  if (!unlocked.start(t)) return false;
  if (vector_math_available() && plain_amplitude(A) && std::isfinite(w.omega) && std::isfinite(phi)) {
    pass_avx2(w, t_start_idx, t, sum);
    return true;
  }
  for (Py_ssize_t k = t_start_idx; k < t.size(); ++k) sum[k] += value(w, t.at(k));
  return true;
}

}  // namespace tavlin
