// Tavlin.waveform: the classes of the module and the native services that
// cross its subsystems (module state, unit constants, coefficient
// dictionaries, the outside C functions, the damped-sinusoid kernel).
#pragma once
#include <Python.h>

#include <complex>

#include "pylayer/pylayer.hpp"

namespace tavlin {

// ---- Module state (setup/) --------------------------------------------------
// The module namespace; the classes look np, lal, fact, NR_amp and pykerr up
// in it at every use.
extern PyObject* ns;

// Unit constants, set once by start-up.
extern double MPC_SI;
extern double mass_dist_units_conversion;
extern double MTSUN_SI;

// Coefficient dictionaries (l, m, n) -> list of coefficients, set by start-up.
extern PyObject* F_fit_coeff;
extern PyObject* q_fit_coeff;
extern PyObject* F_KN_fit_coeff;
extern PyObject* q_KN_fit_coeff;
extern PyObject* f_ParSpec_coeff;
extern PyObject* tau_ParSpec_coeff;
extern PyObject* f_ParSpec_coeff_high_spin;
extern PyObject* tau_ParSpec_coeff_high_spin;

// Object variables published in __pyx_capi__ for other compiled modules.
extern PyObject* interpolate_freqs;
extern PyObject* interpolate_taus;
extern PyObject* Interpolated_ls;
extern PyObject* Interpolated_ms;
extern PyObject* Interpolated_ns;

// The functions of Tavlin.eob_utils, bound by start-up.
namespace eob {
extern double (*_JimenezFortezaRemnantSpin)(double, double, double);
extern double (*_JimenezFortezaRemnantMass)(double, double, double, double);
extern double (*_omega_peak)(double, double, double, double, int, int);
extern double (*_amplitude_peak)(double, double, double, double, double, double, double, int, int);
extern double (*_dOmega)(double, double, double);
extern double (*_c4_phi)(double, double, double, int, int);
extern double (*_c3_phi)(double, double, double, int, int);
extern double (*_c3_A)(double, double, double, double, int, int);
extern double (*_omega1)(double, int, int);
extern double (*_alpha21)(double, int, int);
extern double (*_alpha1)(double, int, int);
extern double (*_a_K)(double, double, double, double);
extern double (*_a_12)(double, double, double, double);
extern double (*_S_bar)(double, double, double, double);
extern double (*_S_hat)(double, double, double, double);
extern double (*_X_12)(double, double);
extern double (*_sym_mass_ratio)(double, double);
extern double (*_DeltaT)(double, double, double, double, unsigned int, int);
}  // namespace eob

// ---- Mode spectrum and angular basis (spectrum/, angular/, kernel/) -----------

struct QNM;
struct QNM_vtab {
  double (*f)(QNM*, double M, double a, int skip_dispatch);
  double (*tau)(QNM*, double M, double a, int skip_dispatch);
  double (*f_KN)(QNM*, double M, double a, double Q, int skip_dispatch);
  double (*tau_KN)(QNM*, double M, double a, double Q, int skip_dispatch);
};
struct QNM {
  PYL_HEAD(QNM_vtab)
  unsigned s;
  unsigned l;
  int m;
  unsigned n;
  PyObject* omegar_interp;
  PyObject* omegai_interp;
  static const pyl::Field fields[];
  static QNM_vtab vtable;
  static int cinit(QNM* self, PyObject* args, PyObject* kwds);
};

struct QNM_fit;
struct QNM_fit_vtab {
  double (*f)(QNM_fit*, double M, double a, int skip_dispatch);
  double (*q)(QNM_fit*, double a, int skip_dispatch);
  double (*tau)(QNM_fit*, double M, double a, int skip_dispatch);
  double (*f_KN)(QNM_fit*, double M, double a, double Q, int skip_dispatch);
  double (*q_KN)(QNM_fit*, double a, double Q, int skip_dispatch);
  double (*tau_KN)(QNM_fit*, double M, double a, double Q, int skip_dispatch);
};
struct QNM_fit {
  PYL_HEAD(QNM_fit_vtab)
  unsigned l;
  int m;
  unsigned n;
  unsigned charge;
  PyObject* f_coeff;
  PyObject* q_coeff;
  static const pyl::Field fields[];
  static QNM_fit_vtab vtable;
  static int cinit(QNM_fit* self, PyObject* args, PyObject* kwds);
};

struct QNM_ParSpec;
struct QNM_ParSpec_vtab {
  double (*f)(QNM_ParSpec*, double M, double a, double gamma, PyObject* dw_vec, int skip_dispatch);
  double (*tau)(QNM_ParSpec*, double M, double a, double gamma, PyObject* dt_vec, int skip_dispatch);
};
struct QNM_ParSpec {
  PYL_HEAD(QNM_ParSpec_vtab)
  unsigned l;
  int m;
  unsigned n;
  PyObject* f_coeff;
  PyObject* tau_coeff;
  static const pyl::Field fields[];
  static QNM_ParSpec_vtab vtable;
  static int cinit(QNM_ParSpec* self, PyObject* args, PyObject* kwds);
};

struct QNM_220_area_quantized;
struct QNM_220_area_quantized_vtab {
  double (*f_QA)(QNM_220_area_quantized*, double M, double a, double alpha, int skip_dispatch);
  double (*q_GR)(QNM_220_area_quantized*, double a, int skip_dispatch);
  double (*tau_QA)(QNM_220_area_quantized*, double M, double a, double alpha, int skip_dispatch);
};
struct QNM_220_area_quantized {
  PYL_HEAD(QNM_220_area_quantized_vtab)
  unsigned l_QA;
  int m_QA;
  unsigned n_QA;
  PyObject* q_coeff_GR;
  static const pyl::Field fields[];
  static QNM_220_area_quantized_vtab vtable;
  static int cinit(QNM_220_area_quantized* self, PyObject* args, PyObject* kwds);
};

struct SWSH;
struct SWSH_vtab {
  std::complex<double> (*evaluate)(SWSH*, double theta, double phi, int skip_dispatch);
};
struct SWSH {
  PYL_HEAD(SWSH_vtab)
  int l;
  int m;
  int s;
  double swsh_prefactor;
  static const pyl::Field fields[];
  static SWSH_vtab vtable;
};

// The pickle reconstructor of SWSH, bound by start-up as __pyx_unpickle_SWSH.
extern PyMethodDef unpickle_SWSH_def;

// One complex damped sinusoid A exp((-1/tau + 2 pi i f)(t - t0) + i phi),
// switched on at the first sample at or after t0, on the time array t; a new
// complex array of len(t), or nullptr with an exception set.
PyObject* damped_sinusoid(double A, double f, double tau, double phi, double t0, PyObject* t);

// ---- Models (models/) ------------------------------------------------------

// Native method table of the models whose only native method is waveform.
struct Waveform_vtab {
  PyObject* (*waveform)(PyObject* self, PyObject* times, int skip_dispatch);
};

// A one-dimensional view of 64-bit floats handed between native methods.
struct DoubleView {
  double* data;
  Py_ssize_t size;
  Py_ssize_t stride;
  PyObject* owner;  // the array viewed (borrowed), checked before its samples are read; may be null
};
struct TEOBPM_vtab {
  PyObject* (*_EOBPM_SetupFitCoefficients)(PyObject* self, int l, int m);
  double (*_TEOBPM_Amplitude)(PyObject* self, double tau, double sigma_real, double a1, double a2, double a3,
                              double a4);
  double (*_TEOBPM_Phase)(PyObject* self, double tau, double sigma_imag, double phi_fundamental, double p1,
                          double p2, double p3, double p4);
  PyObject* (*_TEOBPM_single_multipole)(PyObject* self, DoubleView time, double tlm, double philm, int l, int m,
                                        int N);
  PyObject* (*_waveform)(PyObject* self, DoubleView times);
};

// ---- Registration, in start-up order ------------------------------------------
// Each readies its class and binds it in the namespace `ns`; 0 or -1.
int register_QNM(PyObject* ns);
int register_QNM_fit(PyObject* ns);
int register_QNM_ParSpec(PyObject* ns);
int register_QNM_220_area_quantized(PyObject* ns);
int register_Damped_sinusoids(PyObject* ns);
int register_Morlet_Gabor_wavelets(PyObject* ns);
int register_SWSH(PyObject* ns);
int register_KerrBH(PyObject* ns);
int register_MMRDNS(PyObject* ns);
int register_MMRDNP(PyObject* ns);
int register_KHS_2012(PyObject* ns);
int register_TEOBPM(PyObject* ns);
int register_IMR_WF(PyObject* ns);

// The registered type objects, through which native code creates objects.
extern PyTypeObject QNM_type, QNM_fit_type, QNM_ParSpec_type, QNM_220_area_quantized_type, SWSH_type,
    KerrBH_type;

}  // namespace tavlin
