#include "dispatch.hpp"

#include "args.hpp"

namespace pyl {

namespace {

std::uint64_t type_dict_version(PyObject* self) {
  PyObject* d = Py_TYPE(self)->tp_dict;
  return d ? reinterpret_cast<PyDictObject*>(d)->ma_version_tag : 0;
}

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

Dispatch dispatch_array(PyObject* self, PyObject* name, PyCFunction twin, OverrideCache& cache, PyObject* arg,
                        Ref& out) {
  Ref override;
  if (!find_override(self, name, twin, cache, override)) return Dispatch::Failed;
  if (!override) return Dispatch::Body;
  out = Ref::steal(PyObject_CallOneArg(override.get(), arg));
  if (!out) return Dispatch::Failed;
  if (out.get() != Py_None && !PyObject_TypeCheck(out.get(), ndarray_type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(out.get())->tp_name,
                 ndarray_type->tp_name);
    out.reset();
    return Dispatch::Failed;
  }
  return Dispatch::Done;
}

}  // namespace pyl
