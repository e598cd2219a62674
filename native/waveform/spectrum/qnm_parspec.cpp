// QNM_ParSpec: the spectrum of one quasi-normal mode (l, m, n) in
// parametrised form. Frequency and damping time are polynomials in the spin
// a, and the term of every power carries a fractional deviation of its own,
// scaled by one common coupling gamma:
//     f   = prefactor_freq · Σ a^i · w_i · (1 + gamma · dw_vec[i])
//     tau = prefactor_tau  · Σ a^i · t_i · (1 + gamma · dt_vec[i])
// a term beyond the deviation array keeping its general-relativity value.
#include <climits>
#include <cmath>

#include "spectrum/provider.hpp"

namespace tavlin {

using pyl::Calc;
using pyl::Ref;

// ---- Fields -------------------------------------------------------------------

const pyl::Field QNM_ParSpec::fields[] = {
    PYL_FIELD(QNM_ParSpec, l, UInt),
    PYL_FIELD(QNM_ParSpec, m, Int),
    PYL_FIELD(QNM_ParSpec, n, UInt),
    PYL_FIELD(QNM_ParSpec, f_coeff, Object),
    PYL_FIELD(QNM_ParSpec, tau_coeff, Object),
    {},
};

PyTypeObject QNM_ParSpec_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- Constructor ------------------------------------------------------------------

namespace {

// abs(m) > l by NumPy's abs, looked up at every construction.
int m_exceeds_l(int m, unsigned l) {
  Ref np_abs = spectrum::np(PYL_NAME("abs"));
  Ref m_obj = np_abs ? Ref::steal(PyLong_FromLong(m)) : Ref();
  Ref abs_m = m_obj ? Ref::steal(PyObject_CallFunctionObjArgs(np_abs.get(), m_obj.get(), nullptr)) : Ref();
  Ref l_obj = abs_m ? Ref::steal(PyLong_FromUnsignedLong(l)) : Ref();
  return l_obj ? PyObject_RichCompareBool(abs_m.get(), l_obj.get(), Py_GT) : -1;
}

// The coefficient list the table holds under (l, m, n): the table's own list,
// not a copy. KeyError with the key tuple when the table lacks the mode.
Ref mode_coefficients(PyObject* table, const QNM_ParSpec* self) {
  Ref key = Ref::steal(Py_BuildValue("(IiI)", self->l, self->m, self->n));
  return key ? pyl::dict_item(table, key.get()) : key;
}

}  // namespace

int QNM_ParSpec::cinit(QNM_ParSpec* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"__cinit__", {"l", "m", "n", "fit"}, 3};
  PyObject* high_spin = PYL_NAME("high_spin");
  unsigned l = 0, n = 0;
  int m = 0;
  pyl::Object fit{high_spin};
  if (!sig.parse(args, kwds, l, m, n, fit)) return -1;
  if (pyl::assertions_enabled()) {
    const int exceeds = m_exceeds_l(m, l);
    if (exceeds < 0) return -1;
    if (exceeds) {
      pyl::raise_assertion("QNM: m cannot be greater than l in modulus.");
      return -1;
    }
  }
  self->l = l;
  self->m = m;
  self->n = n;
  // The default string itself and any equal exact string take the high-spin
  // tables; any other object decides by its own == and truth.
  const int use_high_spin = PyObject_RichCompareBool(fit.p, high_spin, Py_EQ);
  if (use_high_spin < 0) return -1;
  PyObject* f_table = use_high_spin ? f_ParSpec_coeff_high_spin : f_ParSpec_coeff;
  PyObject* tau_table = use_high_spin ? tau_ParSpec_coeff_high_spin : tau_ParSpec_coeff;
  Ref f = mode_coefficients(f_table, self);
  if (!f) return -1;
  pyl::assign(self->f_coeff, f.get());
  Ref tau = mode_coefficients(tau_table, self);
  if (!tau) return -1;
  pyl::assign(self->tau_coeff, tau.get());
  return 0;
}

// ---- Native methods ---------------------------------------------------------------

