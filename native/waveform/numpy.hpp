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

namespace tavlin {

// Fills the table from NumPy's core module; 0, or -1 with an exception set.
int import_numpy_api();

// True once the table is filled (filling it on first use); false with an
// exception set when NumPy cannot be imported.
inline bool numpy_api_ready() { return PyArray_API != nullptr || import_numpy_api() == 0; }

}  // namespace tavlin
