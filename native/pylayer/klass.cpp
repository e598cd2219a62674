/*
 * Fills, readies and publishes static type objects, and allocates their instances. fill_type,
 * reached through build_class, must run before register_class, since PyType_Ready reads the slots
 * and builds the descriptors from them.
 */
#include "klass.hpp"

#include "ref.hpp"

namespace pyl {

namespace detail {

// An abstract class goes through object's own constructor, which raises TypeError while abstract
// methods remain unimplemented. The empty tuple keeps the class's constructor arguments from being
// rejected there as excess.
PyObject* alloc(PyTypeObject* t) {
  if (!(t->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) return t->tp_alloc(t, 0);
  Ref empty = Ref::steal(PyTuple_New(0));
  return empty ? PyBaseObject_Type.tp_new(t, empty.get(), nullptr) : nullptr;
}

void fill_type(PyTypeObject* t, const ClassSpec& spec, Py_ssize_t basicsize, const Field* fields,
               newfunc new_, destructor dealloc, traverseproc traverse, inquiry clear) {
  t->tp_name = spec.name;
  t->tp_basicsize = basicsize;
  t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | (traverse ? Py_TPFLAGS_HAVE_GC : 0);
  t->tp_doc = spec.doc;
  t->tp_new = new_;
  t->tp_dealloc = dealloc;
  t->tp_traverse = traverse;
  t->tp_clear = clear;
  t->tp_methods = spec.methods;
  t->tp_getset = spec.extra_getset ? spec.extra_getset : make_getset(fields);
  t->tp_call = spec.call;
  t->tp_init = spec.init;
}

}  // namespace detail

int register_class(PyObject* ns, const char* name, PyTypeObject* t, void* vtable) {
  if (PyType_Ready(t) < 0) return -1;
  // The capsule has no destructor and holds just the pointer, so the method table must outlive the
  // type.
  Ref capsule = Ref::steal(PyCapsule_New(vtable, nullptr, nullptr));
  if (!capsule || PyDict_SetItemString(t->tp_dict, "__pyx_vtable__", capsule.get()) < 0) return -1;
  // The dictionary was changed directly, so cached attribute lookups for the type must be dropped.
  PyType_Modified(t);
  if (PyDict_SetItemString(ns, name, reinterpret_cast<PyObject*>(t)) < 0) return -1;
  // Pickling set-up: the class must offer its own __reduce__ and __setstate__.
  if (!PyDict_GetItemString(t->tp_dict, "__reduce__") || !PyDict_GetItemString(t->tp_dict, "__setstate__")) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %s", t->tp_name);
    return -1;
  }
  return 0;
}

PyObject* refuse_reduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

PyObject* refuse_setstate(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

}  // namespace pyl
