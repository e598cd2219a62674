// Unpacking and subscription of interpreter containers, with the messages
// callers of the package see:
//   ValueError "too many values to unpack (expected %zd)"
//   ValueError "need more than %zd value%.1s to unpack"
//   TypeError "'NoneType' object is not subscriptable"
//   KeyError carrying the key
#pragma once
#include <Python.h>

#include "ref.hpp"

namespace pyl {

// `items[0], ..., items[n-1] = o`: an exact tuple or list by its length, any
// other object by iteration (a non-iterable raises the interpreter's
// TypeError). Each items[i] receives a new reference. False with an exception
// set; the items are then empty.
bool unpack(PyObject* o, Py_ssize_t n, Ref* items);

// KeyError whose single argument is `key` (a tuple key stays one argument).
void raise_key_error(PyObject* key);

// `d[key]` for a dict-or-None value: a new reference to the item, or empty
// with TypeError (None), KeyError (absent key) or the error of the key's
// hashing or comparison set.
Ref dict_item(PyObject* d, PyObject* key);

}  // namespace pyl
