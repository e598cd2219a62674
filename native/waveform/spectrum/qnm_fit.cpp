// QNM_fit: one quasi-normal mode (l, m, n) from the three-coefficient fits in
// (1 - a),
//     f   = K(M)/(2 pi) · (f1 + f2 · (1 - a)^f3)   in Hz,
//     q   = q1 + q2 · (1 - a)^q3,
//     tau = q / (pi · f)                           in s.
// The charged family f_KN, q_KN, tau_KN evaluates the same formulas (the
// charge Q does not enter); a non-zero `charge` only selects the Kerr-Newman
// rows when the provider is made.
#include <climits>
#include <cstdlib>
#include <tuple>

#include "spectrum/kerr_fit.hpp"

namespace tavlin {

using kerr_fit::mode_key;
using kerr_fit::one_minus_a_fit;
using pyl::Calc;
using pyl::Ref;
using spectrum::ignored;
using spectrum::result;
using spectrum::settled_by_override;
using spectrum::twin;

// ---- Fields ------------------------------------------------------------------
// f_coeff and q_coeff are the dictionaries' own lists, not copies: a change to
// one is seen by every provider of that mode.

const pyl::Field QNM_fit::fields[] = {
    PYL_FIELD(QNM_fit, l, UInt),          PYL_FIELD(QNM_fit, m, Int),
    PYL_FIELD(QNM_fit, n, UInt),          PYL_FIELD(QNM_fit, charge, UInt),
    PYL_FIELD(QNM_fit, f_coeff, Object),  PYL_FIELD(QNM_fit, q_coeff, Object),
    {}};
PyTypeObject QNM_fit_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- Constructor ---------------------------------------------------------------

namespace {

// np.abs(value) > bound, compared by the interpreter (NumPy's own absolute
// gives the exact modulus of these integers): 1, 0, or -1 on error.
int abs_exceeds(long long value, long long bound) {
  Ref abs = spectrum::np(PYL_NAME("abs"));
  if (!abs) return -1;
  if (is_numpy_ufunc(abs.get(), "absolute")) return std::llabs(value) > bound;
  Ref modulus = numpy_abs(abs.get(), value);
  Ref limit = modulus ? Ref::steal(PyLong_FromLongLong(bound)) : modulus;
  Ref greater = limit ? Ref::steal(PyObject_RichCompare(modulus.get(), limit.get(), Py_GT)) : limit;
  return greater ? PyObject_IsTrue(greater.get()) : -1;
}

// The mode checks, in this order; -1 with AssertionError (or the error of a
// comparison) set.
int check_mode(unsigned l, int m, unsigned n, unsigned charge) {
  int r = abs_exceeds(m, l);
  if (r) {
    if (r > 0) pyl::raise_assertion("QNM: m cannot be greater than l in modulus.");
    return -1;
  }
  r = abs_exceeds(n, 2);
  if (r) {
    if (r > 0)
      pyl::raise_assertion(
          "Berti fits are not available for n>2. Please unselect the 'qnm-fit' option in order to obtain a "
          "direct interpolation from NR data.");
    return -1;
  }
  // Only the value 1 is refused: every other non-zero charge selects the
  // Kerr-Newman rows.
  if (charge == 1) {
    pyl::raise_assertion("KN QNMs still do not support fits. Please set the qnm-fit=0");
    return -1;
  }
  return 0;
}

// The rows of the mode key (l, m, n), from the Kerr-Newman dictionaries when
// charge is non-zero; KeyError with the key when one is missing.
bool find_rows(unsigned l, int m, unsigned n, unsigned charge, spectrum::FitRows& out) {
  // The keys are only looked up with, and the dictionaries live as long as
  // the module: the few keys are made once, the rows found remembered.
  static pyl::Kept<std::tuple<unsigned, int, unsigned>> keys;
  static pyl::RememberedItems<> rows;
  Ref key = keys.get({l, m, n}, [&] { return mode_key(l, m, n); });
  if (!key) return false;
  out.f_coeff = rows.get(charge ? F_KN_fit_coeff : F_fit_coeff, key.get());
  if (!out.f_coeff) return false;
  out.q_coeff = rows.get(charge ? q_KN_fit_coeff : q_fit_coeff, key.get());
  return bool(out.q_coeff);
}

}  // namespace

int QNM_fit::cinit(QNM_fit* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"__cinit__", {"l", "m", "n", "charge"}, 3};
  unsigned l = 0, n = 0, charge = 0;
  int m = 0;
  if (!sig.parse(args, kwds, l, m, n, charge)) return -1;
  if (pyl::assertions_enabled() && check_mode(l, m, n, charge) < 0) return -1;
  self->l = l;
  self->m = m;
  self->n = n;
  self->charge = charge;

