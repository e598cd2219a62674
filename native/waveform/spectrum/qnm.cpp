// Placeholder until the class is built: registered, refuses construction.
#include "waveform.hpp"

namespace tavlin {

const pyl::Field QNM::fields[] = {{}};
QNM_vtab QNM::vtable = {};
PyTypeObject QNM_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
int QNM::cinit(QNM*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "QNM is not available yet");
  return -1;
}
static PyMethodDef methods[] = {PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};
int register_QNM(PyObject* ns) {
  pyl::build_class<QNM>(&QNM_type, {"Tavlin.waveform.QNM", nullptr, methods});
  return pyl::register_class(ns, "QNM", &QNM_type, &QNM::vtable);
}

}  // namespace tavlin
