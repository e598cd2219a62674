// Morlet_Gabor_wavelets: the second model-agnostic template, a free sum of
// one-sided Gaussian-windowed cosines
//     A cos(2 pi f (t - t0) + phi) exp(-((t - t0)/tau)^2)   from t0 on
// filed under the polarisation groups "s", "v" and "t". The wavelets are
// real: h_s, h_vx and h_p are the sums of their groups, h_vy and h_c stay zero.
#include "models/agnostic/morlet_gabor_wavelet.hpp"
#include "models/agnostic/templates.hpp"

namespace tavlin {

namespace {
PyTypeObject Morlet_Gabor_wavelets_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
const agnostic::Kind& kind();
}  // namespace

// Fields A, f, tau (the envelope's width), phi, t0, N: agnostic::Templates.
struct Morlet_Gabor_wavelets : agnostic::Templates {
  static Waveform_vtab vtable;
  static int cinit(Morlet_Gabor_wavelets* self, PyObject* args, PyObject* kwds) {
    return agnostic::construct(kind(), self, args, kwds);
  }
};

namespace {

bool add_wavelet(const agnostic::Component& c, const pyl::Buffer1D& t, const agnostic::GroupSum& sum) {
  return morlet_gabor_wavelet(c.A, c.f, c.tau, c.phi, c.t0, t, sum.re);
}

PyObject* py_waveform(PyObject* self, PyObject* t);

const agnostic::Kind& kind() {
  static const agnostic::Kind k{"Morlet_Gabor_wavelets",
                                "Tavlin.waveform.Morlet_Gabor_wavelets.__cinit__",
                                "Tavlin.waveform.Morlet_Gabor_wavelets.waveform",
                                "Tavlin.waveform.morlet_gabor_wavelet",
                                false,
                                add_wavelet,
                                py_waveform};
  return k;
}

PyObject* waveform(PyObject* self, PyObject* t, int skip_dispatch) {
  static pyl::OverrideCache cache;
  return agnostic::waveform(kind(), cache, self, t, skip_dispatch);
}

PyObject* py_waveform(PyObject* self, PyObject* t) { return agnostic::py_waveform(kind(), self, t); }

const char waveform_doc[] =
    "Morlet_Gabor_wavelets.waveform(self, ndarray t) -> ndarray\n"
    "\n"
    "The five polarisations on the sample times `t` (seconds): a (5, len(t))\n"
    "array with the rows scalar hs, vector hvx and hvy, tensor hp and hc.\n"
    "\n"
    "Each wavelet i of a group starts at the first sample at or after t0_i, a\n"
    "real cosine under the falling half of a Gaussian centred on t0_i:\n"
    "\n"
    "    w_i(t) = A_i cos(2 pi f_i (t - t0_i) + phi_i) exp(-((t - t0_i)/tau_i)^2)\n"
    "\n"
    "and is zero before it. hs, hvx and hp are the sums of the wavelets of the\n"
    "groups 's', 'v' and 't'; hvy and hc are zero.";

PyMethodDef methods[] = {
    {"waveform", py_waveform, METH_O, waveform_doc}, PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};

}  // namespace

Waveform_vtab Morlet_Gabor_wavelets::vtable = {waveform};

int register_Morlet_Gabor_wavelets(PyObject* ns) {
  pyl::build_class<Morlet_Gabor_wavelets, agnostic::Templates>(&Morlet_Gabor_wavelets_type,
                                                                {"Tavlin.waveform.Morlet_Gabor_wavelets", nullptr, methods});
  return pyl::register_class(ns, "Morlet_Gabor_wavelets", &Morlet_Gabor_wavelets_type,
                             &Morlet_Gabor_wavelets::vtable);
}

}  // namespace tavlin