  spectrum::FitRows rows;
  const bool found = find_rows(self->l, self->m, self->n, self->charge, rows);
  // The frequency row is stored even when the damping-time row is missing.
  if (rows.f_coeff) pyl::assign(self->f_coeff, rows.f_coeff.get());
  if (!found) return -1;
  pyl::assign(self->q_coeff, rows.q_coeff.get());
  return 0;
}

// ---- Native methods ------------------------------------------------------------
// Every native call makes the override check unless skip_dispatch is set (the
// Python-visible twins set it, so an override may call the base method). An
// error inside a method is ignored in its name and the method gives 0.0.

namespace {

PyObject* py_f(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_q(PyObject* self, PyObject* arg);
PyObject* py_tau(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_f_KN(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_q_KN(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_tau_KN(PyObject* self, PyObject* args, PyObject* kwds);

// prefactor_freq · (f1 + f2 · (1 - a)^f3)
bool frequency(PyObject* f_coeff, double M, double a, double& out) {
  double prefactor_freq = 0.0;
  if (!spectrum::prefactor_freq(M, prefactor_freq)) return false;
  return one_minus_a_fit(f_coeff, a, &prefactor_freq, out);
}

bool quality_factor(PyObject* q_coeff, double a, double& out) {
  return one_minus_a_fit(q_coeff, a, nullptr, out);
}

// q / (pi · f), a zero product being an error rather than an infinity.
bool damping_time(double q, const Ref& pi, double f, double& out) {
  Ref pi_f = Calc(pi).mul(f).get();
  return Calc(q).div(pi_f).to(out);
}

constexpr const char* f_qualname = "Tavlin.waveform.QNM_fit.f";
constexpr const char* q_qualname = "Tavlin.waveform.QNM_fit.q";
constexpr const char* tau_qualname = "Tavlin.waveform.QNM_fit.tau";

// The bodies of f and q, on the rows.
double f_body(PyObject* f_coeff, double M, double a) {
  double out;
  return frequency(f_coeff, M, a, out) ? out : ignored(f_qualname);
}
double q_body(PyObject* q_coeff, double a) {
  double out;
  return quality_factor(q_coeff, a, out) ? out : ignored(q_qualname);
}

// The body of tau (or tau_KN): q first, then pi, then f, each a thunk.
template <class Q, class F>
double tau_body(const char* qualname, Q q_of_a, F f_of_M_a) {
  const double q_a = q_of_a();
  Ref pi = spectrum::pi();
  if (!pi) return ignored(qualname);
  const double f_Ma = f_of_M_a();
  double out;
  return damping_time(q_a, pi, f_Ma, out) ? out : ignored(qualname);
}

double f(QNM_fit* self, double M, double a, int skip_dispatch) {
  static pyl::OverrideCache cache;
  double out;
  if (!skip_dispatch && settled_by_override(self, PYL_NAME("f"), twin(py_f), cache, f_qualname, out, "(dd)", M, a))
    return out;
  return f_body(self->f_coeff, M, a);
}

double q(QNM_fit* self, double a, int skip_dispatch) {
  static pyl::OverrideCache cache;
  double out;
  if (!skip_dispatch && settled_by_override(self, PYL_NAME("q"), twin(py_q), cache, q_qualname, out, "(d)", a))
    return out;
  return q_body(self->q_coeff, a);
}

// q and f through the native method table, so a subclass's override of
// either changes tau.
double tau(QNM_fit* self, double M, double a, int skip_dispatch) {
  static pyl::OverrideCache cache;
  double out;
  if (!skip_dispatch &&
      settled_by_override(self, PYL_NAME("tau"), twin(py_tau), cache, tau_qualname, out, "(dd)", M, a))
    return out;
  return tau_body(tau_qualname, [&] { return self->vtab->q(self, a, 0); },
                  [&] { return self->vtab->f(self, M, a, 0); });
}

// The charged family computes on its own rather than through f and q, so an
// override of f or q leaves it unchanged.
double f_KN(QNM_fit* self, double M, double a, double Q, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM_fit.f_KN";
  double out;
  if (!skip_dispatch &&
      settled_by_override(self, PYL_NAME("f_KN"), twin(py_f_KN), cache, qualname, out, "(ddd)", M, a, Q))
    return out;
  return frequency(self->f_coeff, M, a, out) ? out : ignored(qualname);
}

double q_KN(QNM_fit* self, double a, double Q, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM_fit.q_KN";
  double out;
  if (!skip_dispatch &&
      settled_by_override(self, PYL_NAME("q_KN"), twin(py_q_KN), cache, qualname, out, "(dd)", a, Q))
    return out;
  return quality_factor(self->q_coeff, a, out) ? out : ignored(qualname);
}

double tau_KN(QNM_fit* self, double M, double a, double Q, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM_fit.tau_KN";
  double out;
  if (!skip_dispatch &&
      settled_by_override(self, PYL_NAME("tau_KN"), twin(py_tau_KN), cache, qualname, out, "(ddd)", M, a, Q))
    return out;
  return tau_body(qualname, [&] { return self->vtab->q_KN(self, a, Q, 0); },
                  [&] { return self->vtab->f_KN(self, M, a, Q, 0); });
}

}  // namespace

QNM_fit_vtab QNM_fit::vtable = {f, q, tau, f_KN, q_KN, tau_KN};

// ---- Python-visible twins ---------------------------------------------------------
// They raise only for their arguments, and run the class's own body.

namespace {

QNM_fit* as_fit(PyObject* self) { return pyl::as<QNM_fit>(self); }

PyObject* py_f(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"f", {"M", "a"}, 2};
  double M = 0, a = 0;
  if (!sig.parse(args, kwds, M, a)) return nullptr;
  return PyFloat_FromDouble(f(as_fit(self), M, a, 1));
}

// One argument, positional only.
PyObject* py_q(PyObject* self, PyObject* arg) {
  double a;
  if (!pyl::to_double(arg, a)) return nullptr;
  return PyFloat_FromDouble(q(as_fit(self), a, 1));
}

PyObject* py_tau(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"tau", {"M", "a"}, 2};
  double M = 0, a = 0;
  if (!sig.parse(args, kwds, M, a)) return nullptr;
  return PyFloat_FromDouble(tau(as_fit(self), M, a, 1));
}

PyObject* py_f_KN(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"f_KN", {"M", "a", "Q"}, 3};
  double M = 0, a = 0, Q = 0;
  if (!sig.parse(args, kwds, M, a, Q)) return nullptr;
  return PyFloat_FromDouble(f_KN(as_fit(self), M, a, Q, 1));
}

PyObject* py_q_KN(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"q_KN", {"a", "Q"}, 2};
  double a = 0, Q = 0;
  if (!sig.parse(args, kwds, a, Q)) return nullptr;
  return PyFloat_FromDouble(q_KN(as_fit(self), a, Q, 1));
}

PyObject* py_tau_KN(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"tau_KN", {"M", "a", "Q"}, 3};
  double M = 0, a = 0, Q = 0;
  if (!sig.parse(args, kwds, M, a, Q)) return nullptr;
  return PyFloat_FromDouble(tau_KN(as_fit(self), M, a, Q, 1));
}

