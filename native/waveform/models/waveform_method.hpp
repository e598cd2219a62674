// The method `waveform(times)` of a model whose native method table is
// Waveform_vtab: the native method, which honours a Python subclass's
// override, and its Python-visible twin, which runs the class's own body.
//
//     pyl::Ref evaluate(PyObject* self, PyObject* times);   // times: an ndarray
//     constexpr char qualname[] = "Tavlin.waveform.KerrBH.waveform";
//     using Waveform = WaveformMethod<evaluate, qualname>;
//     Waveform_vtab KerrBH::vtable = {Waveform::native};
//     int register_KerrBH(PyObject* ns) {
//       return Waveform::register_model<KerrBH>(ns, &KerrBH_type, "Tavlin.waveform.KerrBH", "KerrBH",
//                                               class_doc, waveform_doc);
//     }
//
// A `times` that is not an ndarray raises TypeError "Argument 'times' has
// incorrect type (expected numpy.ndarray, got ...)" (the argument named `Arg`
// where a model calls it otherwise); an override's result must be an ndarray
// or None ("Cannot convert %.200s to %.200s" otherwise). Every failure gets a
// traceback entry under `qualname`.
#pragma once
#include "waveform.hpp"

namespace tavlin {

// A model constructor's status (0, or -1 with an exception set), a traceback
// entry under `qualname` (the class's __cinit__) added when it failed:
//     int KerrBH::cinit(KerrBH* self, PyObject* args, PyObject* kwds) {
//       return traced_init(construct(self, args, kwds), "Tavlin.waveform.KerrBH.__cinit__");
//     }
inline int traced_init(int status, const char* qualname) {
  if (status == 0) return 0;
  pyl::add_traceback(qualname);
  return -1;
}

inline constexpr char times_arg[] = "times";

template <pyl::Ref (*Evaluate)(PyObject* self, PyObject* times), const char* Qualname, const char* Arg = times_arg>
struct WaveformMethod {
  static PyObject* native(PyObject* self, PyObject* times, int skip_dispatch) {
    pyl::Ref result = dispatch(self, times, skip_dispatch);
    if (!result) pyl::add_traceback(Qualname);
    return result.release();
  }

  static PyObject* python(PyObject* self, PyObject* times) {
    if (!is_array(times)) {
      pyl::add_traceback(Qualname);
      return nullptr;
    }
    return native(self, times, 1);
  }

  // Readies the class T under `full_name` with its Python-visible `waveform`
  // and the pickling refusal, and binds it in `ns` under `name`. Classes of one
  // object layout share its collection hooks (pyl::build_class).
  template <class T, class Layout = T>
  static int register_model(PyObject* ns, PyTypeObject* type, const char* full_name, const char* name,
                            const char* class_doc, const char* waveform_doc) {
    static PyMethodDef methods[] = {
        {"waveform", python, METH_O, waveform_doc}, PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};
    pyl::build_class<T, Layout>(type, {full_name, class_doc, methods});
    return pyl::register_class(ns, name, type, &T::vtable);
  }

 private:
  static bool is_array(PyObject* times) {
    if (PyObject_TypeCheck(times, pyl::ndarray_type)) return true;
    pyl::raise_arg_type(Arg, pyl::ndarray_type, times);
    return false;
  }

  static pyl::Ref array_or_none(pyl::Ref result) {
    if (result && result.get() != Py_None && !PyObject_TypeCheck(result.get(), pyl::ndarray_type)) {
      PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(result.get())->tp_name,
                   pyl::ndarray_type->tp_name);
      return pyl::Ref();
    }
    return result;
  }

  static pyl::Ref dispatch(PyObject* self, PyObject* times, int skip_dispatch) {
    static pyl::OverrideCache cache;
    if (!skip_dispatch) {
      pyl::Ref override;
      if (!pyl::find_override(self, PYL_NAME("waveform"), python, cache, override)) return pyl::Ref();
      if (override) {
        PyObject* args[] = {times};
        return array_or_none(pyl::Ref::steal(PyObject_Vectorcall(override.get(), args, 1, nullptr)));
      }
    }
    if (!is_array(times)) return pyl::Ref();
    return Evaluate(self, times);
  }
};

}  // namespace tavlin
