// New arrays of zeros for the models' results.
//
// A large one comes from calloc, whose fresh pages are zero already: the rows
// a model leaves at zero are never touched. A small one comes from
// PyArray_EMPTY and memset, the same zeros: NumPy releases the interpreter
// lock around calloc, which on a small array costs more than the memset, and
// far more where threads contend for the lock.
#pragma once
#include "numpy.hpp"
#include "pylayer/ref.hpp"

namespace tavlin {

// A C-ordered array of `type` (NPY_DOUBLE, NPY_CDOUBLE) and shape dims[0..nd)
// holding +0 everywhere; empty with an exception set on failure.
pyl::Ref new_zeros(int nd, npy_intp* dims, int type);

}  // namespace tavlin
