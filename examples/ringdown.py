"""Evaluate a Kerr ringdown and print what a user would check.

The (2,2,0) and (2,2,1) tensor modes of a 60-solar-mass remnant with spin 0.7
at 400 Mpc, seen at an inclination of 0.6 rad, sampled at 4096 Hz for 0.1 s.
"""

import numpy as np

import Tavlin.waveform as wf

Mf, af, r, iota, phi, t0 = 60.0, 0.7, 400.0, 0.6, 0.3, 0.0
amps = {(2, 2, 2, 0): 1.0 + 0.0j, (2, 2, 2, 1): 0.8 * np.exp(1j * 0.4)}

model = wf.KerrBH(t0, Mf, af, amps, r, iota, phi, TGR_params=None, amp_non_prec_sym=1)
times = np.arange(0.0, 0.1, 1.0 / 4096)
h = model.waveform(times)
h_plus, h_cross = h[3], h[4]

print(f"remnant: Mf = {Mf} Msun, af = {af}, r = {r} Mpc, iota = {iota} rad")
for key, provider in model.qnms.items():
    s, l, m, n = key
    print(f"mode (l, m, n) = ({l}, {m}, {n}): f = {provider.f(Mf, af):8.3f} Hz, "
          f"tau = {1e3 * provider.tau(Mf, af):6.3f} ms")
peak = np.argmax(np.hypot(h_plus, h_cross))
print(f"peak strain |h| = {np.hypot(h_plus, h_cross)[peak]:.3e} at t = {1e3 * times[peak]:.3f} ms")
print(f"h_plus at t0 = {h_plus[0]:.3e}, h_cross at t0 = {h_cross[0]:.3e}")
