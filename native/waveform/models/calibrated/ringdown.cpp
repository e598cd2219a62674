// The ringdown models' shared calls and arithmetic (ringdown.hpp).
#include "models/calibrated/ringdown.hpp"

#include <utility>
#include <vector>

#include "angular/swsh_value.hpp"
#include "numpy.hpp"
#include "spectrum/provider.hpp"
#include "zeros.hpp"

namespace tavlin::ringdown {

namespace {

// One constant mode and its Python tuple. The pointer is null until build_mode_tuples fills it;
// the table then holds its own reference, and the lookups hand the tuple out borrowed.
struct Triple {
  int l, m, n;
  PyObject* tuple;
};
struct Pair {
  int l, m;
  PyObject* tuple;
};
Triple modes[] = {{2, 2, 0, nullptr}, {2, 2, 1, nullptr}, {2, 1, 0, nullptr}, {3, 3, 0, nullptr}, {3, 3, 1, nullptr},
                  {3, 2, 0, nullptr}, {4, 4, 0, nullptr}, {4, 3, 0, nullptr}, {5, 5, 0, nullptr}};
Pair multipoles[] = {{2, 2, nullptr}, {2, 1, nullptr}, {3, 3, nullptr},
                     {3, 2, nullptr}, {4, 4, nullptr}, {4, 3, nullptr}};

}  // namespace

// A start-up that failed after this step and runs again keeps the tuples.
int build_mode_tuples() {
  // Slots already filled are skipped, so a second run makes only what is missing and leaks no
  // earlier tuple. On -1 the exception is the one Py_BuildValue raised.
  for (Triple& t : modes)
    if (!t.tuple && !(t.tuple = Py_BuildValue("(iii)", t.l, t.m, t.n))) return -1;
  for (Pair& p : multipoles)
    if (!p.tuple && !(p.tuple = Py_BuildValue("(ii)", p.l, p.m))) return -1;
  return 0;
}

// Returns a borrowed reference, so a caller that stores it takes its own. build_mode_tuples must
// have succeeded first: until then a listed mode gives null with no exception set. A mode outside
// the table raises SystemError.
PyObject* mode_tuple(int l, int m, int n) {
  for (const Triple& t : modes)
    if (t.l == l && t.m == m && t.n == n) return t.tuple;
  PyErr_Format(PyExc_SystemError, "no constant mode tuple (%d, %d, %d)", l, m, n);
  return nullptr;
}

PyObject* multipole_tuple(int l, int m) {
  for (const Pair& p : multipoles)
    if (p.l == l && p.m == m) return p.tuple;
  PyErr_Format(PyExc_SystemError, "no constant mode tuple (%d, %d)", l, m);
  return nullptr;
}

// Makes a new list on each call, but its items are the shared tuples of the tables. A caller may
// therefore change its list without touching another object's modes.
Ref constant_tuples(const TupleIndex* content, Py_ssize_t size) {
  Ref list = Ref::steal(PyList_New(size));
  if (!list) return list;
  for (Py_ssize_t i = 0; i < size; ++i) {
    const TupleIndex& c = content[i];
    // A negative n marks a pair without overtone: {3, 3, 1} gives (3, 3, 1), while {3, 3, -1}
    // gives (3, 3).
    PyObject* tuple = c.n < 0 ? multipole_tuple(c.l, c.m) : mode_tuple(c.l, c.m, c.n);
    if (!tuple) return Ref();
    // PyList_SET_ITEM steals a reference; without this increment, freeing the list would take away
    // the table's own.
    Py_INCREF(tuple);
    PyList_SET_ITEM(list.get(), i, tuple);
  }
  return list;
}

// Unpacks `key` into as many C ints as `out` has pointers. A caller that also wants the Python
// items passes `items`, with room for out.size() of them. The ints are written in order, so a
// failed conversion leaves the earlier ones already changed.
bool unpack_ints(PyObject* key, std::initializer_list<int*> out, Ref* items) {
  Ref on_stack[4];
  std::vector<Ref> own;
  // Up to four items are held on the stack, which spares the usual two- and three-index modes a
  // heap allocation.
  if (!items && out.size() <= 4) {
    items = on_stack;
  } else if (!items) {
    own.resize(out.size());
    items = own.data();
  }
  if (!pyl::unpack(key, static_cast<Py_ssize_t>(out.size()), items)) return false;
  const Ref* item = items;
  for (int* o : out)
    if (!pyl::to_int((item++)->get(), *o)) return false;
  return true;
}

// ---- Range checks of the constructors --------------------------------------------------

int spin_at_least_one(double af) {
  // Gives 1, 0, or -1 with an exception set. The test runs on Python objects through np.abs, and
  // each step is skipped once an earlier one has failed, so the first exception is the one that
  // stays.
  Ref abs = pyl::lookup_attr(ns, PYL_NAME("np"), PYL_NAME("abs"));
  Ref spin = abs ? py_float(af) : Ref();
  Ref modulus = spin ? call(abs.get(), {spin.get()}) : Ref();
  Ref one = modulus ? Ref::steal(PyLong_FromLong(1)) : Ref();
  Ref at_least = one ? Ref::steal(PyObject_RichCompare(modulus.get(), one.get(), Py_GE)) : Ref();
  return at_least ? PyObject_IsTrue(at_least.get()) : -1;
}

// Tests mass, spin, eta and distance in that order and raises the message of the first that fails.
// The spin bound excludes 1 itself, and eta must lie in (0, 0.25], so 0.25 passes and 0 does not.
bool in_range(double Mf, double af, double eta, double r, const RangeMessages& messages) {
  const char* failed = nullptr;
  if (Mf <= 0) {
    failed = messages.mass;
  } else if (const int spin = spin_at_least_one(af)) {
    // An error code of -1 is non-zero and also lands in this branch. Its exception is already set
    // and must not be replaced by the spin message.
    if (spin < 0) return false;
    failed = messages.spin;
  } else if (eta > 0.25 || eta <= 0) {
    failed = messages.eta;
  } else if (r <= 0) {
    failed = messages.distance;
  }
  if (!failed) return true;
  pyl::raise_assertion(failed);
  return false;
}

// ---- Providers and harmonics ---------------------------------------------------------

Ref construct(PyTypeObject* type, std::initializer_list<long long> ints, PyObject* last) {
  // The positional arguments are the integers followed by `last`, if given. The tuple takes over
  // each new integer, while `last` is borrowed from the caller and needs its own increment below.
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(ints.size()) + (last ? 1 : 0)));
  if (!args) return Ref();
  Py_ssize_t i = 0;
  for (long long v : ints) {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) return Ref();
    PyTuple_SET_ITEM(args.get(), i++, o);
  }
  if (last) {
    Py_INCREF(last);
    PyTuple_SET_ITEM(args.get(), i, last);
  }
  return Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(type), args.get(), nullptr));
}

