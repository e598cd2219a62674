// The single-sinusoid pass.
//
// With x = t - t0 the kernel's value is A exp(a x + i (w x + phi)), a = -1/tau,
// w = 2 pi f, and the C library's complex exponential forms it as
//     A (E c) + i A (E s),  E = exp(a x),  c + i s = exp(i (w x + phi)):
// the vector pass takes the same steps with the vector exp and sin/cos, within
// a few units in the last place of the sinusoid's envelope. Samples where that
// form could part from it (a non-finite time, an exponential near overflow, a
// phase beyond the range of the vector reduction), and sinusoids with
// non-finite or extreme numbers, are computed as the array expression computes
// them (sinusoid.hpp).
#include "kernel/sinusoid_pass.hpp"

#include <cmath>

#include "kernel/vector_math.hpp"

namespace tavlin::kernel {

namespace {

void add_literal(double A, Cplx i_phi, const Sinusoid& s, const pyl::Buffer1D& t, Py_ssize_t i, double* re,
                 double* im) {
  const Cplx v = value(A, i_phi, s, t.at(i));
  re[i] += v.re;
  im[i] += v.im;
}

TAVLIN_AVX2 void pass_avx2(double A, double phi, const Sinusoid& s, const pyl::Buffer1D& t, double* re,
                           double* im) {
  const Py_ssize_t n = t.size();
  const Cplx i_phi = i_times(phi);
  const V8 t0 = splat(s.t0), a = splat(s.om_cplx.re), w = splat(s.om_cplx.im), ph = splat(phi), amp = splat(A);
  const V8 abs_mask = bits(0x7fffffffffffffff);
  for (Py_ssize_t i = s.start; i < n; i += 8) {
    const int count = n - i < 8 ? static_cast<int>(n - i) : 8;
    const V8 x = sub(load_times(t, i, count, s.t0), t0);
    const V8 zr = mul(a, x), zi = add(mul(w, x), ph);
    // A non-finite time gives a non-finite phase: the phase test catches it.
    const int ok = lanes_le(zr, splat(max_exponent)) & lanes_le(bit_and(zi, abs_mask), splat(max_phase));
    // Where exp() is 0 a sample adds a zero, which changes no sum.
    if ((ok & lanes_lt(zr, splat(dead_exponent))) == 0xFF) continue;
    const V8 E = vexp(zr);
    V8 sin_z, cos_z;
    vsincos(zi, sin_z, cos_z);
    const V8 h_re = mul(amp, mul(E, cos_z)), h_im = mul(amp, mul(E, sin_z));
    add_lanes(re, im, i, count, ok, h_re, h_im, [&](Py_ssize_t j) { add_literal(A, i_phi, s, t, j, re, im); });
  }
}

}  // namespace

void add_sinusoid(double A, double phi, const Sinusoid& s, const pyl::Buffer1D& t, double* re, double* im) {
  if (vector_pass_available() && plain_amplitude(A) && std::isfinite(phi) && std::isfinite(s.om_cplx.re) &&
      std::isfinite(s.om_cplx.im)) {
    pass_avx2(A, phi, s, t, re, im);
    return;
  }
  const Cplx i_phi = i_times(phi);
  for (Py_ssize_t i = s.start; i < t.size(); ++i) add_literal(A, i_phi, s, t, i, re, im);
}

}  // namespace tavlin::kernel
