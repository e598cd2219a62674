/*
 * Publishes and looks up C addresses through a dict of capsules stored on a module. capi_export()
 * wraps an address in a capsule named after its signature, and capi_import_function() hands the
 * address back only when the caller's signature text is identical to that name.
 */
#include "capi.hpp"

#include <cstring>

#include "ref.hpp"

namespace pyl {

int capi_export(PyObject* module, const char* name, void* address, const char* signature) {
  Ref table = Ref::steal(PyObject_GetAttrString(module, "__pyx_capi__"));
  if (!table) {
    // Only a missing attribute means that no table exists yet; another error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    table = Ref::steal(PyDict_New());
    if (!table || PyObject_SetAttrString(module, "__pyx_capi__", table.get()) < 0) return -1;
  }
  // The capsule stores the signature pointer itself, so the text must outlive it. The null
  // destructor leaves the address unmanaged.
  Ref capsule = Ref::steal(PyCapsule_New(address, signature, nullptr));
  if (!capsule) return -1;
  return PyDict_SetItemString(table.get(), name, capsule.get());
}

int capi_import_function(PyObject* module, const char* module_name, const char* name,
                         const char* signature, void** slot) {
  Ref table = Ref::steal(PyObject_GetAttrString(module, "__pyx_capi__"));
  if (!table) return -1;
  // This reference is borrowed from the dict; holding table until the function returns keeps it
  // valid.
  PyObject* capsule = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;
  if (!capsule) {
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s",
                 module_name, name);
    return -1;
  }
  if (!PyCapsule_CheckExact(capsule)) {
    PyErr_Format(PyExc_TypeError, "C function %.200s.%.200s is not published in a capsule",
                 module_name, name);
    return -1;
  }
  const char* got = PyCapsule_GetName(capsule);
  if (!got) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "C function %.200s.%.200s is published in a capsule without a name",
                   module_name, name);
    return -1;
  }
  // Compares characters, not types: "double (double,int)" does not match "double (double, int)".
  if (std::strcmp(got, signature) != 0) {
    PyErr_Format(PyExc_TypeError,
                 "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                 module_name, name, signature, got);
    return -1;
  }
  *slot = PyCapsule_GetPointer(capsule, got);
  return *slot ? 0 : -1;
}

}  // namespace pyl
