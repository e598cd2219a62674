/*
 * Finds out whether a Python subclass or instance replaces a native method, by comparing what
 * attribute lookup returns with the native twin. Only the negative answer is cached, so an
 * existing override is looked up again on each call.
 */
#include "dispatch.hpp"

namespace pyl {

namespace {

std::uint64_t type_dict_version(PyObject* self) {
  PyObject* d = Py_TYPE(self)->tp_dict;
  return d ? reinterpret_cast<PyDictObject*>(d)->ma_version_tag : 0;
}

// Gives 0 while the object has no instance dictionary, so the creation of one also changes the
// version pair and forces a new lookup.
std::uint64_t object_dict_version(PyObject* self) {
  PyObject** dictptr = _PyObject_GetDictPtr(self);
  return (dictptr && *dictptr) ? reinterpret_cast<PyDictObject*>(*dictptr)->ma_version_tag : 0;
}

}  // namespace

bool find_override(PyObject* self, PyObject* name, PyCFunction twin, OverrideCache& cache, Ref& override) {
  override.reset();
  PyTypeObject* t = Py_TYPE(self);
  if (t->tp_dictoffset == 0 && !(t->tp_flags & (Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_HEAPTYPE))) return true;
  if (cache.type_version == type_dict_version(self) && cache.object_version == object_dict_version(self))
    return true;
  const std::uint64_t guard = type_dict_version(self);
  Ref method = Ref::steal(PyObject_GetAttr(self, name));
  if (!method) return false;
  if (!PyCFunction_Check(method.get()) || PyCFunction_GET_FUNCTION(method.get()) != twin) {
    override = std::move(method);
    return true;
  }
  cache.type_version = type_dict_version(self);
  cache.object_version = object_dict_version(self);
  // The lookup itself may have changed the class (a descriptor with side
  // effects): then remember nothing.
  if (guard != cache.type_version) cache = OverrideCache{};
  return true;
}

}  // namespace pyl
