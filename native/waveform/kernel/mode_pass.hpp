// One ringdown mode added into polarisation rows in a single pass over the
// samples, with no temporary arrays. Two forms of a mode:
//
// ModeTerms, a pair of sinusoids with complex factors:
//     h(t) = D+(t) * p[0] * p[1] ... + D-(t) * q[0] * q[1] ...
// D+ and D- being two unit-amplitude, zero-phase kernel sinusoids (sinusoid.hpp)
// and the products taken left to right, as the whole-array expression
// (D+ * S+) * a + ((D- * S-) * conj(a)) * (-1)**l and its variants take them.
//
// PartTerms, one sinusoid whose real and imaginary parts carry factors of
// their own:
//     h(t) = X * Re D(t) + (Y * Im D(t)) * 1j,   D = A exp(om_cplx (t - t0) + 1j phi),
// as the whole-array expression X * D.real + Y * D.imag * 1j takes it.
#pragma once
#include "kernel/sinusoid.hpp"

namespace tavlin::kernel {

struct ModeTerms {
  Sinusoid plus;
  Sinusoid minus;
  Cplx p[3];
  int n_p;
  Cplx q[3];
  int n_q;
};

struct PartTerms {
  Sinusoid d;
  double A;
  double phi;
  Cplx X;
  Cplx Y;
};

// re_row[i] += Re h(t[i]) and, when im_row is not null, im_row[i] += Im h(t[i])
// for every sample. Rows hold len(t) contiguous doubles.
void add_mode(const ModeTerms& mode, const pyl::Buffer1D& t, double* re_row, double* im_row);
void add_mode(const PartTerms& mode, const pyl::Buffer1D& t, double* re_row, double* im_row);

}  // namespace tavlin::kernel
