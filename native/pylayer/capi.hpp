// Exchange of C-level variables and functions between compiled modules of the
// package, through the module attribute "__pyx_capi__": a dict from a name to
// a capsule whose pointer is the address and whose capsule name is the exact
// C type or signature text.
#pragma once
#include <Python.h>

namespace pyl {

// Publishes `address` under `name` in the `__pyx_capi__` dict of `module`,
// creating the dict when the module has none. 0 on success, -1 with an
// exception set.
int capi_export(PyObject* module, const char* name, void* address, const char* signature);

// Reads the pointer that `module_name`'s table publishes under `name` with
// exactly the capsule name `signature`. The table is fetched anew from the
// module for every call. Failures: ImportError "%.200s does not export
// expected C function %.200s"; TypeError "C function %.200s.%.200s has wrong
// signature (expected %.500s, got %.500s)".
int capi_import_function(PyObject* module, const char* module_name, const char* name,
                         const char* signature, void** slot);

}  // namespace pyl
