// The NumPy array C interface for every source of Tavlin.waveform: one table
// of NumPy's functions for the whole module, defined in numpy.cpp. Include
// this header instead of <numpy/arrayobject.h>.
#pragma once
#include <Python.h>

#include <cfenv>
#include <complex>
#if defined(__x86_64__) && defined(__SSE2__)
#include <xmmintrin.h>
#endif

#define PY_ARRAY_UNIQUE_SYMBOL tavlin_waveform_ARRAY_API
#ifndef TAVLIN_NUMPY_TABLE_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "pylayer/buffer.hpp"
#include "pylayer/ref.hpp"

namespace tavlin {

// Fills the table from NumPy's core module; 0, or -1 with an exception set.
int import_numpy_api();

// True once the table is filled (filling it on first use); false with an
// exception set when NumPy cannot be imported.
inline bool numpy_api_ready() { return PyArray_API != nullptr || import_numpy_api() == 0; }

// The floating-point flags NumPy reports an operation by: division by zero,
// overflow, underflow, invalid. On x86-64 doubles are computed by the SSE
// unit, whose flags are read and cleared through MXCSR: far cheaper than
// <cfenv>, which saves and reloads the x87 environment as well.
#if defined(__x86_64__) && defined(__SSE2__)
constexpr unsigned mxcsr_flags = 0x01 | 0x04 | 0x08 | 0x10;  // IE, ZE, OE, UE
inline void clear_flags() {
  const unsigned csr = _mm_getcsr();
  if (csr & mxcsr_flags) _mm_setcsr(csr & ~mxcsr_flags);
}
inline bool flags_raised() { return (_mm_getcsr() & mxcsr_flags) != 0; }
#else
constexpr int fe_flags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;
inline void clear_flags() { std::feclearexcept(fe_flags); }
inline bool flags_raised() { return std::fetestexcept(fe_flags) != 0; }
#endif

// Whether `o` is NumPy's own ufunc `name` ("exp", "absolute"), not merely
// something bound where the module looks it up.
bool is_numpy_ufunc(PyObject* o, const char* name);

// exp(z) of a Python complex z, `exp` being what the caller found as np.exp.
// NumPy's own ufunc has its complex128 loop run here on the one value, as
// the call would run it; a value that raised a floating-point flag (which
// the call reports as NumPy's error state says) and any other callable go
// through the call itself. False with an exception set.
bool numpy_exp(PyObject* exp, std::complex<double> z, std::complex<double>& out);

// abs(v) of a Python int v, `abs` being what the caller found as np.abs:
// NumPy's absolute gives a new scalar of its default integer type, made
// here; anything else is called.
pyl::Ref numpy_abs(PyObject* abs, long long v);

// Python code that runs in the middle of a call (an element's __float__, a
// provider, an interpolant) can resize the caller's time array in place with
// ndarray.resize(..., refcheck=False), which frees the memory a view acquired
// at the start of the call points into. True while the array `owner` still
// holds `size` samples at `data` with `stride`; otherwise ValueError. O(1):
// called after Python code has run, before samples are read again. A null
// `owner` (a view handed over by native code) is not checked.
bool times_intact(PyObject* owner, const void* data, Py_ssize_t size, Py_ssize_t stride);
inline bool times_intact(const pyl::Buffer1D& t) { return times_intact(t.owner(), t.data(), t.size(), t.stride()); }

}  // namespace tavlin
