// Placeholder until the amplitude fits are built: an empty module.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "NR_amp", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_NR_amp() { return PyModuleDef_Init(&def); }
