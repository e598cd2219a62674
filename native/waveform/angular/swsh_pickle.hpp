// The pickling methods of SWSH (swsh_pickle.cpp), installed in the class's
// method table as __reduce__ and __setstate__.
#pragma once
#include <Python.h>

namespace tavlin {

PyObject* SWSH_reduce(PyObject* self, PyObject*);
PyObject* SWSH_setstate(PyObject* self, PyObject* state);

}  // namespace tavlin