Ref interpolated_provider(int s, int l, int m, int n, PyObject* interpolants) {
  if (pyl::assertions_enabled()) {
    // The test is `interpolants == None`, not an identity test.
    Ref missing = Ref::steal(PyObject_RichCompare(interpolants, Py_None, Py_EQ));
    // The comparison may run an object's own __eq__, so both it and its truth value can fail; -1
    // covers either case.
    const int truth = missing ? PyObject_IsTrue(missing.get()) : -1;
    if (truth < 0) return Ref();
    if (truth) {
      pyl::raise_assertion("You deselected qnm-fit without providing any interpolant.");
      return Ref();
    }
  }
  return construct(&QNM_type, {s, l, m, n}, interpolants);
}

namespace {

template <class Provider>
double native_value(PyObject* o, bool of_tau, double M, double a) {
  Provider* p = pyl::as<Provider>(o);
  return of_tau ? p->vtab->tau(p, M, a, 0) : p->vtab->f(p, M, a, 0);
}

// Only the exact QNM_fit type is told apart; everything else is read as a QNM. This holds for the
// objects of TensorProvider::make, which constructs from these two types alone.
double object_value(PyObject* o, bool of_tau, double M, double a) {
  return Py_TYPE(o) == &QNM_fit_type ? native_value<QNM_fit>(o, of_tau, M, a) : native_value<QNM>(o, of_tau, M, a);
}

}  // namespace

