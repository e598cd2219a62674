// Extension classes: one static type object per class, built from a ClassSpec
// (its fields, methods and slots) and registered in a module with its native
// method table published as a nameless capsule under "__pyx_vtable__".
//
// A class T provides:
//   PYL_HEAD(T_vtab) and its fields; static const pyl::Field fields[];
//   static T_vtab vtable;                       (the native method table)
//   static int cinit(T*, PyObject* args, PyObject* kwds);   (optional: the constructor)
// and is readied with pyl::ready_class<T>(type, spec).
#pragma once
#include <Python.h>

#include <type_traits>

#include "fields.hpp"

namespace pyl {

struct ClassSpec {
  const char* name;  // full type name, "Tavlin.waveform.QNM_fit"
  const char* doc = nullptr;
  PyMethodDef* methods = nullptr;
  ternaryfunc call = nullptr;
  initproc init = nullptr;
  PyGetSetDef* extra_getset = nullptr;  // not used together with fields
};

namespace detail {
template <class T, class = void>
struct has_cinit : std::false_type {};
template <class T>
struct has_cinit<T, std::void_t<decltype(T::cinit)>> : std::true_type {};
PyObject* alloc(PyTypeObject* t);
void fill_type(PyTypeObject* t, const ClassSpec& spec, Py_ssize_t basicsize, const Field* fields,
               newfunc tp_new, destructor dealloc, traverseproc traverse, inquiry clear);
}  // namespace detail

// Allocates a zero-filled object of type t, attaches T's native method table,
// sets its object fields to None, then runs T::cinit (if any); a failing
// constructor discards the object.
template <class T>
PyObject* tp_new(PyTypeObject* t, PyObject* args, PyObject* kwds) {
  PyObject* o = detail::alloc(t);
  if (!o) return nullptr;
  T* self = reinterpret_cast<T*>(o);
  self->vtab = &T::vtable;
  init_object_fields(o, T::fields);
  if constexpr (detail::has_cinit<T>::value) {
    if (T::cinit(self, args, kwds) < 0) {
      Py_DECREF(o);
      return nullptr;
    }
  }
  return o;
}

// Fills the static type object of T from spec. A type readied by an earlier
// start-up of the process (one that failed later on) is kept as it is.
// Classes whose objects share one layout (each T derived from Layout, adding
// only its native method table and constructor) share its traversal,
// clearing and destruction routines.
template <class T, class Layout = T>
void build_class(PyTypeObject* t, const ClassSpec& spec) {
  static_assert(std::is_base_of_v<Layout, T> && sizeof(T) == sizeof(Layout), "T adds no fields to Layout");
  if (t->tp_flags & Py_TPFLAGS_READY) return;
  const bool gc = has_object_fields(Layout::fields);
  detail::fill_type(t, spec, sizeof(Layout), Layout::fields, tp_new<T>, dealloc<Layout>,
                    gc ? traverse<Layout> : nullptr, gc ? clear<Layout> : nullptr);
}

// Readies the type, stores the capsule of its native method table under
// "__pyx_vtable__" in the type's dictionary, binds it in `ns` under `name`,
// and checks the two pickling methods are in place. 0, or -1 with an
// exception set.
int register_class(PyObject* ns, const char* name, PyTypeObject* t, void* vtable);

// The pickling methods of every class that cannot be pickled: both raise
// TypeError "no default __reduce__ due to non-trivial __cinit__".
#define PYL_NO_PICKLE                                                                \
  {"__reduce__", reinterpret_cast<PyCFunction>(::pyl::refuse_reduce), METH_NOARGS, nullptr}, \
      {"__setstate__", reinterpret_cast<PyCFunction>(::pyl::refuse_setstate), METH_O, nullptr}
PyObject* refuse_reduce(PyObject* self, PyObject*);
PyObject* refuse_setstate(PyObject* self, PyObject* state);

// The native method table of an object of (a subclass of) T.
template <class T>
inline T* as(PyObject* o) {
  return reinterpret_cast<T*>(o);
}

}  // namespace pyl
