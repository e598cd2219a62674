"""The plain scalar C loops the benchmarks time the native passes against:
one libm exp and one sincos (wavelets: one exp and one cos) per sample per
component, compiled in the run."""

import ctypes
import pathlib
import shutil
import subprocess

import numpy as np

SOURCE = r"""
#define _GNU_SOURCE
#include <math.h>
#include <time.h>

/* Per mode: t0, -1/tau, 2 pi f, U = P + Q, V = P - Q (complex); adds
   E (c U - s Im V) and E (c Im U + s Re V) into the two rows. */
void modes(const double* t, long n, long n_modes, const double* par, double* re, double* im) {
  for (long k = 0; k < n_modes; ++k) {
    const double* p = par + 7 * k;
    for (long i = 0; i < n; ++i) {
      const double x = t[i] - p[0];
      if (x < 0) continue;
      double s, c;
      const double E = exp(p[1] * x);
      sincos(p[2] * x, &s, &c);
      re[i] += E * (c * p[3] - s * p[6]);
      im[i] += E * (c * p[4] + s * p[5]);
    }
  }
}

/* The best time of one call of modes(), in seconds, over `rounds` rounds of
   `reps` calls each, timed here so that no call overhead is counted. */
double modes_timed(const double* t, long n, long n_modes, const double* par, double* re, double* im, long reps,
                   long rounds) {
  double best = 1e300;
  for (long r = 0; r < rounds; ++r) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long k = 0; k < reps; ++k) modes(t, n, n_modes, par, re, im);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const double seconds = (b.tv_sec - a.tv_sec) + 1e-9 * (b.tv_nsec - a.tv_nsec);
    if (seconds < best) best = seconds;
  }
  return best / reps;
}

/* Per wavelet: t0, A, 2 pi f, phi, 1/tau; adds A cos(w d + phi) exp(-(d/tau)^2). */
void wavelets(const double* t, long n, long n_wavelets, const double* par, double* row) {
  for (long k = 0; k < n_wavelets; ++k) {
    const double* p = par + 5 * k;
    for (long i = 0; i < n; ++i) {
      const double d = t[i] - p[0];
      if (d < 0) continue;
      const double q = d * p[4];
      row[i] += p[1] * cos(p[2] * d + p[3]) * exp(-(q * q));
    }
  }
}
"""


def build(directory):
    """The loops as ctypes functions (attributes `modes`, `modes_timed`, `wavelets`), or None without a C
    compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        return None
    source = pathlib.Path(directory) / "scalar_loop.c"
    library = pathlib.Path(directory) / "scalar_loop.so"
    source.write_text(SOURCE)
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(library), str(source), "-lm"], check=True)
    lib = ctypes.CDLL(str(library))
    pointer = np.ctypeslib.ndpointer(dtype=np.float64, flags="C_CONTIGUOUS")
    lib.modes.restype = lib.wavelets.restype = None
    lib.modes.argtypes = [pointer, ctypes.c_long, ctypes.c_long, pointer, pointer, pointer]
    lib.wavelets.argtypes = [pointer, ctypes.c_long, ctypes.c_long, pointer, pointer]
    lib.modes_timed.restype = ctypes.c_double
    lib.modes_timed.argtypes = lib.modes.argtypes + [ctypes.c_long, ctypes.c_long]
    return lib