constexpr int kw = METH_VARARGS | METH_KEYWORDS;
PyMethodDef methods[] = {
    {"f", twin(py_f), kw, "QNM_fit.f(self, double M, double a) -> double"},
    {"q", twin(py_q), METH_O, "QNM_fit.q(self, double a) -> double"},
    {"tau", twin(py_tau), kw, "QNM_fit.tau(self, double M, double a) -> double"},
    {"f_KN", twin(py_f_KN), kw, "QNM_fit.f_KN(self, double M, double a, double Q) -> double"},
    {"q_KN", twin(py_q_KN), kw, "QNM_fit.q_KN(self, double a, double Q) -> double"},
    {"tau_KN", twin(py_tau_KN), kw, "QNM_fit.tau_KN(self, double M, double a, double Q) -> double"},
    PYL_NO_PICKLE,
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// ---- Calls by name made natively (spectrum::by_name) -------------------------------
// The methods taking (M, a[, Q]); q and q_KN take fewer arguments than the
// callers by name pass and stay with the lookup.

Ref spectrum::by_name(QNM_fit* self, PyObject* method, double M, double a, PyObject* extra1, PyObject* extra2,
                      bool& handled) {
  handled = true;
  if (!extra1 && !extra2) {
    if (method == PYL_NAME("f")) return result(f(self, M, a, 1));
    if (method == PYL_NAME("tau")) return result(tau(self, M, a, 1));
  } else if (!extra2 && (method == PYL_NAME("f_KN") || method == PYL_NAME("tau_KN"))) {
    double Q;
    if (!pyl::to_double(extra1, Q)) return Ref();
    return result(method == PYL_NAME("f_KN") ? f_KN(self, M, a, Q, 1) : tau_KN(self, M, a, Q, 1));
  }
  handled = false;
  return Ref();
}

// ---- Providers of the models made without the object (spectrum::fit_rows) ----------

spectrum::Made spectrum::fit_rows(long long l, long long m, long long n, FitRows& out) {
  // Indices the constructor's conversions refuse are left to it.
  if (l < 0 || l > UINT_MAX || m < INT_MIN || m > INT_MAX || n < 0 || n > UINT_MAX) return Made::NeedsObject;
  out.plain = true;
  if (pyl::assertions_enabled()) {
    // The checks run nothing when np.abs is NumPy's own, read plainly.
    PyObject* abs = pyl::plain_attr(ns, PYL_NAME("np"), PYL_NAME("abs"));
    out.plain = abs && is_numpy_ufunc(abs, "absolute");
    if (check_mode(l, m, n, 0) < 0) return Made::Failed;
  }
  // The dictionaries are the module's own, their keys tuples of ints.
  return find_rows(l, m, n, 0, out) ? Made::Yes : Made::Failed;
}

namespace {

// The fit of a row that is a list of three NumPy floats, by kerr_fit's
// float64 fit; false, with nothing run, for any other row.
bool plain_fit(PyObject* row, double a, const double* scale, double& out) {
  if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) < 3) return false;
  return kerr_fit::float64_fit(PyList_GET_ITEM(row, 0), PyList_GET_ITEM(row, 1), PyList_GET_ITEM(row, 2), 1.0 - a,
                               scale, out);
}

