// IMR_WF: the parameters of a full inspiral-merger-ringdown signal of a
// binary with aligned spins, stored as given. waveform(times) samples the
// signal that lalsimulation generates from them (Tavlin/_imr.py says which
// approximant, and how each value enters) on the caller's times.
#include "models/waveform_method.hpp"
#include "numpy.hpp"
#include "waveform.hpp"

namespace tavlin {

using pyl::Ref;

PyTypeObject IMR_WF_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

struct IMR_WF {
  PYL_HEAD(Waveform_vtab)
  double m1;             // mass of the first body, solar masses
  double m2;             // mass of the second body, solar masses
  double s1z;            // spin of the first body along the orbital axis
  double s2z;            // spin of the second body along the orbital axis
  double dist;           // distance, Mpc
  double cosiota;        // cosine of the inclination
  double phi;            // reference phase
  double t0;             // where the peak lands on the caller's time axis, s
  double dt;             // generation step, s
  double starttime;      // start of the segment the signal fills, s
  double signal_seglen;  // length of that segment, s

  static const pyl::Field fields[];
  static Waveform_vtab vtable;
  static int cinit(IMR_WF* self, PyObject* args, PyObject* kwds);
};

const pyl::Field IMR_WF::fields[] = {
    PYL_FIELD(IMR_WF, m1, Double),
    PYL_FIELD(IMR_WF, m2, Double),
    PYL_FIELD(IMR_WF, s1z, Double),
    PYL_FIELD(IMR_WF, s2z, Double),
    PYL_FIELD(IMR_WF, dist, Double),
    PYL_FIELD(IMR_WF, cosiota, Double),
    PYL_FIELD(IMR_WF, phi, Double),
    PYL_FIELD(IMR_WF, t0, Double),
    PYL_FIELD(IMR_WF, dt, Double),
    PYL_FIELD(IMR_WF, starttime, Double),
    PYL_FIELD(IMR_WF, signal_seglen, Double),
    {}};

// ---- Construction -------------------------------------------------------------------

int IMR_WF::cinit(IMR_WF* self, PyObject* args, PyObject* kwds) {
  static pyl::Signature signature{"__cinit__",
                                  {"m1", "m2", "s1z", "s2z", "dist", "cosiota", "phi", "t0", "dt", "starttime",
                                   "signal_seglen"},
                                  11};
  double m1 = 0.0, m2 = 0.0, s1z = 0.0, s2z = 0.0, dist = 0.0, cosiota = 0.0, phi = 0.0, t0 = 0.0, dt = 0.0,
         starttime = 0.0, signal_seglen = 0.0;
  if (!signature.parse(args, kwds, m1, m2, s1z, s2z, dist, cosiota, phi, t0, dt, starttime, signal_seglen)) {
    pyl::add_traceback("Tavlin.waveform.IMR_WF.__cinit__");
    return -1;
  }
  self->m1 = m1;
  self->m2 = m2;
  self->s1z = s1z;
  self->s2z = s2z;
  self->dist = dist;
  self->cosiota = cosiota;
  self->phi = phi;
  self->t0 = t0;
  self->dt = dt;
  self->starttime = starttime;
  self->signal_seglen = signal_seglen;
  return 0;
}

// ---- Evaluation --------------------------------------------------------------------

namespace {

// Whether a sample time lies in the segment [begin, end): without one nothing
// needs generating.
bool any_in_segment(const pyl::Buffer1D& times, double begin, double end) {
  for (Py_ssize_t i = 0; i < times.size(); ++i) {
    const double t = times.at(i);
    if (t >= begin && t < end) return true;
  }
  return false;
}

// Tavlin._imr.generate(eleven values, needed) -> (first, h_p, h_c, f_min).
// The module is imported at the first call (later ones find it in
// sys.modules), so that start-up is the same with or without IMR_WF in use.
Ref generate(const IMR_WF* p, bool needed) {
  Ref fromlist = Ref::steal(PyTuple_Pack(1, PYL_NAME("generate")));
  Ref module = fromlist ? pyl::import(ns, "Tavlin._imr", fromlist.get()) : Ref();
  Ref function = module ? Ref::steal(PyObject_GetAttr(module.get(), PYL_NAME("generate"))) : Ref();
  if (!function) return Ref();
  Ref args = Ref::steal(Py_BuildValue("(dddddddddddO)", p->m1, p->m2, p->s1z, p->s2z, p->dist, p->cosiota, p->phi,
                                      p->t0, p->dt, p->starttime, p->signal_seglen, needed ? Py_True : Py_False));
  return args ? Ref::steal(PyObject_Call(function.get(), args.get(), nullptr)) : Ref();
}

// The samples [first, first + size) of the generated signal that make one
// interpolated value, and their weights.
struct Stencil {
  Py_ssize_t first;
  int size;
  double w[4];
};

// Four-point Lagrange weights at the fractional sample index u of a signal of
// n samples: the cubic through the two samples on either side of u, its
// stencil moved inward at the ends of the signal (lower order for a signal of
// fewer than four samples). Exact at the samples; between them the error is
// within 3/128 dt^4 max|h''''|, 1/24 dt^4 max|h''''| in the first and last step.
Stencil lagrange(double u, Py_ssize_t n) {
  Stencil s;
  s.size = n < 4 ? static_cast<int>(n) : 4;
  s.first = static_cast<Py_ssize_t>(u) - 1;
  if (s.first > n - s.size) s.first = n - s.size;
  if (s.first < 0) s.first = 0;
  const double x = u - static_cast<double>(s.first);
  for (int i = 0; i < s.size; ++i) {
    double w = 1.0;
    for (int j = 0; j < s.size; ++j)
      if (j != i) w *= (x - j) / (i - j);
    s.w[i] = w;
  }
  return s;
}

double apply(const Stencil& s, const pyl::Buffer1D& y) {
  double sum = 0.0;
  for (int i = 0; i < s.size; ++i) sum += s.w[i] * y.at(s.first + i);
  return sum;
}

Ref evaluate(IMR_WF* self, PyObject* times_obj) {
  pyl::Buffer1D times;
  if (!times.acquire(times_obj, pyl::Elem::Double) || !numpy_api_ready()) return Ref();
  // The segment and step of this call, whatever the generation does meanwhile.
  const double begin = self->starttime, end = self->starttime + self->signal_seglen, dt = self->dt;
  Ref signal = generate(self, any_in_segment(times, begin, end));
  Ref items[4];
  if (!signal || !pyl::unpack(signal.get(), 4, items)) return Ref();
  double first;
  pyl::Buffer1D hp, hc;
  if (!pyl::to_double(items[0].get(), first) || !hp.acquire(items[1].get(), pyl::Elem::Double) ||
      !hc.acquire(items[2].get(), pyl::Elem::Double))
    return Ref();

  const Py_ssize_t N = times.size();
  npy_intp dims[2] = {5, N};
  Ref result = Ref::steal(PyArray_ZEROS(2, dims, NPY_DOUBLE, 0));
  if (!result) return Ref();
  double* h = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  double* h_p = h + 3 * N;
  double* h_c = h + 4 * N;
  const Py_ssize_t n = hp.size() < hc.size() ? hp.size() : hc.size();
  for (Py_ssize_t i = 0; i < N && n > 0; ++i) {
    const double t = times.at(i);
    if (!(t >= begin && t < end)) continue;
    const double u = (t - first) / dt;
    if (!(u >= 0.0 && u <= static_cast<double>(n - 1))) continue;
    const Stencil s = lagrange(u, n);
    h_p[i] = apply(s, hp);
    h_c[i] = apply(s, hc);
  }
  return result;
}

Ref evaluate_imr_wf(PyObject* self, PyObject* times) { return evaluate(reinterpret_cast<IMR_WF*>(self), times); }

// The native method: a Python subclass's override is called instead.
constexpr char waveform_qualname[] = "Tavlin.waveform.IMR_WF.waveform";
using Waveform = WaveformMethod<evaluate_imr_wf, waveform_qualname>;

// ---- Python-visible twin -------------------------------------------------------------

// Both texts are the class's published ones, word for word; what waveform
// returns is described in Tavlin/_imr.py and the README.
const char waveform_doc[] = "IMR_WF.waveform(self, ndarray times) -> ndarray";
const char class_doc[] = "Call an IMR waveform from LAL";

}  // namespace

Waveform_vtab IMR_WF::vtable = {Waveform::native};

// ---- Attributes and registration -------------------------------------------------------

int register_IMR_WF(PyObject* ns) {
  return Waveform::register_model<IMR_WF>(ns, &IMR_WF_type, "Tavlin.waveform.IMR_WF", "IMR_WF", class_doc,
                                          waveform_doc);
}

}  // namespace tavlin
