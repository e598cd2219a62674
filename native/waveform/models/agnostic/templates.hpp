// What the two model-agnostic templates, Damped_sinusoids and
// Morlet_Gabor_wavelets, have in common: free sums of components, each made
// from five numbers (amplitude, frequency, damping time or width, phase,
// start time) and filed under the polarisation groups "s", "v" and "t". One
// object layout with its attributes and collection hooks, one constructor and
// one waveform loop serve both; a class supplies only the kernel that adds
// one component into its group's sum.
#pragma once
#include "kernel/mode_pass.hpp"
#include "models/waveform_method.hpp"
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
  kernel::ModeSum* modes;  // a kind may leave its components here until the group ends
};

// What sets one class apart.
struct Kind {
  const char* name;          // "Damped_sinusoids"
  const char* cinit_frame;   // traceback frames: the constructor,
  const char* kernel_frame;  // and the kernel waveform calls
  bool imaginary;            // components have imaginary parts
  // Adds one component into the group sum over the samples of t; false with
  // an exception set.
  bool (*add)(const Component& c, const pyl::Buffer1D& t, const GroupSum& sum);
};

// The constructor (A, f, tau, phi, t0); 0, or -1 with an exception set.
int construct(const Kind& kind, Templates* self, PyObject* args, PyObject* kwds);

// The body of waveform(t), `t` an ndarray: the (5, len(t)) rows.
pyl::Ref evaluate(const Kind& kind, PyObject* self, PyObject* t);

// The base of each class T of the family, which adds its kind, its native
// method table and the name of its waveform method:
//     static const agnostic::Kind kind;  static Waveform_vtab vtable;
//     static constexpr char waveform_qualname[] = "Tavlin.waveform.<T>.waveform";
template <class T>
struct Template : Templates {
  static int cinit(T* self, PyObject* args, PyObject* kwds) { return construct(T::kind, self, args, kwds); }
  static pyl::Ref evaluate(PyObject* self, PyObject* t) { return agnostic::evaluate(T::kind, self, t); }
};

// waveform(self, ndarray t) of a class T of the family (models/waveform_method.hpp).
inline constexpr char t_arg[] = "t";
template <class T>
using Waveform = WaveformMethod<T::evaluate, T::waveform_qualname, t_arg>;

}  // namespace tavlin::agnostic
