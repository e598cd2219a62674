// What the ringdown models share: the constant mode tuples of the calibrated
// models, the construction of spectrum providers and harmonics and the calls
// made to them, the deviation lookup, the amplitude fits of Tavlin.NR_amp, the
// physical scale, and the polarisation rows of a complex mode sum.
//
// Rules of use:
//  1. Names (np, lal, NR_amp, pykerr) are looked up in the module namespace at
//     every call of a helper that uses them, so a rebinding is seen at once.
//  2. A helper returning Ref or bool fails with an exception set (empty Ref,
//     false); nothing is retried or defaulted but the deviation lookup.
//  3. Mode indices are the native integers of the models; they are handed to
//     the interpreter as Python ints.
#pragma once
#include <initializer_list>
#include <string>
#include <tuple>

#include "kernel/sinusoid.hpp"
#include "spectrum/provider.hpp"
#include "waveform.hpp"

namespace tavlin::ringdown {

using pyl::Kept;
using pyl::Ref;

// A new Python float; callable(args...) by vectorcall.
inline Ref py_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
  return Ref::steal(PyObject_Vectorcall(callable, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

// ---- Constant mode tuples ---------------------------------------------------------
// (l, m, n) for (2,2,0) (2,2,1) (2,1,0) (3,3,0) (3,3,1) (3,2,0) (4,4,0) (4,3,0)
// (5,5,0) and (l, m) for (2,2) (2,1) (3,3) (3,2) (4,4) (4,3): built once by
// start-up and put, as these very objects, into the models' mode content.
int build_mode_tuples();
// The tuple (borrowed), or nullptr with SystemError for indices that have none.
PyObject* mode_tuple(int l, int m, int n);
PyObject* multipole_tuple(int l, int m);
// The indices of a constant tuple: (l, m, n), or the pair (l, m) where n is -1.
struct TupleIndex {
  int l, m, n;
};
// A new list of the constant tuples content[0 .. size-1], in that order.
Ref constant_tuples(const TupleIndex* content, Py_ssize_t size);

// `key` unpacked into as many items as `out` has, each converted to a signed
// 32-bit integer (the messages of pyl::unpack and pyl::to_int). With `items`,
// which has room for as many, the unpacked objects themselves are kept there.
bool unpack_ints(PyObject* key, std::initializer_list<int*> out, Ref* items = nullptr);

// ---- Range checks of the constructors --------------------------------------------------

// np.abs(af) >= 1, compared with the integer 1: 1, 0, or -1 on error.
int spin_at_least_one(double af);

// The AssertionError texts of a model's checks, each model having its own.
struct RangeMessages {
  const char* mass;      // Mf <= 0
  const char* spin;      // np.abs(af) >= 1
  const char* eta;       // eta > 0.25 or eta <= 0
  const char* distance;  // r <= 0
};
// The checks in that order; false with the exception of the first that fails
// (the caller skips them under python -O).
bool in_range(double Mf, double af, double eta, double r, const RangeMessages& messages);

// ---- Providers and harmonics ---------------------------------------------------------

// type(i0, i1, ..., last): an object of one of the module's classes made from
// positional Python ints (and, for QNM, the interpolants).
Ref construct(PyTypeObject* type, std::initializer_list<long long> ints, PyObject* last = nullptr);

// QNM(s, l, m, n, interpolants), after the assertion that `interpolants` is
// not None (AssertionError "You deselected qnm-fit without providing any
// interpolant.", skipped under python -O).
Ref interpolated_provider(int s, int l, int m, int n, PyObject* interpolants);
// A provider of a mode made for a model's call: QNM_fit(l, m, n) when
// qnm_fit is set, else interpolated_provider(2, l, m, n, interpolants). The
// fit is the module's own class and is made without the object
// (spectrum::fit_rows). f and tau are those of the provider's native methods,
// which report their own errors as ignored and give 0.0: only make() fails.
// Without `check_interpolants` the QNM is made without the assertion.
class TensorProvider {
 public:
  bool make(bool qnm_fit, PyObject* interpolants, int l, int m, int n, bool check_interpolants = true);
  // `plain` and `f_known` as for spectrum::fit_f and fit_tau; a provider made
  // as an object never reads plainly and takes no known f.
  double f(double M, double a, bool* plain = nullptr) const;
  double tau(double M, double a, const double* f_known = nullptr) const;
  // f(M, a), then tau(M, a), with nothing run between them.
  void f_tau(double M, double a, double& f, double& tau) const;
  // Whether this provider was made plainly and has the frequency row of `other`.
  bool plain_twin_of(const TensorProvider& other) const;

 private:
  spectrum::FitRows rows_;
  Ref object_;  // the provider, when one is made as an object
};

// f(M, a) of a new TensorProvider, then tau(M, a) of another made the same
// way (the interpolants assertion made once, before the first); the
// interpolants are held for both, whatever the caller's field is given
// meanwhile.
bool native_f_tau(bool qnm_fit, PyObject* interpolants, int l, int m, int n, double M, double a, double& f,
                  double& tau);

// provider.<method>(M, a[, extra1[, extra2]]): the method looked up by name, so
// that a provider of the caller's own is honoured too. An object of exactly one
// of the module's provider classes, whose lookup could only find the class's
// own method, has that method run without the lookup (spectrum::call_exact).
Ref call_spectrum(PyObject* provider, PyObject* method, double M, double a, PyObject* extra1 = nullptr,
                  PyObject* extra2 = nullptr);

// SWSH(s, l, m) constructed and called at once with (theta, phi)
// (angular/swsh_value.hpp).
Ref spherical_harmonic(int s, int l, long long m, double theta, double phi);
// pykerr.spheroidal(theta, spin, l, m, n, phi=phi): `function` is the callable
// looked up by the caller; the second form looks it up itself, at the call.
Ref spheroidal(PyObject* function, double theta, double spin, int l, long long m, int n, double phi);
Ref spheroidal(double theta, double spin, int l, long long m, int n, double phi);

// ---- Deviations ----------------------------------------------------------------------

// "<kind>_{l}{m}{n}", as str.format writes the three integers (domega_220, dtau_2-20).
Ref deviation_key(const char* kind, int l, long long m, int n);
// tgr_params[key]; 0.0 when anything in the lookup raises (None, missing key, ...).
Ref deviation(PyObject* tgr_params, PyObject* key);
// The same lookup, but null with no error set where deviation() gives its 0.0:
// a caller that reads the value as a double need not make that float.
Ref deviation_if_any(PyObject* tgr_params, PyObject* key);
// The same under deviation_key(kind, l, m, n), a failure to form the key
// counting as no deviation too (so for a None dict no key is formed).
Ref deviation(PyObject* tgr_params, const char* kind, int l, long long m, int n);

// float((-value if negative else value) * (1.0 + deviation)): a frequency or
// damping time with its deviation, as the kernel takes it. `one` is the left
// operand of the sum, the float 1.0 or, for a model that writes it so, the
// integer 1 (which a deviation of its own number type may tell apart).
enum class One { Float, Int };
bool corrected(double value, PyObject* deviation, bool negative, double& out, One one = One::Float);

// ---- Amplitudes ----------------------------------------------------------------------

// NR_amp.<function>(args...) with positional Python floats; NR_amp and the
// function are looked up now.
Ref amplitude_fit(PyObject* function, std::initializer_list<double> args);
// fit.amps[key], the attribute read afresh.
Ref amplitude(PyObject* fit, PyObject* key);
// The key (l, m, n) or (l, m) of an amplitude, a tuple of Python ints: it is
// only subscripted with, so the same few are made once and kept.
Ref mode_key(int l, int m, int n);
Ref mode_key(int l, int m);

// ---- Numbers for the fused pass ------------------------------------------------------

// Numbers that NumPy turns into a complex128 operand without loss.
bool plain_number(PyObject* o);
// The value of a plain number.
kernel::Cplx as_cplx(PyObject* o);
// Any number by pyl::to_complex (its errors); false with an exception set.
bool to_cplx(PyObject* o, kernel::Cplx& out);
// (-1)**l, as the interpreter's integer power gives it.
inline int sign_of_l(long long l) { return l % 2 == 0 ? 1 : -1; }

// The kernel's set-up of one sinusoid, a failure reported in the kernel's name.
bool sinusoid(double f, double tau, double t0, const pyl::Buffer1D& t, kernel::Sinusoid& out);

// The term factor * D as a new complex array, D being the unit-amplitude,
// zero-phase sinusoid `s` on the times `t`: what the array expression
// (factor) * damped_sinusoid(1.0, f, tau, 0.0, t0, t) gives.
Ref term_array(kernel::Cplx factor, const kernel::Sinusoid& s, const pyl::Buffer1D& t);

// ---- Scale and rows ------------------------------------------------------------------

// KeyError (l, m): the multipole asked for alone is not in the mode content.
void raise_missing_multipole(int l, int m);

// A new (5, n) float64 result of zeros, the rows h_s, h_vx, h_vy, h_p, h_c;
// h_p and h_c point at its last two rows. A large one takes fresh zero pages
// from the allocator, and the rows the model leaves at zero are never touched.
Ref polarisation_array(Py_ssize_t n, double*& h_p, double*& h_c);

// mass * lal.MSUN_SI * lal.G_SI / ((r * MPC_SI) * lal.C_SI**2): r * MPC_SI in
// 64-bit floats, the rest in the interpreter's arithmetic from left to right,
// the lal constants read now (a zero divisor is ZeroDivisionError).
bool physical_scale(double mass, double r, double& out);

// The rows h_p and h_c hold the real and imaginary parts of a complex mode
// sum S (added into zeroed rows). They are replaced by the polarisations of
// h_+ - i h_x = result, where result is S, or -conj(S) when `negated_conjugate`
// is set, then multiplied by *scale when `scale` is not null, with NumPy's
// complex-by-real product: h_p = Re(result), h_c = -Im(result).
void plus_cross_rows(double* h_p, double* h_c, Py_ssize_t n, bool negated_conjugate, const double* scale);

// Adds np.real(h) and np.imag(h) of a mode value h in place into the rows
// re_row and im_row of the (5, N) array `rows` (a negative row: none).
bool add_parts(PyObject* rows, int re_row, int im_row, PyObject* h);

}  // namespace tavlin::ringdown
