// IMR_WF: the parameters of a full inspiral-merger-ringdown signal of a
// binary with aligned spins, stored as given. waveform(times) samples the
// signal that lalsimulation generates from them (Tavlin/_imr.py says which
// approximant, and how each value enters) on the caller's times.
#include <immintrin.h>

#include <cstdint>
#include <vector>

#include "kernel/vector_math.hpp"
#include "models/waveform_method.hpp"
#include "numpy.hpp"
#include "waveform.hpp"
#include "zeros.hpp"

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

// The generated signal: the pairs (h_p, h_c) of its n samples, side by side,
// on the grid first + k dt.
struct Generation {
  const double* pairs;
  Py_ssize_t n;
  double first, dt, inv_dt;
};

// Where a time falls on the grid: the first sample s of its four-point
// stencil and the time's position x in [0, 3] counted from s, in steps. The
// stencil holds the two samples on either side of the time, moved inward in
// the first and last step of the signal. False outside the signal and for a
// NaN time. The vector pass below does the same operations lane by lane.
//
// The offset from the nearest sample k is computed from d - k dt, so that a
// time exactly on a sample (d = k dt) gets the offset 0 exactly and, through
// the weights, the sample itself.
inline bool locate(const Generation& g, double t, Py_ssize_t& s, double& x) {
  const double d = t - g.first;
  const double q = d * g.inv_dt;
  if (!(q > -1.0 && q < static_cast<double>(g.n))) return false;
  const Py_ssize_t k = static_cast<Py_ssize_t>(q + 1.5) - 1;  // q + 1.5 > 0: truncation is floor
  const double offset = (d - static_cast<double>(k) * g.dt) * g.inv_dt;
  s = k - (offset < 0.0 ? 2 : 1);
  s = s < g.n - 4 ? s : g.n - 4;
  s = s > 0 ? s : 0;
  x = static_cast<double>(k - s) + offset;
  return x >= 0.0 && x <= 3.0;
}

// The cubic Lagrange weights of the samples 0, 1, 2, 3 at x, as fixed
// polynomials: exact at the samples (x = 1 gives 0, 1, 0, 0; at 0 and 3 the
// products -6 and 6 times the rounded sixth round to 1). Between them the
// error is within 3/128 dt^4 max|h|, 1/24 dt^4 max|h| in the first
// and last step.
constexpr double sixth = 1.0 / 6.0;

inline void cubic_weights(double x, double w[4]) {
  const double b = x - 1.0, c = x - 2.0, d = x - 3.0;
  const double xb = x * b, cd = c * d;
  w[0] = b * cd * -sixth;
  w[1] = x * cd * 0.5;
  w[2] = xb * d * -0.5;
  w[3] = xb * c * sixth;
}

// The samples [from, to) of the rows h_p and h_c, one at a time.
void interpolate_samples(const Generation& g, const pyl::Buffer1D& times, double begin, double end, Py_ssize_t from,
                         Py_ssize_t to, double* h_p, double* h_c) {
  for (Py_ssize_t i = from; i < to; ++i) {
    const double t = times.at(i);
    Py_ssize_t s;
    double x, w[4];
    if (!(t >= begin && t < end) || !locate(g, t, s, x)) continue;
    cubic_weights(x, w);
    const double* y = g.pairs + 2 * s;
    h_p[i] = w[0] * y[0] + w[1] * y[2] + w[2] * y[4] + w[3] * y[6];
    h_c[i] = w[0] * y[1] + w[1] * y[3] + w[2] * y[5] + w[3] * y[7];
  }
}

#ifndef TAVLIN_PORTABLE_PASS
// Four samples at a time: locate and cubic_weights in the lanes of AVX2
// registers, with the same operations in the same order (no fused
// multiply-adds), so that every sample gets the value of the loop above; the
// stencils' pairs are loaded two by two and transposed into one register per
// stencil sample and row. Lanes outside the signal read the first samples
// and are written as zero. Returns where it stopped, a multiple of four.
#define TAVLIN_IMR_AVX2 __attribute__((target("avx2")))

