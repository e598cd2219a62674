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
  const char* cinit_frame;     // traceback frames: the constructor,
  const char* waveform_frame;  // the waveform method,
  const char* kernel_frame;    // and the kernel it calls
  bool complex;                // components have imaginary parts
  // Adds one component into the group sum over the samples of t; false with
  // an exception set.
  bool (*add)(const Component& c, const pyl::Buffer1D& t, const GroupSum& sum);
  PyCFunction py_waveform;     // the Python-visible twin of waveform
};

// The constructor (A, f, tau, phi, t0); 0, or -1 with an exception set.
int construct(const Kind& kind, Templates* self, PyObject* args, PyObject* kwds);

// The native waveform method (a Python subclass's override is called
// instead unless skip_dispatch), and its Python-visible twin.
PyObject* waveform(const Kind& kind, pyl::OverrideCache& cache, PyObject* self, PyObject* t, int skip_dispatch);
PyObject* py_waveform(const Kind& kind, PyObject* self, PyObject* t);

}  // namespace tavlin::agnostic
