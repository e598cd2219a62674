// The one definition of the module's NumPy table (see numpy.hpp).
#define TAVLIN_NUMPY_TABLE_OWNER
#include "numpy.hpp"

namespace tavlin {

int import_numpy_api() { return PyArray_ImportNumPyAPI(); }

bool times_intact(PyObject* owner, const void* data, Py_ssize_t size, Py_ssize_t stride) {
  if (!owner || !PyObject_TypeCheck(owner, &PyArray_Type)) return true;
  auto* a = reinterpret_cast<PyArrayObject*>(owner);
  // The buffer protocol reports the item size as the stride of an array of
  // fewer than two samples, whatever NumPy holds there.
  if (PyArray_DATA(a) == data && PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == size &&
      (size < 2 || PyArray_STRIDE(a, 0) == stride))
    return true;
  PyErr_Format(PyExc_ValueError,
               "the time array was resized during the call: it no longer holds the %zd samples the call "
               "acquired",
               size);
  return false;
}

}  // namespace tavlin
