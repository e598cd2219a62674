// Unpacking and subscription of interpreter containers, with the messages
// callers of the package see:
//   ValueError "too many values to unpack (expected %zd)"
//   ValueError "need more than %zd value%.1s to unpack"
//   TypeError "'NoneType' object is not subscriptable"
//   KeyError carrying the key
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "ref.hpp"

namespace pyl {

// `items[0], ..., items[n-1] = o`: an exact tuple or list by its length, any
// other object by iteration (a non-iterable raises the interpreter's
// TypeError). Each items[i] receives a new reference. False with an exception
// set; the items are then empty.
bool unpack(PyObject* o, Py_ssize_t n, Ref* items);

// Goes through a dict's items in its own order, refusing a change of size
// while the loop runs (RuntimeError "dictionary changed size during
// iteration"); body(key, value) receives borrowed references that stay alive
// for the call and returns false with an exception set to stop.
template <class Body>
bool for_each_item(PyObject* dict, Body body) {
  Ref d = Ref::own(dict);
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (;;) {
    if (PyDict_Size(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    if (!PyDict_Next(dict, &pos, &key, &value)) return true;
    Ref k = Ref::own(key), v = Ref::own(value);
    if (!body(k.get(), v.get())) return false;
  }
}

// KeyError whose single argument is `key` (a tuple key stays one argument).
void raise_key_error(PyObject* key);

// `d[key]` for a dict-or-None value: a new reference to the item, or empty
// with TypeError (None), KeyError (absent key) or the error of the key's
// hashing or comparison set.
Ref dict_item(PyObject* d, PyObject* key);

// dict_item(d, key) of an exact dict, answered from memory while the dict's
// version tag says its content is unchanged. For dicts and keys that live as
// long as the process (the module's tables, Kept keys): the memory knows them
// by address. Only found items are remembered.
template <std::size_t Size = 64>
class RememberedItems {
 public:
  Ref get(PyObject* d, PyObject* key) {
    const auto version = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
    for (std::size_t i = 0; i < used_; ++i)
      if (items_[i].dict == d && items_[i].key == key && items_[i].version == version)
        return Ref::own(items_[i].value);
    Ref v = dict_item(d, key);
    if (!v || !PyDict_CheckExact(d)) return v;
    Item* slot = nullptr;
    for (std::size_t i = 0; i < used_ && !slot; ++i)
      if (items_[i].dict == d && items_[i].key == key) slot = &items_[i];
    if (!slot && used_ < Size) slot = &items_[used_++];
    if (slot) *slot = {d, key, reinterpret_cast<PyDictObject*>(d)->ma_version_tag, v.get()};
    return v;
  }

 private:
  struct Item {
    PyObject* dict;
    PyObject* key;
    std::uint64_t version;
    PyObject* value;  // held by the dict while its version stands
  };
  Item items_[Size];
  std::size_t used_ = 0;
};

// Interpreter objects made from a few small keys and kept for the life of the
// process: the callers ask for the same handful at every call. Past `Size`
// distinct keys an object is made for the call alone.
template <class Key, std::size_t Size = 64>
class Kept {
 public:
  template <class Make>
  Ref get(const Key& key, Make make) {
    for (std::size_t i = 0; i < used_; ++i)
      if (keys_[i] == key) return Ref::own(objects_[i]);
    Ref made = make();
    if (!made || used_ == Size) return made;
    keys_[used_] = key;
    objects_[used_++] = Ref(made).release();
    return made;
  }

 private:
  Key keys_[Size];
  PyObject* objects_[Size];
  std::size_t used_ = 0;
};

}  // namespace pyl
