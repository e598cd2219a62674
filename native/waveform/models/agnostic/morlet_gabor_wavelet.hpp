// The Morlet-Gabor wavelet kernel: one one-sided Gaussian-windowed cosine
//     (A cos(omega d + phi)) exp(-((d / tau)^2)),  d = t - t0,  omega = (2.0*pi) f,
// zero before the first sample at or after t0. Native only; its one user is
// Morlet_Gabor_wavelets.
#pragma once
#include "waveform.hpp"

namespace tavlin {

// Adds the wavelet into the real sum `sum` (len(t) contiguous doubles) in a
// single pass over the samples from its start on, without the interpreter
// lock when it is long (`sum` out of reach of Python code meanwhile); the
// wavelet has no imaginary part. False with an exception set: NumPy's pi not found, or a
// time array that cannot place the start sample (ValueError).
bool morlet_gabor_wavelet(double A, double f, double tau, double phi, double t0, const pyl::Buffer1D& t,
                          double* sum);

}  // namespace tavlin
