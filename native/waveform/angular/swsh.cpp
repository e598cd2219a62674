// Placeholder until the class is built.
#include "waveform.hpp"

namespace tavlin {

const pyl::Field SWSH::fields[] = {{}};
SWSH_vtab SWSH::vtable = {};
PyTypeObject SWSH_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
static PyObject* unpickle(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "__pyx_unpickle_SWSH");
  return nullptr;
}
PyMethodDef unpickle_SWSH_def = {"__pyx_unpickle_SWSH", unpickle, METH_VARARGS, nullptr};
static PyMethodDef methods[] = {PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};
int register_SWSH(PyObject* ns) {
  pyl::build_class<SWSH>(&SWSH_type, {"Tavlin.waveform.SWSH", nullptr, methods});
  return pyl::register_class(ns, "SWSH", &SWSH_type, &SWSH::vtable);
}

}  // namespace tavlin
