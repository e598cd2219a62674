// The NumPy array C interface for every source of Tavlin.waveform: one table
// of NumPy's functions for the whole module, defined in numpy.cpp. Include
// this header instead of <numpy/arrayobject.h>.
#pragma once
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL tavlin_waveform_ARRAY_API
#ifndef TAVLIN_NUMPY_TABLE_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "pylayer/buffer.hpp"

namespace tavlin {

// Fills the table from NumPy's core module; 0, or -1 with an exception set.
int import_numpy_api();

// True once the table is filled (filling it on first use); false with an
// exception set when NumPy cannot be imported.
inline bool numpy_api_ready() { return PyArray_API != nullptr || import_numpy_api() == 0; }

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
