// QNM_220_area_quantized: the fundamental tensor mode (2, 2, 0) when the
// horizon area is quantised with the parameter alpha,
//     f_QA   = K(M)/(2 pi) · (alpha · sqrt(1 - a^2) + 8 pi a · 2.0) / (16 pi (1 + sqrt(1 - a^2)))   in Hz,
//     q_GR   = q1 + q2 · (1 - a)^q3        (the general-relativity quality factor of the mode),
//     tau_QA = q_GR / (pi · f_QA)          in s.
// The factor 2.0 is the m of the (2, 2, 0) mode, fixed in the formula: no
// mode index enters the methods.
#include "spectrum/kerr_fit.hpp"

namespace tavlin {

using kerr_fit::mode_key;
using kerr_fit::one_minus_a_fit;
using pyl::Calc;
using pyl::Ref;
using spectrum::ignored;
using spectrum::settled_by_override;
using spectrum::twin;

// ---- Fields ------------------------------------------------------------------
// q_coeff_GR is the dictionary's own list, shared with the analytic-fit
// providers of the same mode.

const pyl::Field QNM_220_area_quantized::fields[] = {
    PYL_FIELD(QNM_220_area_quantized, l_QA, UInt),
    PYL_FIELD(QNM_220_area_quantized, m_QA, Int),
    PYL_FIELD(QNM_220_area_quantized, n_QA, UInt),
    PYL_FIELD(QNM_220_area_quantized, q_coeff_GR, Object),
    {}};
PyTypeObject QNM_220_area_quantized_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- Constructor ---------------------------------------------------------------

int QNM_220_area_quantized::cinit(QNM_220_area_quantized* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"__cinit__", {"l_QA", "m_QA", "n_QA"}, 3};
  unsigned l_QA = 0, n_QA = 0;
  int m_QA = 0;
  if (!sig.parse(args, kwds, l_QA, m_QA, n_QA)) return -1;
  self->l_QA = l_QA;
  self->m_QA = m_QA;
  self->n_QA = n_QA;

  Ref key = mode_key(self->l_QA, self->m_QA, self->n_QA);
  Ref q_row = key ? pyl::dict_item(q_fit_coeff, key.get()) : key;
  if (!q_row) return -1;
  pyl::assign(self->q_coeff_GR, q_row.get());

  // Checked only once the row is found: a mode without fits is a KeyError,
  // under optimisation as well.
  if (pyl::assertions_enabled() && !(self->l_QA == 2 && self->m_QA == 2 && self->n_QA == 0)) {
    pyl::raise_assertion("The QNM coming from quantized are valid only for the 220 mode.");
    return -1;
  }
  return 0;
}

// ---- Native methods ------------------------------------------------------------
// Every native call makes the override check unless skip_dispatch is set (the
// Python-visible twins set it, so an override may call the base method). An
// error inside a method is ignored in its name and the method gives 0.0.

