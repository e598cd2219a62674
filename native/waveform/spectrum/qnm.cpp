// QNM: the spectrum of one quasi-normal mode (s, l, m, n) from interpolants
// supplied by the caller. "freq" gives the real part of the dimensionless
// complex frequency, "tau" its imaginary part (negative for a damped mode);
// each call reads the constants from lal afresh and calls the interpolant once.
#include "spectrum/provider.hpp"

namespace tavlin {

using pyl::Ref;

// ---- Fields -------------------------------------------------------------------

const pyl::Field QNM::fields[] = {
    PYL_FIELD(QNM, s, UInt),
    PYL_FIELD(QNM, l, UInt),
    PYL_FIELD(QNM, m, Int),
    PYL_FIELD(QNM, n, UInt),
    PYL_FIELD(QNM, omegar_interp, Object),
    PYL_FIELD(QNM, omegai_interp, Object),
    {},
};

PyTypeObject QNM_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- Constructor ------------------------------------------------------------------

namespace {

// interpolants[(s, l, m, n)][entry], the key made from the stored fields and
// looked up anew for each entry; None fails at this first lookup. Any mapping
// serves as the value.
Ref interpolant(const QNM* self, PyObject* interpolants, PyObject* entry) {
  Ref key = Ref::steal(Py_BuildValue("(IIiI)", self->s, self->l, self->m, self->n));
  Ref value = key ? pyl::dict_item(interpolants, key.get()) : key;
  return value ? Ref::steal(PyObject_GetItem(value.get(), entry)) : value;
}

}  // namespace

int QNM::cinit(QNM* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"__cinit__", {"s", "l", "m", "n", "interpolants"}, 5};
  unsigned s = 0, l = 0, n = 0;
  int m = 0;
  pyl::Dict interpolants;
  if (!sig.parse(args, kwds, s, l, m, n, interpolants)) return -1;
  self->s = s;
  self->l = l;
  self->m = m;
  self->n = n;
  Ref freq = interpolant(self, interpolants.p, PYL_NAME("freq"));
  if (!freq) return -1;
  pyl::assign(self->omegar_interp, freq.get());
  Ref tau = interpolant(self, interpolants.p, PYL_NAME("tau"));
  if (!tau) return -1;
  pyl::assign(self->omegai_interp, tau.get());
  return 0;
}

// ---- Native methods ---------------------------------------------------------------

