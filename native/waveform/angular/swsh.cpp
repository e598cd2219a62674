// SWSH: one spin-weighted spherical harmonic -sY_lm with fixed indices, the
// angular factor of a ringdown mode. The initialiser fixes (s, l, m) and the
// normalisation swsh_prefactor; evaluate then gives the complex value at a
// polar angle theta and an azimuth phi.
//
// The factorials are exact integers of any size from the module's `fact`
// (looked up at every use, so the namespace binding is what counts), turned
// into doubles only for the square root and the division: with m = s = 0 the
// prefactor stays finite up to l = 57. While `fact` is the standard library's,
// a product that certainly fails is refused before its factorials are taken.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "angular/swsh_pickle.hpp"
#include "angular/swsh_value.hpp"
#include "numpy.hpp"
#include "waveform.hpp"

namespace tavlin {

using pyl::Ref;

const pyl::Field SWSH::fields[] = {
    PYL_FIELD(SWSH, l, Int),
    PYL_FIELD(SWSH, m, Int),
    PYL_FIELD(SWSH, s, Int),
    PYL_FIELD(SWSH, swsh_prefactor, Double),
    {},
};

PyTypeObject SWSH_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// Index arithmetic is 32-bit, as the fields are. It is formed in 64 bits and
// wrapped, so that absurd attribute values give wrapped indices rather than
// undefined behaviour.
int i32(long long v) { return static_cast<int>(static_cast<std::uint32_t>(v)); }

// Whether `f` is the standard library's math.factorial, which has no side
// effects and whose result is known without calling it. The one found so
// is remembered (and held, so that no other object takes its address).
bool standard_factorial(PyObject* f) {
  static PyObject* known = nullptr;
  if (f == known) return true;
  if (!PyCFunction_Check(f) || std::strcmp(reinterpret_cast<PyCFunctionObject*>(f)->m_ml->ml_name, "factorial"))
    return false;
  PyObject* module = PyCFunction_GET_SELF(f);
  if (!module || !PyModule_Check(module)) return false;
  const char* name = PyModule_GetName(module);
  if (!name) PyErr_Clear();
  if (!name || std::strcmp(name, "math")) return false;
  Py_INCREF(f);
  Py_XDECREF(known);
  known = f;
  return true;
}

// With the standard factorial, the outcomes of the exact product that can be
// known without computing factorials that no double holds (l near 2^31 would
// take without end): the ValueError of the first negative argument, or the
// OverflowError of converting a product certainly beyond the largest double.
// False with that exception set; true when the exact computation decides.
bool exact_product_needed(PyObject* fact, std::initializer_list<int> args) {
  if (!standard_factorial(fact)) return true;
  for (int n : args) {
    if (n >= 0) continue;
    // The factorials before it have no effect: only this call's error counts.
    Ref arg = Ref::steal(PyLong_FromLong(n));
    if (arg) Ref::steal(PyObject_CallFunctionObjArgs(fact, arg.get(), nullptr));
    return false;
  }
  // ln n! to a few units in the last place of a value below 2^36: one unit of
  // margin in the logarithm leaves the products near the boundary to the
  // exact computation.
  double log_product = 0.0;
  for (int n : args) log_product += std::lgamma(n + 1.0);
  if (!(log_product > std::log(DBL_MAX) + 1.0)) return true;
  // The conversion of an integer beyond the largest double raises, with the
  // interpreter's own message.
  Ref one = Ref::steal(PyLong_FromLong(1)), bits = Ref::steal(PyLong_FromLong(1024));
  Ref beyond = one && bits ? Ref::steal(PyNumber_Lshift(one.get(), bits.get())) : Ref();
  double unused;
  if (beyond) pyl::to_double(beyond.get(), unused);
  return false;
}

// The product of the factorials of `args` when each is at most 20! and the
// product stays below 2^128: exact in 128-bit integers, and rounded once to
// the nearest double as the conversion of the interpreter's integer rounds it.
bool small_factorial_product(std::initializer_list<int> args, double& out) {
  static const std::uint64_t factorials[] = {1ULL,
                                             1ULL,
                                             2ULL,
                                             6ULL,
                                             24ULL,
                                             120ULL,
                                             720ULL,
                                             5040ULL,
                                             40320ULL,
                                             362880ULL,
                                             3628800ULL,
                                             39916800ULL,
                                             479001600ULL,
                                             6227020800ULL,
                                             87178291200ULL,
                                             1307674368000ULL,
                                             20922789888000ULL,
                                             355687428096000ULL,
                                             6402373705728000ULL,
                                             121645100408832000ULL,
                                             2432902008176640000ULL};
  unsigned __int128 product = 1;
  for (int n : args) {
    if (n < 0 || n > 20 || __builtin_mul_overflow(product, factorials[n], &product)) return false;
  }
  out = static_cast<double>(product);
  return true;
}

// The exact product of the factorials of `args`, taken left to right, rounded
// once to a double. A negative argument raises ValueError (from `fact`), a
// product beyond the largest double OverflowError. `fact` is looked up for
// each factorial; the standard one, whose values are known, is not called for
// the small arguments of the models' harmonics.
bool factorial_product(std::initializer_list<int> args, double& out) {
  {
    Ref fact = pyl::lookup(ns, PYL_NAME("fact"));
    if (!fact) return false;
    // Each factorial looks `fact` up again; with nothing run in between,
    // those lookups give this one's answer.
    if (standard_factorial(fact.get()) && small_factorial_product(args, out)) return true;
    if (!exact_product_needed(fact.get(), args)) return false;
  }
  Ref product;
  for (int n : args) {
    Ref fact = pyl::lookup(ns, PYL_NAME("fact"));
    Ref arg = fact ? Ref::steal(PyLong_FromLong(n)) : Ref();
    Ref value = arg ? Ref::steal(PyObject_CallFunctionObjArgs(fact.get(), arg.get(), nullptr)) : Ref();
    if (!value) return false;
    product = product ? Ref::steal(PyNumber_Multiply(product.get(), value.get())) : std::move(value);
    if (!product) return false;
  }
  return pyl::to_double(product.get(), out);
}

// The interpreter's (and NumPy's) product of two complex numbers, term by
// term; a real factor takes part with a zero imaginary part, which fixes the
// sign of zero imaginary parts in the result.
std::complex<double> times(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

// ---- Creation ----------------------------------------------------------------
// pyl::tp_new<SWSH>: a zero-filled object with the native method table, all
// arguments ignored, so Python subclasses may take constructor arguments of
// their own and the pickle reconstructor creates objects the same way.

// ---- Initialiser -------------------------------------------------------------

namespace {

// The initialiser's work after the indices are stored: swsh_prefactor from
// them; false with an exception set, the prefactor unchanged.
bool initialise(SWSH* self) {
  const long long L = self->l, M = self->m, S = self->s;
  double pi, F;
  if (!pyl::lookup_double(ns, PYL_NAME("np"), PYL_NAME("pi"), pi) ||
      !factorial_product({i32(L + M), i32(L - M), i32(L + S), i32(L - S)}, F)) {
    pyl::add_traceback("Tavlin.waveform.SWSH.__init__");
    return false;
  }
  const double A = i32(2 * L + 1) / (4.0 * pi);
  const int sigma = self->s % 2 == 0 ? 1 : -1;
  // Two roots multiplied, not the root of A * F.
  self->swsh_prefactor = (std::sqrt(A) * sigma) * std::sqrt(F);
  return true;
}

int init(PyObject* o, PyObject* args, PyObject* kwds) {
  static pyl::Signature sig{"__init__", {"s", "l", "m"}, 3};
  int s = 0, l = 0, m = 0;
  if (!sig.parse(args, kwds, s, l, m)) {
    pyl::add_traceback("Tavlin.waveform.SWSH.__init__");
    return -1;
  }
  SWSH* self = pyl::as<SWSH>(o);
  // The indices are stored first: when the prefactor fails they stay, and
  // swsh_prefactor keeps its previous value.
  self->l = l;
  self->m = m;
  self->s = s;
  return initialise(self) ? 0 : -1;
}

}  // namespace

// ---- Native methods ------------------------------------------------------------

namespace {

PyObject* py_evaluate(PyObject* o, PyObject* args, PyObject* kwds);

// The sum over k times e^{i m phi} times the prefactor, from the current
// field values; false with an exception set.
bool harmonic(const SWSH* self, double theta, double phi, std::complex<double>& out) {
  const long long l = self->l, m = self->m, s = self->s;
  const long long ki = std::max(0, i32(m - s));
  const long long kf = std::min(i32(l + m), i32(l - s));
  const double S = std::sin(theta * 0.5);
  const double C = std::cos(theta * 0.5);

  std::complex<double> sum = 0.0;
  for (long long k = ki; k <= kf; ++k) {
    // Within the limits every exponent and factorial argument is 0 or more.
    const int sign = k % 2 == 0 ? 1 : -1;
    const double numerator = (sign * std::pow(S, static_cast<double>(i32(2 * k + s - m)))) *
                             std::pow(C, static_cast<double>(i32(2 * l + m - s - 2 * k)));
    double denominator;
    if (!factorial_product({i32(k), i32(l + m - k), i32(l - s - k), i32(s - m + k)}, denominator)) return false;
    sum += numerator / denominator;
  }

  Ref exp = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("exp"));
  std::complex<double> e;
  if (!exp || !numpy_exp(exp.get(), {0.0, static_cast<double>(m) * phi}, e)) return false;
  out = times(sum, times(e, self->swsh_prefactor));
  return true;
}

// A Python subclass's override of evaluate when there is one, else the
// harmonic; false with an exception set.
bool dispatch(SWSH* self, double theta, double phi, int skip_dispatch, std::complex<double>& out) {
  static pyl::OverrideCache cache;
  if (!skip_dispatch) {
    Ref override;
    PyObject* o = reinterpret_cast<PyObject*>(self);
    if (!pyl::find_override(o, PYL_NAME("evaluate"), reinterpret_cast<PyCFunction>(py_evaluate), cache, override))
      return false;
    if (override) {
      Ref result = pyl::call_override(override, "(dd)", theta, phi);
      return result && pyl::to_complex(result.get(), out);
    }
  }
  return harmonic(self, theta, phi, out);
}

// Never raises: an error, of an override or of the computation, is reported
// as ignored and the value is 0j, with which the models go on.
std::complex<double> evaluate(SWSH* self, double theta, double phi, int skip_dispatch) {
  std::complex<double> value;
  if (dispatch(self, theta, phi, skip_dispatch, value)) return value;
  pyl::write_unraisable("Tavlin.waveform.SWSH.evaluate");
  return 0.0;
}

}  // namespace

SWSH_vtab SWSH::vtable = {evaluate};

// What SWSH(s, l, m)(theta, phi) computes: the initialiser's steps and then
// the instance call's, on an object of the class itself that nothing else can
// see. Such an object has no override and holds no references: its creation
// and release do nothing observable, so it need not be a Python object.
bool fresh_swsh(int s, int l, int m, double theta, double phi, std::complex<double>& out) {
  SWSH harmonic{};
  harmonic.l = l;
  harmonic.m = m;
  harmonic.s = s;
  if (!initialise(&harmonic)) return false;
  out = evaluate(&harmonic, theta, phi, 1);
  return true;
}

// ---- Python-visible twins ------------------------------------------------------

namespace {

// The class's own computation, never an override, so that an override can
// call it without recursion.
PyObject* py_evaluate(PyObject* o, PyObject* args, PyObject* kwds) {
  static pyl::Signature sig{"evaluate", {"theta", "phi"}, 2};
  double theta = 0.0, phi = 0.0;
  if (!sig.parse(args, kwds, theta, phi)) {
    pyl::add_traceback("Tavlin.waveform.SWSH.evaluate");
    return nullptr;
  }
  return pyl::from_complex(evaluate(pyl::as<SWSH>(o), theta, phi, 1));
}

// obj(theta, phi): through the native method table with the override check,
// as native callers do.
PyObject* call(PyObject* o, PyObject* args, PyObject* kwds) {
  static pyl::Signature sig{"__call__", {"theta", "phi"}, 2};
  double theta = 0.0, phi = 0.0;
  if (!sig.parse(args, kwds, theta, phi)) {
    pyl::add_traceback("Tavlin.waveform.SWSH.__call__");
    return nullptr;
  }
  SWSH* self = pyl::as<SWSH>(o);
  return pyl::from_complex(self->vtab->evaluate(self, theta, phi, 0));
}

PyMethodDef methods[] = {
    {"evaluate", reinterpret_cast<PyCFunction>(py_evaluate), METH_VARARGS | METH_KEYWORDS,
     "SWSH for angles theta [0,pi] and phi [0,2pi]"},
    {"__reduce__", SWSH_reduce, METH_NOARGS, nullptr},
    {"__setstate__", SWSH_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char* doc =
    "SWSH(s, l, m)\n"
    "\n"
    "Spin-weighted spherical harmonic of spin weight -s, -sY_lm(theta, phi);\n"
    "for gravitational perturbation s=2 must be passed.\n"
    "\n"
    "The value follows the definition\n"
    "    -sY_lm(theta, phi) = (-1)^s sqrt((2l+1)/(4 pi)) e^{i m phi}\n"
    "        sum_k (-1)^k sqrt((l+m)! (l-m)! (l+s)! (l-s)!)\n"
    "              sin^{2k+s-m}(theta/2) cos^{2l+m-s-2k}(theta/2)\n"
    "              / (k! (l+m-k)! (l-s-k)! (s-m+k)!)\n"
    "with k from max(0, m-s) to min(l+m, l-s).";

}  // namespace

// ---- Attributes and registration -------------------------------------------------
// l, m, s and swsh_prefactor are read-write attributes from the field table;
// writing one recomputes nothing.

int register_SWSH(PyObject* ns) {
  pyl::ClassSpec spec{"Tavlin.waveform.SWSH", doc, methods, call, init};
  pyl::build_class<SWSH>(&SWSH_type, spec);
  return pyl::register_class(ns, "SWSH", &SWSH_type, &SWSH::vtable);
}

}  // namespace tavlin
