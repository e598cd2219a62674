/*
 * Unpacks sequences and looks up dict items with Python's own error behaviour, returning owned
 * references through Ref.
 */
#include "containers.hpp"

#include "errors.hpp"

namespace pyl {

bool unpack(PyObject* o, Py_ssize_t n, Ref* items) {
  // Subclasses are left to the iteration path, since they may define their own __iter__.
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    const Py_ssize_t size = Py_SIZE(o);
    if (size != n) {
      raise_unpack(n, size);
      return false;
    }
    PyObject** src = PyTuple_CheckExact(o) ? &PyTuple_GET_ITEM(o, 0) : &PyList_GET_ITEM(o, 0);
    for (Py_ssize_t i = 0; i < n; ++i) items[i] = Ref::own(src[i]);
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    items[i] = Ref::steal(PyIter_Next(it.get()));
    if (!items[i]) {
      // A null without an exception means the iterator ran out, and i is then the number of values
      // obtained.
      if (!PyErr_Occurred()) raise_unpack(n, i);
      for (Py_ssize_t j = 0; j < i; ++j) items[j].reset();
      return false;
    }
  }
  // One more value is drawn to detect a surplus; the rest is never read, so an endless iterator
  // also ends here.
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra || PyErr_Occurred()) {
    if (extra) raise_unpack(n, n + 1);
    for (Py_ssize_t j = 0; j < n; ++j) items[j].reset();
    return false;
  }
  return true;
}

void raise_key_error(PyObject* key) {
  // Without this wrapping, PyErr_SetObject would spread a tuple key over several exception
  // arguments.
  Ref args = Ref::steal(PyTuple_Pack(1, key));
  if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

Ref dict_item(PyObject* d, PyObject* key) {
  if (d == Py_None) {
    raise_none_not_subscriptable();
    return Ref();
  }
  PyObject* v = PyDict_GetItemWithError(d, key);
  if (v) return Ref::own(v);
  if (!PyErr_Occurred()) raise_key_error(key);
  return Ref();
}

}  // namespace pyl