// Leaves the provider in one of two states: object_ set, and the values come from that object, or
// object_ empty, and they come from rows_. Clearing object_ first matters when a provider is made
// again, since f and tau choose by it. After a false return neither f nor tau may be called.
bool TensorProvider::make(bool qnm_fit, PyObject* interpolants, int l, int m, int n, bool check_interpolants) {
  object_ = Ref();
  if (!qnm_fit) {
    object_ = check_interpolants ? interpolated_provider(2, l, m, n, interpolants)
                                 : construct(&QNM_type, {2, l, m, n}, interpolants);
    return bool(object_);
  }
  // Yes means the fit is evaluated straight from rows_ without a Python object; NeedsObject falls
  // through to constructing a QNM_fit; Failed returns with the error.
  switch (spectrum::fit_rows(l, m, n, rows_)) {
    case spectrum::Made::Yes:
      return true;
    case spectrum::Made::Failed:
      return false;
    case spectrum::Made::NeedsObject:
      break;
  }
  object_ = construct(&QNM_fit_type, {l, m, n});
  return bool(object_);
}

// `plain` is optional. It is set to false beforehand so that the object path, which does not touch
// it, reports a value that tau may not reuse.
double TensorProvider::f(double M, double a, bool* plain) const {
  if (plain) *plain = false;
  return object_ ? object_value(object_.get(), false, M, a) : spectrum::fit_f(rows_, M, a, plain);
}

// `f_known` spares the fit a second computation of f. It counts only for values read from rows_;
// an object works out its own.
double TensorProvider::tau(double M, double a, const double* f_known) const {
  return object_ ? object_value(object_.get(), true, M, a) : spectrum::fit_tau(rows_, M, a, f_known);
}

// The f that tau computes again is the one just computed when it was read
// plainly.
void TensorProvider::f_tau(double M, double a, double& f, double& tau) const {
  bool plain;
  f = this->f(M, a, &plain);
  tau = this->tau(M, a, plain ? &f : nullptr);
}

// True when both providers read from rows, this one's are plain, and the two share the very same
// f_coeff object. Identity is compared, not equal contents.
bool TensorProvider::plain_twin_of(const TensorProvider& other) const {
  return !object_ && rows_.plain && !other.object_ && rows_.f_coeff.get() == other.rows_.f_coeff.get();
}

// The second provider's tau has the first one's f as its own when the
// second was made plainly, from the same rows, after a plain f.
bool native_f_tau(bool qnm_fit, PyObject* interpolants, int l, int m, int n, double M, double a, double& f,
                  double& tau) {
  // Constructing a provider or comparing the interpolants can run Python code that rebinds the
  // owner's attribute; this reference keeps the dict alive until both providers are made.
  Ref held = Ref::own(interpolants);
  TensorProvider for_f, for_tau;
  if (!for_f.make(qnm_fit, held.get(), l, m, n)) return false;
  bool plain;
  f = for_f.f(M, a, &plain);
  // The assertion on the interpolants is made once.
  if (!for_tau.make(qnm_fit, held.get(), l, m, n, false)) return false;
  tau = for_tau.tau(M, a, plain && for_tau.plain_twin_of(for_f) ? &f : nullptr);
  return true;
}

Ref call_spectrum(PyObject* provider, PyObject* method, double M, double a, PyObject* extra1, PyObject* extra2) {
  bool handled;
  // When `handled` is true the result is final, even if empty, and an error goes straight to the
  // caller. Otherwise the method is looked up and called as Python would do it.
  Ref value = spectrum::call_exact(provider, method, M, a, extra1, extra2, handled);
  if (handled) return value;
  Ref bound = Ref::steal(PyObject_GetAttr(provider, method));
  if (!bound) return Ref();
  Ref py_M = py_float(M), py_a = py_float(a);
  if (!py_M || !py_a) return Ref();
  PyObject* args[] = {py_M.get(), py_a.get(), extra1, extra2};
  // The extras are counted, not compacted, so `extra2` may be given only together with `extra1`;
  // alone it would leave a null inside the counted arguments.
  const size_t nargs = 2 + (extra1 ? 1 : 0) + (extra2 ? 1 : 0);
  return Ref::steal(PyObject_Vectorcall(bound.get(), args, nargs, nullptr));
}

Ref spherical_harmonic(int s, int l, long long m, double theta, double phi) {
  return swsh_value(s, l, m, theta, phi);
}

