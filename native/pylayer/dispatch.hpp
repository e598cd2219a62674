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

#include "convert.hpp"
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

// The override step of a native method with a 64-bit float result, in one call:
//   Dispatch::Body    no override: the method's own body runs;
//   Dispatch::Done    the override was called with Py_BuildValue(format, ...)
//                     and its result converted into `out`;
//   Dispatch::Failed  the lookup, the call or the conversion failed (exception set).
enum class Dispatch { Body, Done, Failed };
template <class... A>
Dispatch dispatch_double(PyObject* self, PyObject* name, PyCFunction twin, OverrideCache& cache, double& out,
                         const char* format, A... a) {
  Ref override;
  if (!find_override(self, name, twin, cache, override)) return Dispatch::Failed;
  if (!override) return Dispatch::Body;
  Ref result = call_override(override, format, a...);
  return result && to_double(result.get(), out) ? Dispatch::Done : Dispatch::Failed;
}

}  // namespace pyl
