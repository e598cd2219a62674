// Placeholder until the kernel is built.
#include "waveform.hpp"
namespace tavlin {
PyObject* damped_sinusoid(double, double, double, double, double, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "damped_sinusoid");
  return nullptr;
}
}  // namespace tavlin
