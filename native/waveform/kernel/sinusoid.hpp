// The arithmetic of the damped-sinusoid kernel, shared by damped_sinusoid and
// by the models that fuse their mode sums into one pass over the samples.
//
// The kernel's value at a filled sample is the whole-array expression
//     A * exp(om_cplx * (t[i] - t0) + 1j * phi),  om_cplx = complex(-(1.0/tau), (2.0*pi)*f),
// evaluated as NumPy evaluates it: the real array promoted to complex before
// the product, complex products formed as (ac - bd, ad + bc), and the C
// library's complex exponential. Written out here so that IEEE special values
// (tau = 0, infinities, NaN) come out exactly as the array expression gives them.
#pragma once
#include <Python.h>

#include <complex>

#include "pylayer/buffer.hpp"

namespace tavlin::kernel {

// A complex number with the plain product, as NumPy forms it (no recovery of
// infinities as in C's Annex G).
struct Cplx {
  double re;
  double im;
};
inline Cplx mul(Cplx a, Cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cplx add(Cplx a, Cplx b) { return {a.re + b.re, a.im + b.im}; }
inline Cplx real(double x) { return {x, 0.0}; }
inline Cplx cexp(Cplx z) {
  const std::complex<double> e = std::exp(std::complex<double>(z.re, z.im));
  return {e.real(), e.imag()};
}
// 1j * phi, as the interpreter's complex-times-float product.
inline Cplx i_times(double phi) { return mul({0.0, 1.0}, real(phi)); }

// One damped sinusoid on a time array: its complex rate and where it starts.
struct Sinusoid {
  Cplx om_cplx;      // -(1.0/tau) + i (2.0*pi)*f
  double t0;         // start time
  Py_ssize_t start;  // first filled sample, in [0, len(t)]
};

// (2.0*pi)*f, with NumPy's pi read from the module's NumPy binding at each
// call. False with an exception set.
bool angular_frequency(double f, double& omega);

// The first sample at or after t0, ceil((t0 - t[0]) / (t[1] - t[0])), limited
// to [0, len(t)] (a NaN quotient fills every sample). A time array of fewer
// than two samples, or whose second sample is not after its first, raises
// ValueError naming `kernel`. False with an exception set.
bool start_sample(const char* kernel, double t0, const pyl::Buffer1D& t, Py_ssize_t& start);

// Forms om_cplx (reading np.pi from the module's NumPy binding) and the start
// sample ceil((t0 - t[0]) / (t[1] - t[0])) limited to the array. A time array
// of fewer than two samples, or whose second sample is not after its first,
// raises ValueError. False with an exception set.
bool setup(double f, double tau, double t0, const pyl::Buffer1D& t, Sinusoid& out);

// The value at a filled sample of time `t`.
inline Cplx value(double A, Cplx i_phi, const Sinusoid& s, double t) {
  const double x = t - s.t0;
  const Cplx z = add(mul(s.om_cplx, real(x)), i_phi);
  return mul(real(A), cexp(z));
}

// The unit-amplitude, zero-phase sinusoid at sample i (zero before the start).
inline Cplx unit_value(const Sinusoid& s, Py_ssize_t i, double t) {
  return i < s.start ? Cplx{0.0, 0.0} : value(1.0, i_times(0.0), s, t);
}

}  // namespace tavlin::kernel
