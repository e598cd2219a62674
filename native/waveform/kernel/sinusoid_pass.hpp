// One damped sinusoid of the kernel, A exp(om_cplx (t - t0) + i phi) from its
// start sample on, added into a complex sum in a single pass over the samples
// with no temporary arrays.
#pragma once
#include "kernel/sinusoid.hpp"

namespace tavlin::kernel {

// re[i] += Re and im[i] += Im of the sinusoid at every sample from s.start on;
// re and im hold len(t) contiguous doubles each.
void add_sinusoid(double A, double phi, const Sinusoid& s, const pyl::Buffer1D& t, double* re, double* im);

}  // namespace tavlin::kernel