namespace {

PyObject* py_f_QA(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_q_GR(PyObject* self, PyObject* arg);
PyObject* py_tau_QA(PyObject* self, PyObject* args, PyObject* kwds);

// np.sqrt(s), as an operand looked up when its step runs.
auto np_sqrt(double s) {
  return [s] {
    Ref sqrt = spectrum::np(PYL_NAME("sqrt"));
    Ref arg = sqrt ? Ref::steal(PyFloat_FromDouble(s)) : sqrt;
    return arg ? Ref::steal(PyObject_CallFunctionObjArgs(sqrt.get(), arg.get(), nullptr)) : arg;
  };
}

double f_QA(QNM_220_area_quantized* self, double M, double a, double alpha, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM_220_area_quantized.f_QA";
  double out;
  if (!skip_dispatch && settled_by_override(self, PYL_NAME("f_QA"), twin(py_f_QA), cache, qualname, out,
                                            "(ddd)", M, a, alpha))
    return out;
  double prefactor_freq = 0.0;
  if (!spectrum::prefactor_freq(M, prefactor_freq)) return ignored(qualname);
  const double s = 1.0 - a * a;
  // prefactor_freq · (alpha · sqrt(s) + 8 · pi · a · 2.0)
  Ref area_term = Calc(alpha).mul(np_sqrt(s)).get();
  Ref spin_term = area_term ? Calc(8L).mul(spectrum::pi).mul(a).mul(2.0).get() : area_term;
  Ref numerator = Calc(prefactor_freq).mul(Calc(area_term).add(spin_term).get()).get();
  if (!numerator) return ignored(qualname);
  // 16 · pi · (1 + sqrt(s)), the square root taken a second time
  Ref denominator = Calc(16L).mul(spectrum::pi).get();
  denominator = denominator ? Calc(denominator).mul(Calc(1L).add(np_sqrt(s)).get()).get() : denominator;
  return Calc(numerator).div(denominator).to(out) ? out : ignored(qualname);
}

double q_GR(QNM_220_area_quantized* self, double a, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM_220_area_quantized.q_GR";
  double out;
  if (!skip_dispatch &&
      settled_by_override(self, PYL_NAME("q_GR"), twin(py_q_GR), cache, qualname, out, "(d)", a))
    return out;
  return one_minus_a_fit(self->q_coeff_GR, a, nullptr, out) ? out : ignored(qualname);
}

// f_QA first, then q_GR, both through the native method table, so a
// subclass's override of either changes tau_QA.
double tau_QA(QNM_220_area_quantized* self, double M, double a, double alpha, int skip_dispatch) {
  static pyl::OverrideCache cache;
  static const char* qualname = "Tavlin.waveform.QNM_220_area_quantized.tau_QA";
  double out;
  if (!skip_dispatch && settled_by_override(self, PYL_NAME("tau_QA"), twin(py_tau_QA), cache, qualname, out,
                                            "(ddd)", M, a, alpha))
    return out;
  const double f = self->vtab->f_QA(self, M, a, alpha, 0);
  const double q = self->vtab->q_GR(self, a, 0);
  // q_GR / (pi · f_QA), a zero product being an error rather than an infinity
  Ref pi_f = Calc(spectrum::pi()).mul(f).get();
  return Calc(q).div(pi_f).to(out) ? out : ignored(qualname);
}

}  // namespace

QNM_220_area_quantized_vtab QNM_220_area_quantized::vtable = {f_QA, q_GR, tau_QA};

// ---- Python-visible twins ---------------------------------------------------------
// They raise only for their arguments, and run the class's own body.

namespace {

QNM_220_area_quantized* as_qa(PyObject* self) { return pyl::as<QNM_220_area_quantized>(self); }

PyObject* py_f_QA(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"f_QA", {"M", "a", "alpha"}, 3};
  double M = 0, a = 0, alpha = 0;
  if (!sig.parse(args, kwds, M, a, alpha)) return nullptr;
  return PyFloat_FromDouble(f_QA(as_qa(self), M, a, alpha, 1));
}

// One argument, positional only.
PyObject* py_q_GR(PyObject* self, PyObject* arg) {
  double a;
  if (!pyl::to_double(arg, a)) return nullptr;
  return PyFloat_FromDouble(q_GR(as_qa(self), a, 1));
}

PyObject* py_tau_QA(PyObject* self, PyObject* args, PyObject* kwds) {
  static const pyl::Signature sig{"tau_QA", {"M", "a", "alpha"}, 3};
  double M = 0, a = 0, alpha = 0;
  if (!sig.parse(args, kwds, M, a, alpha)) return nullptr;
  return PyFloat_FromDouble(tau_QA(as_qa(self), M, a, alpha, 1));
}

constexpr int kw = METH_VARARGS | METH_KEYWORDS;
PyMethodDef methods[] = {
    {"f_QA", twin(py_f_QA), kw,
     "QNM_220_area_quantized.f_QA(self, double M, double a, double alpha) -> double"},
    {"q_GR", twin(py_q_GR), METH_O, "QNM_220_area_quantized.q_GR(self, double a) -> double"},
    {"tau_QA", twin(py_tau_QA), kw,
     "QNM_220_area_quantized.tau_QA(self, double M, double a, double alpha) -> double"},
    PYL_NO_PICKLE,
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// ---- Calls by name made natively (spectrum::by_name) -------------------------------
// f_QA and tau_QA; q_GR takes fewer arguments than the callers by name pass
// and stays with the lookup.

Ref spectrum::by_name(QNM_220_area_quantized* self, PyObject* method, double M, double a, PyObject* extra1,
                      PyObject* extra2, bool& handled) {
  handled = extra1 && !extra2 && (method == PYL_NAME("f_QA") || method == PYL_NAME("tau_QA"));
  if (!handled) return Ref();
  double alpha;
  if (!pyl::to_double(extra1, alpha)) return Ref();
  return spectrum::result(method == PYL_NAME("f_QA") ? f_QA(self, M, a, alpha, 1) : tau_QA(self, M, a, alpha, 1));
}

// ---- Attributes and registration ----------------------------------------------------
// The attributes come from the field table: the numbers read as ints and are
// stored without validation; writing them fetches no other row.

int register_QNM_220_area_quantized(PyObject* ns) {
  pyl::build_class<QNM_220_area_quantized>(&QNM_220_area_quantized_type,
                                           {"Tavlin.waveform.QNM_220_area_quantized", nullptr, methods});
  return pyl::register_class(ns, "QNM_220_area_quantized", &QNM_220_area_quantized_type,
                             &QNM_220_area_quantized::vtable);
}

}  // namespace tavlin
