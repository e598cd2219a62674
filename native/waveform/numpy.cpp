// The one definition of the module's NumPy table (see numpy.hpp), and the
// scalar results of NumPy's ufuncs that the module computes itself.
#define TAVLIN_NUMPY_TABLE_OWNER
#include "numpy.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <numpy/arrayscalars.h>
#include <numpy/npy_math.h>
#include <numpy/ufuncobject.h>

#include "pylayer/convert.hpp"

namespace tavlin {

using pyl::Ref;

int import_numpy_api() { return PyArray_ImportNumPyAPI(); }

namespace {

// The ufunc table, filled on first use; false with an exception set when it
// cannot be.
bool ufunc_api_ready() { return PyUFunc_API != nullptr || PyUFunc_ImportUFuncAPI() == 0; }

// The inner loop of `ufunc` for one input and one output of type `type`, or
// -1. The table is read at each use: it is the one the ufunc's call selects
// from for those types.
int loop_for(const PyUFuncObject* ufunc, char type) {
  for (int i = 0; i < ufunc->ntypes; ++i)
    if (ufunc->types[2 * i] == type && ufunc->types[2 * i + 1] == type) return i;
  return -1;
}

}  // namespace

bool is_numpy_ufunc(PyObject* o, const char* name) {
  // The last ufunc found for each of the few names asked, held so that no
  // other object comes to stand at its address.
  struct Known {
    const char* name;
    PyObject* ufunc;
  };
  static Known known[4] = {};
  for (const Known& k : known)
    if (k.ufunc == o && (k.name == name || !std::strcmp(k.name, name))) return true;
  if (!numpy_api_ready() || !ufunc_api_ready()) {
    PyErr_Clear();
    return false;
  }
  if (Py_TYPE(o) != &PyUFunc_Type) return false;
  const auto* ufunc = reinterpret_cast<const PyUFuncObject*>(o);
  if (ufunc->nin != 1 || ufunc->nout != 1 || !ufunc->name || std::strcmp(ufunc->name, name)) return false;
  for (Known& k : known)
    if (!k.name || !std::strcmp(k.name, name)) {
      Py_INCREF(o);
      Py_XDECREF(k.ufunc);
      k = {name, o};
      break;
    }
  return true;
}

bool numpy_exp(PyObject* exp, std::complex<double> z, std::complex<double>& out) {
  if (is_numpy_ufunc(exp, "exp")) {
    const auto* ufunc = reinterpret_cast<const PyUFuncObject*>(exp);
    const int i = loop_for(ufunc, NPY_CDOUBLE);
    if (i >= 0) {
      npy_cdouble in, result;
      npy_csetreal(&in, z.real());
      npy_csetimag(&in, z.imag());
      char* args[] = {reinterpret_cast<char*>(&in), reinterpret_cast<char*>(&result)};
      npy_intp n = 1, steps[] = {sizeof in, sizeof result};
      clear_flags();
      ufunc->functions[i](args, &n, steps, ufunc->data[i]);
      if (!flags_raised()) {
        out = {npy_creal(result), npy_cimag(result)};
        return true;
      }
    }
  }
  Ref arg = Ref::steal(PyComplex_FromDoubles(z.real(), z.imag()));
  Ref value = arg ? Ref::steal(PyObject_CallFunctionObjArgs(exp, arg.get(), nullptr)) : Ref();
  return value && pyl::to_complex(value.get(), out);
}

Ref numpy_abs(PyObject* abs, long long v) {
  if (is_numpy_ufunc(abs, "absolute") && v != LLONG_MIN) {
    PyObject* scalar = PyArrayScalar_New(Long);
    if (scalar) PyArrayScalar_ASSIGN(scalar, Long, static_cast<npy_long>(std::llabs(v)));
    return Ref::steal(scalar);
  }
  Ref arg = Ref::steal(PyLong_FromLongLong(v));
  return arg ? Ref::steal(PyObject_CallFunctionObjArgs(abs, arg.get(), nullptr)) : Ref();
}

bool times_intact(PyObject* owner, const void* data, Py_ssize_t size, Py_ssize_t stride) {
  if (!owner || !PyObject_TypeCheck(owner, &PyArray_Type)) return true;
  auto* a = reinterpret_cast<PyArrayObject*>(owner);
  // The buffer protocol reports the item size as the stride of an array of
  // fewer than two samples, whatever NumPy holds there.
  if (PyArray_DATA(a) == data && PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == size &&
      (size < 2 || PyArray_STRIDE(a, 0) == stride))
    return true;
  PyErr_Format(PyExc_ValueError,
               "the time array was resized during the call: it no longer holds the %zd samples the call "
               "acquired",
               size);
  return false;
}

}  // namespace tavlin
