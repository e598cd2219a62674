// Morlet_Gabor_wavelets: the second model-agnostic template, a free sum of
// one-sided Gaussian-windowed cosines
//     A cos(2 pi f (t - t0) + phi) exp(-((t - t0)/tau)^2)   from t0 on
// filed under the polarisation groups "s", "v" and "t". The wavelets are
// real: h_s, h_vx and h_p are the sums of their groups, h_vy and h_c stay zero.
#include "models/agnostic/morlet_gabor_wavelet.hpp"
#include "models/agnostic/templates.hpp"

namespace tavlin {

// Fields A, f, tau (the envelope's width), phi, t0, N, constructor and
// waveform: agnostic::Template.
struct Morlet_Gabor_wavelets : agnostic::Template<Morlet_Gabor_wavelets> {
  static const agnostic::Kind kind;
  static Waveform_vtab vtable;
  static constexpr char waveform_qualname[] = "Tavlin.waveform.Morlet_Gabor_wavelets.waveform";
};

namespace {

PyTypeObject Morlet_Gabor_wavelets_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool add_wavelet(const agnostic::Component& c, const pyl::Buffer1D& t, const agnostic::GroupSum& sum) {
  return morlet_gabor_wavelet(c.A, c.f, c.tau, c.phi, c.t0, t, sum.re);
}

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

}  // namespace

const agnostic::Kind Morlet_Gabor_wavelets::kind{"Morlet_Gabor_wavelets",
                                                 "Tavlin.waveform.Morlet_Gabor_wavelets.__cinit__",
                                                 "Tavlin.waveform.morlet_gabor_wavelet",
                                                 false,
                                                 add_wavelet};
Waveform_vtab Morlet_Gabor_wavelets::vtable = {agnostic::Waveform<Morlet_Gabor_wavelets>::native};

int register_Morlet_Gabor_wavelets(PyObject* ns) {
  // No class documentation text.
  return agnostic::Waveform<Morlet_Gabor_wavelets>::register_model<Morlet_Gabor_wavelets, agnostic::Templates>(
      ns, &Morlet_Gabor_wavelets_type, "Tavlin.waveform.Morlet_Gabor_wavelets", "Morlet_Gabor_wavelets", nullptr,
      waveform_doc);
}

}  // namespace tavlin