bool plain_f(PyObject* f_coeff, double M, double a, double& out) {
  double prefactor_freq;
  return spectrum::plain_prefactor_freq(M, prefactor_freq) && plain_fit(f_coeff, a, &prefactor_freq, out);
}

}  // namespace

double spectrum::fit_f(const FitRows& rows, double M, double a, bool* plain) {
  double f;
  const bool read_plainly = plain_f(rows.f_coeff.get(), M, a, f);
  if (plain) *plain = read_plainly;
  return read_plainly ? f : f_body(rows.f_coeff.get(), M, a);
}

double spectrum::fit_tau(const FitRows& rows, double M, double a, const double* f_known) {
  double q_a, f_Ma, out;
  PyObject* pi = pyl::plain_attr(ns, PYL_NAME("np"), PYL_NAME("pi"));
  if (f_known && pi && plain_fit(rows.q_coeff.get(), a, nullptr, q_a)) {
    f_Ma = *f_known;
    return damping_time(q_a, Ref::own(pi), f_Ma, out) ? out : ignored(tau_qualname);
  }
  return tau_body(tau_qualname, [&] { return q_body(rows.q_coeff.get(), a); },
                  [&] { return f_body(rows.f_coeff.get(), M, a); });
}

// ---- Attributes and registration ----------------------------------------------------
// The attributes come from the field table: the numbers read as ints and are
// stored without validation; writing them selects no other rows.

int register_QNM_fit(PyObject* ns) {
  pyl::build_class<QNM_fit>(&QNM_fit_type, {"Tavlin.waveform.QNM_fit", nullptr, methods});
  return pyl::register_class(ns, "QNM_fit", &QNM_fit_type, &QNM_fit::vtable);
}

}  // namespace tavlin
