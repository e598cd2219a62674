// Damped_sinusoids: the model-agnostic ringdown template, a free sum of
// damped sinusoids A exp(-(t - t0)/tau) exp(i (2 pi f (t - t0) + phi)) filed
// under the polarisation groups "s", "v" and "t". Each group's complex sum S
// gives h_s = Re S, h_vx - i h_vy = S and h_p - i h_c = S.
#include "kernel/mode_pass.hpp"
#include "models/agnostic/templates.hpp"

namespace tavlin {

// Fields A, f, tau, phi, t0, N, constructor and waveform: agnostic::Template.
struct Damped_sinusoids : agnostic::Template<Damped_sinusoids> {
  static const agnostic::Kind kind;
  static Waveform_vtab vtable;
  static constexpr char waveform_qualname[] = "Tavlin.waveform.Damped_sinusoids.waveform";
};

namespace {

PyTypeObject Damped_sinusoids_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// One sinusoid, through the damped-sinusoid kernel, into its group's sum.
bool add_sinusoid(const agnostic::Component& c, const pyl::Buffer1D& t, const agnostic::GroupSum& sum) {
  kernel::Sinusoid s;
  if (!kernel::setup(c.f, c.tau, c.t0, t, s)) return false;
  sum.modes->add(kernel::SinusoidTerms{s, c.A, c.phi}, sum.re, sum.im);
  return true;
}

const char waveform_doc[] =
    "Damped_sinusoids.waveform(self, ndarray t) -> ndarray\n"
    "\n"
    "The five polarisations independent in an L-shaped detector and allowed in a\n"
    "metric theory of gravity, on the sample times `t` (seconds): a (5, len(t))\n"
    "array with the rows scalar hs, vector hvx and hvy, tensor hp and hc.\n"
    "\n"
    "Each sinusoid i of a group starts at the first sample at or after t0_i:\n"
    "\n"
    "    h_i(t) = A_i exp(-(t - t0_i)/tau_i) exp(i (2 pi f_i (t - t0_i) + phi_i))\n"
    "\n"
    "and is zero before it. With S_g the sum of the sinusoids of group g:\n"
    "\n"
    "    hs          = Re S_s\n"
    "    hvx - i hvy = S_v\n"
    "    hp  - i hc  = S_t";

const char class_doc[] = "Class implementing a superposition of Damped Sinusoids of arbitrary polarisation.";

}  // namespace

const agnostic::Kind Damped_sinusoids::kind{"Damped_sinusoids",
                                            "Tavlin.waveform.Damped_sinusoids.__cinit__",
                                            "Tavlin.waveform.damped_sinusoid",
                                            true,
                                            add_sinusoid};
Waveform_vtab Damped_sinusoids::vtable = {agnostic::Waveform<Damped_sinusoids>::native};

int register_Damped_sinusoids(PyObject* ns) {
  return agnostic::Waveform<Damped_sinusoids>::register_model<Damped_sinusoids, agnostic::Templates>(
      ns, &Damped_sinusoids_type, "Tavlin.waveform.Damped_sinusoids", "Damped_sinusoids", class_doc, waveform_doc);
}

}  // namespace tavlin
