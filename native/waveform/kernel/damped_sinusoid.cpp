// The damped-sinusoid kernel: one complex damped sinusoid that switches on at
// the first sample at or after t0, in one pass over the samples.
#include <cmath>
#include <cstdio>

#include "kernel/sinusoid.hpp"
#include "numpy.hpp"
#include "waveform.hpp"

namespace tavlin {

namespace kernel {

bool start_sample(const char* kernel, double t0, const pyl::Buffer1D& t, Py_ssize_t& start) {
  // Callers hand the kernel their time array unchecked; the start sample
  // needs two samples and a positive spacing, and nothing past the array is read.
  if (!times_intact(t)) return false;
  const Py_ssize_t n = t.size();
  if (n < 2) {
    PyErr_Format(PyExc_ValueError, "%s: the time array needs at least two samples, got %zd", kernel, n);
    return false;
  }
  const double t_first = t.at(0), t_second = t.at(1);
  if (!(t_second > t_first)) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "%s: the time array must increase from its first sample to its second "
                  "(t[0] = %.17g, t[1] = %.17g)",
                  kernel, t_first, t_second);
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  // Limited in double precision: t0 any number of spacings away (or NaN,
  // which fills every sample) never overflows an index.
  const double j = std::ceil((t0 - t_first) / (t_second - t_first));
  if (!(j > 0.0))
    start = 0;
  else if (j >= static_cast<double>(n))
    start = n;
  else
    start = static_cast<Py_ssize_t>(j);
  return true;
}

bool angular_frequency(double f, double& omega) {
  double pi;
  if (!pyl::lookup_double(ns, PYL_NAME("np"), PYL_NAME("pi"), pi)) return false;
  omega = (2.0 * pi) * f;
  return true;
}

bool setup(double f, double tau, double t0, const pyl::Buffer1D& t, Sinusoid& out) {
  double omega;
  if (!angular_frequency(f, omega)) return false;
  out.om_cplx = {-(1.0 / tau), omega};
  out.t0 = t0;
  return start_sample("damped_sinusoid", t0, t, out.start);
}

}  // namespace kernel

PyObject* damped_sinusoid(double A, double f, double tau, double phi, double t0, PyObject* t) {
  pyl::Buffer1D times;
  pyl::Ref result;
  kernel::Sinusoid s;
  if (numpy_api_ready() && times.acquire(t, pyl::Elem::Double)) {
    npy_intp n = times.size();
    result = pyl::Ref::steal(PyArray_ZEROS(1, &n, NPY_CDOUBLE, 0));
    if (result && kernel::setup(f, tau, t0, times, s)) {
      auto* out = static_cast<kernel::Cplx*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
      const kernel::Cplx i_phi = kernel::i_times(phi);
      for (Py_ssize_t i = s.start; i < n; ++i) out[i] = kernel::value(A, i_phi, s, times.at(i));
      return result.release();
    }
  }
  pyl::add_traceback("Tavlin.waveform.damped_sinusoid");
  return nullptr;
}

}  // namespace tavlin
