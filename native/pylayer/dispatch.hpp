// Override dispatch for native methods that have a Python-visible twin.
//
// A native call first asks find_override(): objects of the class itself (a
// static type without instance dictionary) make no check. For an object of a
// Python subclass the method's name is looked up on the object; anything but
// the class's own Python-visible twin is the override, which the caller then
// calls with Python arguments. A lookup that found no override is remembered
// with the version tags of the class's dictionary and of the object's instance
// dictionary, one pair per method for the whole class; while neither has
// changed, later calls skip the lookup.
#pragma once
#include <Python.h>

#include <cstdint>

#include "ref.hpp"

namespace pyl {

struct OverrideCache {
  std::uint64_t type_version = ~std::uint64_t(0);
  std::uint64_t object_version = ~std::uint64_t(0);
};

// Sets `override` to the override's callable (a new reference) or leaves it
// empty; returns false with an exception set when the lookup failed.
bool find_override(PyObject* self, PyObject* name, PyCFunction twin, OverrideCache& cache, Ref& override);

// Calls an override with positional arguments made by Py_BuildValue(format, ...).
template <class... A>
Ref call_override(const Ref& override, const char* format, A... a) {
  Ref args = Ref::steal(Py_BuildValue(format, a...));
  if (!args) return Ref();
  return Ref::steal(PyObject_Call(override.get(), args.get(), nullptr));
}

}  // namespace pyl
