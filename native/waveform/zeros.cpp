#include "zeros.hpp"

#include <cstring>

namespace tavlin {

namespace {
// From here on calloc may map fresh pages, and a call that large releases the
// lock for its sample pass anyway.
constexpr double calloc_bytes = 4194304.0;
}  // namespace

pyl::Ref new_zeros(int nd, npy_intp* dims, int type) {
  // In floating point: a shape too large for memory overflows no integer here,
  // and NumPy refuses it with its own error.
  double bytes = type == NPY_CDOUBLE ? 16.0 : 8.0;
  for (int k = 0; k < nd; ++k) bytes *= static_cast<double>(dims[k]);
  if (bytes >= calloc_bytes) return pyl::Ref::steal(PyArray_ZEROS(nd, dims, type, 0));
  pyl::Ref array = pyl::Ref::steal(PyArray_EMPTY(nd, dims, type, 0));
  if (array) {
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    std::memset(PyArray_DATA(a), 0, static_cast<size_t>(PyArray_NBYTES(a)));
  }
  return array;
}

}  // namespace tavlin
