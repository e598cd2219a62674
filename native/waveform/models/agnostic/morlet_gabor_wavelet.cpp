// The wavelet kernel, its steps in the order of the array expression
//     A * cos(omega * d + phi) * exp(-(d / tau) ** 2)
// in the C library per sample, or eight samples at a time with the vector exp
// and cosine, within a few units in the last place of the wavelet's envelope.
// Samples the vector form could get wrong (a non-finite time or exponent, a
// phase beyond the range of the vector reduction), and wavelets with
// non-finite or extreme numbers, take the per-sample form.
#include "models/agnostic/morlet_gabor_wavelet.hpp"

#include <cmath>

#include "kernel/sinusoid.hpp"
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

TAVLIN_AVX2 void pass_avx2(const Wavelet& w, Py_ssize_t start, const pyl::Buffer1D& t, double* sum) {
  const Py_ssize_t n = t.size();
  const V8 t0 = splat(w.t0), omega = splat(w.omega), phi = splat(w.phi), tau = splat(w.tau), A = splat(w.A);
  const V8 abs_mask = bits(0x7fffffffffffffff), sign = bits(static_cast<long long>(0x8000000000000000ULL));
  for (Py_ssize_t i = start; i < n; i += 8) {
    const int count = n - i < 8 ? static_cast<int>(n - i) : 8;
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

}  // namespace

bool morlet_gabor_wavelet(double A, double f, double tau, double phi, double t0, const pyl::Buffer1D& t,
                          double* sum) {
  Wavelet w{A, 0.0, tau, phi, t0};
  Py_ssize_t t_start_idx;
  if (!angular_frequency(f, w.omega) || !start_sample("morlet_gabor_wavelet", t0, t, t_start_idx)) return false;
  if (vector_math_available() && plain_amplitude(A) && std::isfinite(w.omega) && std::isfinite(phi)) {
    pass_avx2(w, t_start_idx, t, sum);
    return true;
  }
  for (Py_ssize_t k = t_start_idx; k < t.size(); ++k) sum[k] += value(w, t.at(k));
  return true;
}

}  // namespace tavlin