Ref spheroidal(PyObject* function, double theta, double spin, int l, long long m, int n, double phi) {
  // The L format matches the long long m, which is wide enough for the negated index of the mirror
  // mode. phi goes by keyword.
  Ref args = Ref::steal(Py_BuildValue("(ddiLi)", theta, spin, l, m, n));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:d}", "phi", phi));
  if (!args || !kwargs) return Ref();
  return Ref::steal(PyObject_Call(function, args.get(), kwargs.get()));
}

Ref spheroidal(double theta, double spin, int l, long long m, int n, double phi) {
  Ref function = pyl::lookup_attr(ns, PYL_NAME("pykerr"), PYL_NAME("spheroidal"));
  return function ? spheroidal(function.get(), theta, spin, l, m, n, phi) : Ref();
}

// ---- Deviations ----------------------------------------------------------------------

// The models ask for the same few keys at every call: each is formatted once,
// interned, and kept.
Ref deviation_key(const char* kind, int l, long long m, int n) {
  static Kept<std::tuple<std::string, int, long long, int>> keys;
  return keys.get({kind, l, m, n}, [&] {
    // The indices are joined without separators: ("domega", 2, 2, 0) gives domega_220, and m = -2
    // gives domega_2-20.
    PyObject* key = PyUnicode_FromFormat("%s_%d%lld%d", kind, l, m, n);
    // Interning may replace `key` by an equal string that already exists, so the reference is
    // wrapped only afterwards.
    if (key) PyUnicode_InternInPlace(&key);
    return Ref::steal(key);
  });
}

// None, an empty dict and a missing key are failures that need no exception
// object made only to be discarded; an empty dict is not even asked.
Ref deviation_if_any(PyObject* tgr_params, PyObject* key) {
  Ref tgr = Ref::own(tgr_params);
  if (PyDict_CheckExact(tgr.get())) {
    // PyDict_GetItemWithError returns a borrowed reference, hence Ref::own here, whereas
    // PyObject_GetItem below returns a new one.
    if (PyDict_GET_SIZE(tgr.get()) > 0)
      if (PyObject* v = PyDict_GetItemWithError(tgr.get(), key)) return Ref::own(v);
  } else if (tgr.get() != Py_None) {
    // Dict subclasses and other mappings take this path, so that their own __getitem__ or
    // __missing__ is respected.
    if (Ref v = Ref::steal(PyObject_GetItem(tgr.get(), key))) return v;
  }
  // Whatever error the lookup raised is dropped, not just KeyError. An empty result therefore
  // means no deviation and carries no exception.
  PyErr_Clear();
  return Ref();
}

namespace {

// The 0.0 of no deviation: a float only read, so one serves every call.
Ref no_deviation() {
  // If this first allocation fails, the static stays null and later calls make a fresh float
  // instead.
  static PyObject* zero = PyFloat_FromDouble(0.0);
  return zero ? Ref::own(zero) : py_float(0.0);
}

}  // namespace

Ref deviation(PyObject* tgr_params, PyObject* key) {
  Ref v = deviation_if_any(tgr_params, key);
  return v ? v : no_deviation();
}

Ref deviation(PyObject* tgr_params, const char* kind, int l, long long m, int n) {
  if (tgr_params == Py_None) return no_deviation();
  Ref key = deviation_key(kind, l, m, n);
  if (key) return deviation(tgr_params, key.get());
  PyErr_Clear();
  return no_deviation();
}

// Computes value * (1 + deviation), with the sign of the value flipped first if `negative`. With
// value 200 and deviation 0.5 the result is 300, or -300 when negative. An exact float is handled
// in C; other objects go through Python arithmetic, where `one` decides whether the 1 is an int or
// a float, which can matter to the deviation's own type.
bool corrected(double value, PyObject* deviation, bool negative, double& out, One one) {
  const double v = negative ? -value : value;
  if (PyFloat_CheckExact(deviation)) {
    out = v * (1.0 + PyFloat_AS_DOUBLE(deviation));
    return true;
  }
  Ref factor = (one == One::Int ? pyl::Calc(1L) : pyl::Calc(1.0)).add(Ref::own(deviation)).get();
  return factor && pyl::Calc(v).mul(factor).to(out);
}