namespace {

PyObject* py_f(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_tau(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_f_KN(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_tau_KN(PyObject* self, PyObject* args, PyObject* kwds);

// The interpolant called with the spin (and the charge) as Python floats. The
// call holds its own reference: the interpolant may replace the attribute.
template <class... D>
Ref call_interp(PyObject* field, const char* format, D... spin_charge) {
  Ref interp = Ref::own(field);
  Ref args = Ref::steal(Py_BuildValue(format, spin_charge...));
  return args ? Ref::steal(PyObject_Call(interp.get(), args.get(), nullptr)) : Ref();
}

// prefactor_freq · R, the prefactor the left operand.
template <class... D>
bool frequency(QNM* self, double M, double& out, const char* format, D... spin_charge) {
  double prefactor_freq;
  if (!spectrum::prefactor_freq(M, prefactor_freq)) return false;
  Ref R = call_interp(self->omegar_interp, format, spin_charge...);
  return R && pyl::Calc(prefactor_freq).mul(R).to(out);
}

// -1.0 / (I · prefactor_tau) with prefactor_tau = K(M): a damped mode (I < 0)
// has a positive damping time; nothing checks the sign.
template <class... D>
bool damping_time(QNM* self, double M, double& out, const char* format, D... spin_charge) {
  double prefactor_tau;
  if (!pyl::Calc(spectrum::frequency_scale(M)).to(prefactor_tau)) return false;
  Ref I = call_interp(self->omegai_interp, format, spin_charge...);
  if (!I) return false;
  return pyl::Calc(-1.0).div(pyl::Calc(I).mul(prefactor_tau).get()).to(out);
}

double f(QNM* self, double M, double a, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM.f";
  double out;
  if (!skip_dispatch &&
      spectrum::settled_by_override(self, PYL_NAME("f"), spectrum::twin(py_f), cache, qualname, out, "(dd)", M, a))
    return out;
  return frequency(self, M, out, "(d)", a) ? out : spectrum::ignored(qualname);
}

double tau(QNM* self, double M, double a, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM.tau";
  double out;
  if (!skip_dispatch && spectrum::settled_by_override(self, PYL_NAME("tau"), spectrum::twin(py_tau), cache, qualname,
                                                      out, "(dd)", M, a))
    return out;
  return damping_time(self, M, out, "(d)", a) ? out : spectrum::ignored(qualname);
}

double f_KN(QNM* self, double M, double a, double Q, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM.f_KN";
  double out;
  if (!skip_dispatch && spectrum::settled_by_override(self, PYL_NAME("f_KN"), spectrum::twin(py_f_KN), cache,
                                                      qualname, out, "(ddd)", M, a, Q))
    return out;
  return frequency(self, M, out, "(dd)", a, Q) ? out : spectrum::ignored(qualname);
}

double tau_KN(QNM* self, double M, double a, double Q, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM.tau_KN";
  double out;
  if (!skip_dispatch && spectrum::settled_by_override(self, PYL_NAME("tau_KN"), spectrum::twin(py_tau_KN), cache,
                                                      qualname, out, "(ddd)", M, a, Q))
    return out;
  return damping_time(self, M, out, "(dd)", a, Q) ? out : spectrum::ignored(qualname);
}

}  // namespace

QNM_vtab QNM::vtable = {f, tau, f_KN, tau_KN};

// ---- Python-visible methods -------------------------------------------------------

namespace {

QNM* as_qnm(PyObject* self) { return pyl::as<QNM>(self); }

PyObject* py_f(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"f", {"M", "a"}, 2};
  double M = 0.0, a = 0.0;
  if (!sig.parse(args, kwds, M, a)) return nullptr;
  return PyFloat_FromDouble(f(as_qnm(self), M, a, 1));
}

PyObject* py_tau(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"tau", {"M", "a"}, 2};
  double M = 0.0, a = 0.0;
  if (!sig.parse(args, kwds, M, a)) return nullptr;
  return PyFloat_FromDouble(tau(as_qnm(self), M, a, 1));
}

PyObject* py_f_KN(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"f_KN", {"M", "a", "Q"}, 3};
  double M = 0.0, a = 0.0, Q = 0.0;
  if (!sig.parse(args, kwds, M, a, Q)) return nullptr;
  return PyFloat_FromDouble(f_KN(as_qnm(self), M, a, Q, 1));
}

PyObject* py_tau_KN(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"tau_KN", {"M", "a", "Q"}, 3};
  double M = 0.0, a = 0.0, Q = 0.0;
  if (!sig.parse(args, kwds, M, a, Q)) return nullptr;
  return PyFloat_FromDouble(tau_KN(as_qnm(self), M, a, Q, 1));
}

constexpr int with_keywords = METH_VARARGS | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"f", reinterpret_cast<PyCFunction>(py_f), with_keywords, "QNM.f(self, double M, double a) -> double"},
    {"tau", reinterpret_cast<PyCFunction>(py_tau), with_keywords, "QNM.tau(self, double M, double a) -> double"},
    {"f_KN", reinterpret_cast<PyCFunction>(py_f_KN), with_keywords,
     "QNM.f_KN(self, double M, double a, double Q) -> double"},
    {"tau_KN", reinterpret_cast<PyCFunction>(py_tau_KN), with_keywords,
     "QNM.tau_KN(self, double M, double a, double Q) -> double"},
    PYL_NO_PICKLE,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// ---- Calls by name made natively (spectrum::by_name) -------------------------------

Ref spectrum::by_name(QNM* self, PyObject* method, double M, double a, PyObject* extra1, PyObject* extra2,
                      bool& handled) {
  handled = true;
  if (!extra1 && !extra2) {
    if (method == PYL_NAME("f")) return spectrum::result(f(self, M, a, 1));
    if (method == PYL_NAME("tau")) return spectrum::result(tau(self, M, a, 1));
  } else if (!extra2 && (method == PYL_NAME("f_KN") || method == PYL_NAME("tau_KN"))) {
    double Q;
    if (!pyl::to_double(extra1, Q)) return Ref();
    return spectrum::result(method == PYL_NAME("f_KN") ? f_KN(self, M, a, Q, 1) : tau_KN(self, M, a, Q, 1));
  }
  handled = false;
  return Ref();
}

// ---- Attributes and registration --------------------------------------------------
// The six fields are the attributes (fields table above).

int register_QNM(PyObject* ns) {
  pyl::build_class<QNM>(&QNM_type, {"Tavlin.waveform.QNM", nullptr, methods});
  return pyl::register_class(ns, "QNM", &QNM_type, &QNM::vtable);
}

}  // namespace tavlin
