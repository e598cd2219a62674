// Placeholder until the class is built: registered, refuses construction.
#include "waveform.hpp"

namespace tavlin {

const pyl::Field QNM_220_area_quantized::fields[] = {{}};
QNM_220_area_quantized_vtab QNM_220_area_quantized::vtable = {};
PyTypeObject QNM_220_area_quantized_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
int QNM_220_area_quantized::cinit(QNM_220_area_quantized*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "QNM_220_area_quantized is not available yet");
  return -1;
}
static PyMethodDef methods[] = {PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};
int register_QNM_220_area_quantized(PyObject* ns) {
  pyl::build_class<QNM_220_area_quantized>(&QNM_220_area_quantized_type, {"Tavlin.waveform.QNM_220_area_quantized", nullptr, methods});
  return pyl::register_class(ns, "QNM_220_area_quantized", &QNM_220_area_quantized_type, &QNM_220_area_quantized::vtable);
}

}  // namespace tavlin