namespace {

PyObject* py_f(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_tau(PyObject* self, PyObject* args, PyObject* kwds);

// len(o) as a signed 32-bit integer; None: TypeError "object of type
// 'NoneType' has no len()".
bool length(PyObject* o, int& out) {
  const Py_ssize_t n = PyObject_Length(o);
  if (n < 0) return false;
  if (n > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  out = static_cast<int>(n);
  return true;
}

bool prefactor_tau(double M, double& out) {
  // K(M) is formed first and then inverted.
  return Calc(1.0).div(spectrum::frequency_scale(M)).to(out);
}

// prefactor · Σ_{i<D_max} a^i · coeff[i] · (1 + gamma · dev[i]), the
// deviation entering only for i < D_dev. Coefficients and deviations enter as
// the number objects their indexing returns; all arithmetic is the
// interpreter's.
bool ParSpec_fit(PyObject* coeff_field, PyObject* dev, double M, double a, double gamma,
                 bool (*prefactor)(double, double&), double& out) {
  Ref coeff = Ref::own(coeff_field);
  int D_max, D_dev;
  if (!length(coeff.get(), D_max) || !length(dev, D_dev)) return false;
  double scale;
  if (!prefactor(M, scale)) return false;
  Ref fit = Ref::steal(PyFloat_FromDouble(0.0));
  for (int i = 0; i < D_max && fit; ++i) {
    Ref x = Calc(std::pow(a, i)).mul([&] { return pyl::item(coeff.get(), i); }).get();
    if (x && i < D_dev) {
      Ref y = Calc(gamma).mul([&] { return pyl::item(dev, i); }).get();
      x = y ? Calc(x).mul(Calc(1L).add(y).get()).get() : y;
    }
    fit = x ? Calc(fit).add(x).get() : x;
  }
  return fit && Calc(scale).mul(fit).to(out);
}

double f(QNM_ParSpec* self, double M, double a, double gamma, PyObject* dw_vec, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM_ParSpec.f";
  double out;
  // A native caller that has no array passes None; a null pointer means the same.
  if (!dw_vec) dw_vec = Py_None;
  // The array is checked before any override runs, and stays acquired for the call.
  pyl::Buffer1D buffer;
  if (dw_vec != Py_None && !buffer.acquire(dw_vec, pyl::Elem::Double)) return spectrum::ignored(qualname);
  if (!skip_dispatch && spectrum::settled_by_override(self, PYL_NAME("f"), spectrum::twin(py_f), cache, qualname,
                                                      out, "(dddO)", M, a, gamma, dw_vec))
    return out;
  return ParSpec_fit(self->f_coeff, dw_vec, M, a, gamma, spectrum::prefactor_freq, out)
             ? out
             : spectrum::ignored(qualname);
}

double tau(QNM_ParSpec* self, double M, double a, double gamma, PyObject* dt_vec, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM_ParSpec.tau";
  double out;
  if (!dt_vec) dt_vec = Py_None;
  pyl::Buffer1D buffer;
  if (dt_vec != Py_None && !buffer.acquire(dt_vec, pyl::Elem::Double)) return spectrum::ignored(qualname);
  if (!skip_dispatch && spectrum::settled_by_override(self, PYL_NAME("tau"), spectrum::twin(py_tau), cache,
                                                      qualname, out, "(dddO)", M, a, gamma, dt_vec))
    return out;
  return ParSpec_fit(self->tau_coeff, dt_vec, M, a, gamma, prefactor_tau, out) ? out : spectrum::ignored(qualname);
}

}  // namespace

QNM_ParSpec_vtab QNM_ParSpec::vtable = {f, tau};

// ---- Python-visible methods -------------------------------------------------------

namespace {

// A deviation array must be None or a one-dimensional buffer of 64-bit
// floats; the twin raises for it before the native method runs.
bool check_deviations(PyObject* vec) {
  if (vec == Py_None) return true;
  pyl::Buffer1D buffer;
  return buffer.acquire(vec, pyl::Elem::Double);
}

PyObject* py_f(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"f", {"M", "a", "gamma", "dw_vec"}, 4};
  double M = 0.0, a = 0.0, gamma = 0.0;
  pyl::ArrayOrNone dw_vec;
  if (!sig.parse(args, kwds, M, a, gamma, dw_vec) || !check_deviations(dw_vec.p)) return nullptr;
  return PyFloat_FromDouble(f(pyl::as<QNM_ParSpec>(self), M, a, gamma, dw_vec.p, 1));
}

PyObject* py_tau(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"tau", {"M", "a", "gamma", "dt_vec"}, 4};
  double M = 0.0, a = 0.0, gamma = 0.0;
  pyl::ArrayOrNone dt_vec;
  if (!sig.parse(args, kwds, M, a, gamma, dt_vec) || !check_deviations(dt_vec.p)) return nullptr;
  return PyFloat_FromDouble(tau(pyl::as<QNM_ParSpec>(self), M, a, gamma, dt_vec.p, 1));
}

constexpr int with_keywords = METH_VARARGS | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"f", reinterpret_cast<PyCFunction>(py_f), with_keywords,
     "QNM_ParSpec.f(self, double M, double a, double gamma, ndarray dw_vec) -> double"},
    {"tau", reinterpret_cast<PyCFunction>(py_tau), with_keywords,
     "QNM_ParSpec.tau(self, double M, double a, double gamma, ndarray dt_vec) -> double"},
    PYL_NO_PICKLE,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// ---- Calls by name made natively (spectrum::by_name) -------------------------------
// The Python-visible method's steps: gamma converted, then the deviation
// array's type and buffer checked, then the body.

Ref spectrum::by_name(QNM_ParSpec* self, PyObject* method, double M, double a, PyObject* extra1, PyObject* extra2,
                      bool& handled) {
  const bool is_f = method == PYL_NAME("f");
  handled = extra1 && extra2 && (is_f || method == PYL_NAME("tau"));
  if (!handled) return Ref();
  double gamma;
  if (!pyl::to_double(extra1, gamma)) return Ref();
  if (extra2 != Py_None && !PyObject_TypeCheck(extra2, pyl::ndarray_type)) {
    pyl::raise_arg_type(is_f ? "dw_vec" : "dt_vec", pyl::ndarray_type, extra2);
    return Ref();
  }
  if (!check_deviations(extra2)) return Ref();
  return spectrum::result(is_f ? f(self, M, a, gamma, extra2, 1) : tau(self, M, a, gamma, extra2, 1));
}

// ---- Attributes and registration --------------------------------------------------
// The five fields are the attributes (fields table above).

int register_QNM_ParSpec(PyObject* ns) {
  pyl::build_class<QNM_ParSpec>(&QNM_ParSpec_type, {"Tavlin.waveform.QNM_ParSpec", nullptr, methods});
  return pyl::register_class(ns, "QNM_ParSpec", &QNM_ParSpec_type, &QNM_ParSpec::vtable);
}

}  // namespace tavlin
