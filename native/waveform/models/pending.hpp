// A class whose model is not built yet: it is registered with its native
// method table and pickling refusal like every other, and refuses
// construction with NotImplementedError.
#pragma once
#include "waveform.hpp"

namespace tavlin {

// Gives each model its own static type object, name and method table: the Tag parameter keeps
// instantiations apart even when they share one Vtab. The macro's register function passes the
// names and method list to register_in, which stores the name, builds the type and then registers
// it with its table. Creating an object later runs cinit, which raises with the stored name, so
// registration has to come first.
template <class Tag, class Vtab>
struct Pending {
  PYL_HEAD(Vtab)
  static const pyl::Field fields[];
  static Vtab vtable;
  static const char* name;
  static PyTypeObject type;

  static int cinit(Pending*, PyObject*, PyObject*) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not available in this version of Tavlin", name);
    return -1;
  }
  static int register_in(PyObject* ns, const char* full_name, const char* short_name, PyMethodDef* methods) {
    // Only the pointer is kept, so the string must outlive the type; the macro passes a literal.
    // It is set before the type is built, so cinit has a name to format.
    name = short_name;
    pyl::build_class<Pending>(&type, {full_name, nullptr, methods});
    return pyl::register_class(ns, short_name, &type, &vtable);
  }
};
template <class Tag, class Vtab>
const pyl::Field Pending<Tag, Vtab>::fields[] = {{}};
template <class Tag, class Vtab>
Vtab Pending<Tag, Vtab>::vtable = {};
template <class Tag, class Vtab>
const char* Pending<Tag, Vtab>::name = nullptr;
template <class Tag, class Vtab>
PyTypeObject Pending<Tag, Vtab>::type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The Python-visible waveform of a pending model (never reached: no object
// can be made).
inline PyObject* pending_waveform(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "waveform");
  return nullptr;
}

}  // namespace tavlin

// Use at global scope, since the macro opens namespace tavlin itself. For cls = Foo it makes
// Foo_tag, Foo_methods and register_Foo, with the full name "Tavlin.waveform.Foo".
#define TAVLIN_PENDING_MODEL(cls)                                                                        \
  namespace tavlin {                                                                                     \
  struct cls##_tag;                                                                                      \
  static PyMethodDef cls##_methods[] = {                                                                 \
      {"waveform", reinterpret_cast<PyCFunction>(pending_waveform), METH_O, #cls ".waveform(self, ndarray times) -> ndarray"}, \
      PYL_NO_PICKLE,                                                                                     \
      {nullptr, nullptr, 0, nullptr}};                                                                   \
  int register_##cls(PyObject* ns) {                                                                     \
    return Pending<cls##_tag, Waveform_vtab>::register_in(ns, "Tavlin.waveform." #cls, #cls, cls##_methods); \
  }                                                                                                      \
  }
