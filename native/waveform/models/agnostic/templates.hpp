// What the two model-agnostic templates, Damped_sinusoids and
// Morlet_Gabor_wavelets, have in common: free sums of components, each made
// from five numbers (amplitude, frequency, damping time or width, phase,
// start time) and filed under the polarisation groups "s", "v" and "t". One
// object layout with its attributes and collection hooks, one constructor and
// one waveform loop serve both; a class supplies only the kernel that adds
// one component into its group's sum.
#pragma once
#include "waveform.hpp"

namespace tavlin::agnostic {

// Each field a dict (group key -> sequence of numbers, or -> count for N) or None.
struct Templates {
  PYL_HEAD(Waveform_vtab)
  PyObject* A;    // amplitudes
  PyObject* f;    // frequencies, Hz
  PyObject* tau;  // damping times or widths, s
  PyObject* phi;  // phases at the start time, rad
  PyObject* t0;   // start times, s
  PyObject* N;    // number of components of each group: len(A[key]) at construction
  static const pyl::Field fields[];
};

// Element i of a group's five sequences.
struct Component {
  double A, f, tau, phi, t0;
};

// The sum of one group over the samples: real parts, and imaginary parts
// (nullptr for classes whose components are real).
struct GroupSum {
  double* re;
  double* im;
};

// What sets one class apart.
struct Kind {
  const char* name;            // "Damped_sinusoids"
  const char* type_name;       // "Tavlin.waveform.Damped_sinusoids"
  const char* cinit_frame;     // traceback frames: the constructor,
  const char* waveform_frame;  // the waveform method,
  const char* kernel_frame;    // and the kernel it calls
  bool imaginary;              // components have imaginary parts
  // Adds one component into the group sum over the samples of t; false with
  // an exception set.
  bool (*add)(const Component& c, const pyl::Buffer1D& t, const GroupSum& sum);
};

// The constructor (A, f, tau, phi, t0); 0, or -1 with an exception set.
int construct(const Kind& kind, Templates* self, PyObject* args, PyObject* kwds);

// The native waveform method (a Python subclass's override is called
// instead unless skip_dispatch; `twin` is the Python-visible method), and the
// Python-visible method itself.
PyObject* waveform(const Kind& kind, PyCFunction twin, pyl::OverrideCache& cache, PyObject* self, PyObject* t,
                   int skip_dispatch);
PyObject* py_waveform(const Kind& kind, PyObject* self, PyObject* t);

// The base of each class T of the family, which adds
//     static const agnostic::Kind kind;  static Waveform_vtab vtable;
// and whose constructor, methods and registration follow from its kind.
template <class T>
struct Template : Templates {
  static int cinit(T* self, PyObject* args, PyObject* kwds) { return construct(T::kind, self, args, kwds); }
  static PyObject* waveform(PyObject* self, PyObject* t, int skip_dispatch) {
    static pyl::OverrideCache cache;
    return agnostic::waveform(T::kind, py_waveform, cache, self, t, skip_dispatch);
  }
  static PyObject* py_waveform(PyObject* self, PyObject* t) { return agnostic::py_waveform(T::kind, self, t); }

  static int register_in(PyObject* ns, PyTypeObject* type, const char* class_doc, const char* waveform_doc) {
    static PyMethodDef methods[] = {
        {"waveform", py_waveform, METH_O, waveform_doc}, PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};
    pyl::build_class<T, Templates>(type, {T::kind.type_name, class_doc, methods});
    return pyl::register_class(ns, T::kind.name, type, &T::vtable);
  }
};

}  // namespace tavlin::agnostic