TAVLIN_IMR_AVX2 Py_ssize_t interpolate_avx2(const Generation& g, const pyl::Buffer1D& times, double begin, double end,
                                             double* h_p, double* h_c) {
  const __m256d v_begin = _mm256_set1_pd(begin), v_end = _mm256_set1_pd(end), v_first = _mm256_set1_pd(g.first),
                v_dt = _mm256_set1_pd(g.dt), v_inv = _mm256_set1_pd(g.inv_dt), v_n = _mm256_set1_pd(g.n),
                v_last = _mm256_set1_pd(static_cast<double>(g.n - 4)), zero = _mm256_setzero_pd(),
                one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0), three = _mm256_set1_pd(3.0),
                v_sixth = _mm256_set1_pd(sixth), half = _mm256_set1_pd(0.5);
  const bool contiguous = times.stride() == sizeof(double);
  const Py_ssize_t N = times.size() / 4 * 4;
  for (Py_ssize_t i = 0; i < N; i += 4) {
    const __m256d t = contiguous ? _mm256_loadu_pd(reinterpret_cast<const double*>(times.data()) + i)
                                 : _mm256_setr_pd(times.at(i), times.at(i + 1), times.at(i + 2), times.at(i + 3));
    const __m256d d = _mm256_sub_pd(t, v_first);
    const __m256d q = _mm256_mul_pd(d, v_inv);
    __m256d in = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(t, v_begin, _CMP_GE_OQ), _mm256_cmp_pd(t, v_end, _CMP_LT_OQ)),
                               _mm256_and_pd(_mm256_cmp_pd(q, _mm256_set1_pd(-1.0), _CMP_GT_OQ),
                                             _mm256_cmp_pd(q, v_n, _CMP_LT_OQ)));
    if (_mm256_movemask_pd(in) == 0) continue;
    const __m256d k = _mm256_sub_pd(_mm256_floor_pd(_mm256_add_pd(q, _mm256_set1_pd(1.5))), one);
    const __m256d offset = _mm256_mul_pd(_mm256_sub_pd(d, _mm256_mul_pd(k, v_dt)), v_inv);
    __m256d s = _mm256_sub_pd(k, _mm256_blendv_pd(one, two, _mm256_cmp_pd(offset, zero, _CMP_LT_OQ)));
    s = _mm256_max_pd(_mm256_min_pd(s, v_last), zero);
    const __m256d x = _mm256_add_pd(_mm256_sub_pd(k, s), offset);
    in = _mm256_and_pd(in, _mm256_and_pd(_mm256_cmp_pd(x, zero, _CMP_GE_OQ), _mm256_cmp_pd(x, three, _CMP_LE_OQ)));
    if (_mm256_movemask_pd(in) == 0) continue;
    const __m256d b = _mm256_sub_pd(x, one), c = _mm256_sub_pd(x, two), dd = _mm256_sub_pd(x, three);
    const __m256d xb = _mm256_mul_pd(x, b), cd = _mm256_mul_pd(c, dd);
    const __m256d w[4] = {
        _mm256_mul_pd(_mm256_mul_pd(b, cd), _mm256_xor_pd(v_sixth, _mm256_set1_pd(-0.0))),
        _mm256_mul_pd(_mm256_mul_pd(x, cd), half),
        _mm256_mul_pd(_mm256_mul_pd(xb, dd), _mm256_xor_pd(half, _mm256_set1_pd(-0.0))),
        _mm256_mul_pd(_mm256_mul_pd(xb, c), v_sixth)};
    alignas(16) int32_t first[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(first), _mm256_cvttpd_epi32(_mm256_and_pd(s, in)));
    const double* y0 = g.pairs + 2 * static_cast<Py_ssize_t>(first[0]);
    const double* y1 = g.pairs + 2 * static_cast<Py_ssize_t>(first[1]);
    const double* y2 = g.pairs + 2 * static_cast<Py_ssize_t>(first[2]);
    const double* y3 = g.pairs + 2 * static_cast<Py_ssize_t>(first[3]);
    __m256d sum_p = zero, sum_c = zero;
    for (int j = 0; j < 4; ++j) {
      // (h_p, h_c) of lanes 0 and 2, and of lanes 1 and 3, then one row each.
      const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(y0 + 2 * j)),
                                                _mm_loadu_pd(y2 + 2 * j), 1);
      const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(y1 + 2 * j)),
                                               _mm_loadu_pd(y3 + 2 * j), 1);
      const __m256d p = _mm256_mul_pd(w[j], _mm256_unpacklo_pd(even, odd));
      const __m256d c2 = _mm256_mul_pd(w[j], _mm256_unpackhi_pd(even, odd));
      sum_p = j == 0 ? p : _mm256_add_pd(sum_p, p);
      sum_c = j == 0 ? c2 : _mm256_add_pd(sum_c, c2);
    }
    _mm256_storeu_pd(h_p + i, _mm256_and_pd(sum_p, in));
    _mm256_storeu_pd(h_c + i, _mm256_and_pd(sum_c, in));
  }
  return N;
}
#endif

