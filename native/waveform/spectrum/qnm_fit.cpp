// Placeholder until the class is built: registered, refuses construction.
#include "waveform.hpp"

namespace tavlin {

const pyl::Field QNM_fit::fields[] = {{}};
QNM_fit_vtab QNM_fit::vtable = {};
PyTypeObject QNM_fit_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
int QNM_fit::cinit(QNM_fit*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "QNM_fit is not available yet");
  return -1;
}
static PyMethodDef methods[] = {PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};
int register_QNM_fit(PyObject* ns) {
  pyl::build_class<QNM_fit>(&QNM_fit_type, {"Tavlin.waveform.QNM_fit", nullptr, methods});
  return pyl::register_class(ns, "QNM_fit", &QNM_fit_type, &QNM_fit::vtable);
}

}  // namespace tavlin