// ---- Amplitudes ----------------------------------------------------------------------

Ref amplitude_fit(PyObject* function, std::initializer_list<double> args) {
  // `function` is the name of the attribute to look up in NR_amp, not the callable itself.
  Ref fit = pyl::lookup_attr(ns, PYL_NAME("NR_amp"), function);
  if (!fit) return Ref();
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return Ref();
  Py_ssize_t i = 0;
  for (double v : args) {
    PyObject* o = PyFloat_FromDouble(v);
    if (!o) return Ref();
    PyTuple_SET_ITEM(tuple.get(), i++, o);
  }
  return Ref::steal(PyObject_Call(fit.get(), tuple.get(), nullptr));
}

// Reads `amps` anew at each call and indexes it with the key; a mode it lacks leaves the lookup's
// exception for the caller.
Ref amplitude(PyObject* fit, PyObject* key) {
  Ref amps = Ref::steal(PyObject_GetAttr(fit, PYL_NAME("amps")));
  return amps ? Ref::steal(PyObject_GetItem(amps.get(), key)) : Ref();
}

// Unlike mode_tuple, this accepts indices outside the constant table and makes their tuple on
// first request.
Ref mode_key(int l, int m, int n) {
  static Kept<std::tuple<int, int, int>> keys;
  return keys.get({l, m, n}, [&] { return Ref::steal(Py_BuildValue("(iii)", l, m, n)); });
}

Ref mode_key(int l, int m) {
  static Kept<std::pair<int, int>> keys;
  return keys.get({l, m}, [&] { return Ref::steal(Py_BuildValue("(ii)", l, m)); });
}

// ---- Numbers for the fused pass ------------------------------------------------------

bool plain_number(PyObject* o) {
  // Exact types only: a subclass, bool included, could bring its own arithmetic and must go
  // through the array expression.
  if (PyFloat_CheckExact(o) || PyComplex_CheckExact(o) || Py_TYPE(o) == &PyDoubleArrType_Type ||
      Py_TYPE(o) == &PyCDoubleArrType_Type)
    return true;
  if (!PyLong_CheckExact(o)) return false;
  int overflow;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // Integers up to 2^53 in size convert to double exactly; 2^53 + 1 would be rounded and so is
  // left to NumPy.
  return !overflow && v >= -(1LL << 53) && v <= (1LL << 53);
}

kernel::Cplx as_cplx(PyObject* o) {
  // The conversion's error is not checked here, so callers first establish plain_number. to_cplx
  // is the variant that reports failure.
  const Py_complex c = PyComplex_AsCComplex(o);
  return {c.real, c.imag};
}

bool to_cplx(PyObject* o, kernel::Cplx& out) {
  std::complex<double> z;
  if (!pyl::to_complex(o, z)) return false;
  out = {z.real(), z.imag()};
  return true;
}

bool sinusoid(double f, double tau, double t0, const pyl::Buffer1D& t, kernel::Sinusoid& out) {
  if (kernel::setup(f, tau, t0, t, out)) return true;
  // The failure gets the traceback entry of damped_sinusoid, so the fused path reports it under
  // the same name as a call of that function.
  pyl::add_traceback("Tavlin.waveform.damped_sinusoid");
  return false;
}

Ref term_array(kernel::Cplx factor, const kernel::Sinusoid& s, const pyl::Buffer1D& t) {
  // The setup in `s` was made earlier, and Python code may have run since; the times are checked
  // again before they are read.
  if (!times_intact(t)) return Ref();
  npy_intp n = t.size();
  // Every sample is written below: the array needs no zeros of its own.
  Ref array = Ref::steal(PyArray_EMPTY(1, &n, NPY_CDOUBLE, 0));
  if (!array) return array;
  auto* out = static_cast<kernel::Cplx*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  // From the first sample on: a factor that is not finite makes NaN of the zeros too.
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = kernel::mul(factor, kernel::unit_value(s, i, t.at(i)));
  return array;
}

// ---- Scale and rows ------------------------------------------------------------------

void raise_missing_multipole(int l, int m) {
  Ref key = Ref::steal(Py_BuildValue("(ii)", l, m));
  if (key) pyl::raise_key_error(key.get());
}