// h_p and h_c at the times in [begin, end) that the signal covers; the rows
// start zeroed. A signal of fewer than four samples, which no accepted step
// makes, leaves them zero.
void interpolate(const Generation& g, const pyl::Buffer1D& times, double begin, double end, double* h_p,
                 double* h_c) {
  if (g.n < 4) return;
  Py_ssize_t done = 0;
#ifndef TAVLIN_PORTABLE_PASS
  if (kernel::vector_math_available() && g.n <= INT32_MAX) done = interpolate_avx2(g, times, begin, end, h_p, h_c);
#endif
  interpolate_samples(g, times, begin, end, done, times.size(), h_p, h_c);
}

Ref evaluate(IMR_WF* self, PyObject* times_obj) {
  pyl::Buffer1D times;
  if (!times.acquire(times_obj, pyl::Elem::Double) || !numpy_api_ready()) return Ref();
  // The segment and step of this call, whatever the generation does meanwhile.
  const double begin = self->starttime, end = self->starttime + self->signal_seglen, dt = self->dt;
  Ref signal = generate(self, any_in_segment(times, begin, end));
  Ref items[4];
  if (!signal || !pyl::unpack(signal.get(), 4, items)) return Ref();
  Generation g{nullptr, 0, 0.0, dt, 1.0 / dt};
  pyl::Buffer1D hp, hc;
  if (!pyl::to_double(items[0].get(), g.first) || !hp.acquire(items[1].get(), pyl::Elem::Double) ||
      !hc.acquire(items[2].get(), pyl::Elem::Double) || !times_intact(times))
    return Ref();
  g.n = hp.size() < hc.size() ? hp.size() : hc.size();
  // Tavlin._imr hands the two rows as the columns of one array; anything else
  // is laid out so first.
  std::vector<double> copy;
  if (hp.stride() == 2 * sizeof(double) && hc.stride() == 2 * sizeof(double) &&
      hc.data() == hp.data() + sizeof(double)) {
    g.pairs = reinterpret_cast<const double*>(hp.data());
  } else {
    copy.resize(2 * static_cast<size_t>(g.n));
    for (Py_ssize_t k = 0; k < g.n; ++k) {
      copy[2 * k] = hp.at(k);
      copy[2 * k + 1] = hc.at(k);
    }
    g.pairs = copy.data();
  }

  const Py_ssize_t N = times.size();
  npy_intp dims[2] = {5, N};
  Ref result = new_zeros(2, dims, NPY_DOUBLE);
  if (!result) return Ref();
  double* h = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  interpolate(g, times, begin, end, h + 3 * N, h + 4 * N);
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
