// The steps of start-up that live in their own files.
#pragma once
#include <Python.h>

namespace tavlin {

// Sets the coefficient dictionaries and exported object variables to None.
void reset_native_variables();
// Publishes the five object variables in __pyx_capi__.
int export_variables(PyObject* module);
// Binds the eighteen functions of Tavlin.eob_utils.
int bind_eob_functions();
// The module statements: imports, unit constants, coefficient dictionaries.
int run_module_statements();

}  // namespace tavlin