Ref polarisation_array(Py_ssize_t n, double*& h_p, double*& h_c) {
  npy_intp dims[2] = {5, n};
  Ref result = new_zeros(2, dims, NPY_DOUBLE);
  if (!result) return result;
  auto* rows = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  // The rows lie one after another in memory: for n = 4, h_p starts at element 12 and h_c at 16 of
  // 20. Both pointers belong to the array and are valid only as long as it lives.
  h_p = rows + 3 * n;
  h_c = rows + 4 * n;
  return result;
}

bool physical_scale(double mass, double r, double& out) {
  auto lal = [](PyObject* name) { return [name] { return pyl::lookup_attr(ns, PYL_NAME("lal"), name); }; };
  // Forms P = mass * MSUN_SI * G_SI / (r * MPC_SI * C_SI^2). Floating-point products depend on
  // their order, so regrouping the factors can change the last digits.
  Ref numerator = pyl::Calc(mass).mul(lal(PYL_NAME("MSUN_SI"))).mul(lal(PYL_NAME("G_SI"))).get();
  if (!numerator) return false;
  Ref c_squared = pyl::Calc(lal(PYL_NAME("C_SI"))()).pow(2L).get();
  Ref denominator = pyl::Calc(r * MPC_SI).mul(c_squared).get();
  return pyl::Calc(numerator).div(denominator).to(out);
}

// NumPy's product of a complex and a real scalar promotes the real one to a
// complex number with a zero imaginary part: the terms with that zero stay,
// so that infinities and NaN come out as in the array expression.
namespace {
// One loop for both targets below; inlined into each, it is compiled for each.
inline __attribute__((always_inline)) void plus_cross_loop(double* h_p, double* h_c, Py_ssize_t n,
                                                             bool negated_conjugate, const double* scale) {
  // The scale is the caller's own number, not a value of the rows: read once.
  const bool scaled = scale != nullptr;
  const double P = scaled ? *scale : 0.0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Take a sum of 2 + 3i with negated_conjugate and P = 10. re becomes -2, the scaling gives r =
    // -20 and j = 30, and the rows receive h_p = -20 and h_c = -30, which is -P times the sum. An
    // infinite im makes r NaN through im * 0.0, so these zero terms must not be simplified away.
    double re = h_p[i], im = h_c[i];
    if (negated_conjugate) re = -re;
    if (scaled) {
      const double r = re * P - im * 0.0, j = re * 0.0 + im * P;
      re = r;
      im = j;
    }
    // Added into zeroed rows: a zero comes out as +0.
    h_p[i] = 0.0 + re;
    h_c[i] = 0.0 + -im;
  }
}
// No fma in this target: the products and sums round one by one, as in the
// plain loop.
__attribute__((target("avx2"))) void plus_cross_avx2(double* h_p, double* h_c, Py_ssize_t n,
                                                     bool negated_conjugate, const double* scale) {
  plus_cross_loop(h_p, h_c, n, negated_conjugate, scale);
}
}  // namespace

void plus_cross_rows(double* h_p, double* h_c, Py_ssize_t n, bool negated_conjugate, const double* scale) {
  // The processor is asked once per process. The rows are rewritten in place, so each sample must
  // pass through here exactly once: a second pass would scale and negate it again.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) plus_cross_avx2(h_p, h_c, n, negated_conjugate, scale);
  else plus_cross_loop(h_p, h_c, n, negated_conjugate, scale);
}

bool add_parts(PyObject* rows, int re_row, int im_row, PyObject* h) {
  for (auto [row, part] : {std::pair{re_row, PYL_NAME("real")}, std::pair{im_row, PYL_NAME("imag")}}) {
    // A negative row number leaves out that part of h.
    if (row < 0) continue;
    // Indexing the two-dimensional array yields a view of the row, so the in-place addition below
    // writes into `rows` itself and its returned object serves only as the error check.
    Ref view = Ref::steal(PySequence_GetItem(rows, row));
    Ref take = pyl::lookup_attr(ns, PYL_NAME("np"), part);
    Ref values = view && take ? call(take.get(), {h}) : Ref();
    Ref sum = values ? Ref::steal(PyNumber_InPlaceAdd(view.get(), values.get())) : Ref();
    if (!sum) return false;
  }
  return true;
}

}  // namespace tavlin::ringdown
