// Placeholder until the class is built: registered, refuses construction.
#include "waveform.hpp"

namespace tavlin {

const pyl::Field QNM_ParSpec::fields[] = {{}};
QNM_ParSpec_vtab QNM_ParSpec::vtable = {};
PyTypeObject QNM_ParSpec_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
int QNM_ParSpec::cinit(QNM_ParSpec*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "QNM_ParSpec is not available yet");
  return -1;
}
static PyMethodDef methods[] = {PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};
int register_QNM_ParSpec(PyObject* ns) {
  pyl::build_class<QNM_ParSpec>(&QNM_ParSpec_type, {"Tavlin.waveform.QNM_ParSpec", nullptr, methods});
  return pyl::register_class(ns, "QNM_ParSpec", &QNM_ParSpec_type, &QNM_ParSpec::vtable);
}

}  // namespace tavlin
