"""The inspiral-merger-ringdown signal of IMR_WF.waveform, generated with lalsimulation.

IMR_WF.waveform imports this module at its first call: the module's start-up
does not load it.

The signal is the aligned-spin approximant IMRPhenomTHM (the (2, 2), (2, 1),
(3, 3), (4, 4) and (5, 5) multipoles, built in the time domain from closed
forms: it needs no data files), called through
lalsimulation.SimInspiralChooseTDWaveform without tapering or conditioning.
The stored values enter as:

    m1, m2        masses of the bodies, solar masses
    s1z, s2z      dimensionless spin components along the orbital axis
    dist          luminosity distance, Mpc
    cosiota       cosine of the inclination
    phi           LAL's reference phase, at the frequency F_REF = 20 Hz of
                  the (2, 2) multipole (fixed, so that the segment does not
                  change it; binaries whose (2, 2) peak frequency lies below
                  it, total masses above roughly 700 solar masses, are refused)
    dt            the generation step, s
    t0            where the peak lands on the caller's time axis: LAL's time 0
                  of this approximant, the peak of the (2, 2) amplitude
    starttime, signal_seglen
                  the segment [starttime, starttime + signal_seglen) of the
                  caller's time axis that the signal fills; outside it the
                  result is zero

The generation starts early enough to cover the earliest sample time in the
segment (see `generate`); with the reference frequency fixed, where it starts
does not change the signal.

IMR_WF.waveform(times) returns a (5, len(times)) float64 array with the rows
h_s, h_vx, h_vy, h_p, h_c: h_p and h_c are the generated polarisations at the
caller's times, by four-point Lagrange (cubic) interpolation on the generation
grid, t0 + epoch + k dt: exact at its samples, and between them within
3/128 dt**4 max|h''''| (1/24 dt**4 max|h''''| in the first and last step of
the signal), so about 0.023 (2 pi f dt)**4 of the amplitude at frequency f.
Samples outside the segment or outside the generated signal, and NaN sample
times, are zero; so are the rows h_s, h_vx and h_vy.
"""

import math

import lal
import lalsimulation
import numpy as np

APPROXIMANT = "IMRPhenomTHM"
F_REF = 20.0  # Hz
_TRIES = 8


def _refuse(name, value, rule):
    raise ValueError(f"IMR_WF: {name} = {value!r}: {rule}")


def check(m1, m2, s1z, s2z, dist, cosiota, phi, t0, dt, starttime, signal_seglen):
    """Refuses, with ValueError naming the value, what the generation cannot take."""
    for name, value in (("m1", m1), ("m2", m2)):
        if not (value > 0.0 and math.isfinite(value)):
            _refuse(name, value, "a mass must be positive and finite (solar masses)")
    for name, value in (("s1z", s1z), ("s2z", s2z)):
        if not -1.0 <= value <= 1.0:
            _refuse(name, value, "a spin component must lie in [-1, 1]")
    if not (dist > 0.0 and math.isfinite(dist)):
        _refuse("dist", dist, "the distance must be positive and finite (Mpc)")
    if not -1.0 <= cosiota <= 1.0:
        _refuse("cosiota", cosiota, "the cosine of the inclination must lie in [-1, 1]")
    if not (dt > 0.0 and math.isfinite(dt)):
        _refuse("dt", dt, "the time step must be positive and finite (s)")
    for name, value in (("phi", phi), ("t0", t0), ("starttime", starttime), ("signal_seglen", signal_seglen)):
        if not math.isfinite(value):
            _refuse(name, value, "must be finite")


def polarisations(m1, m2, s1z, s2z, dist, cosiota, phi, dt, f_min):
    """(epoch, h_p, h_c) of one generation from `f_min` (Hz) on.

    `epoch` is the time of the first sample in s from the peak, h_p and h_c
    float64 arrays on the step `dt`. A failure of lalsimulation raises
    ValueError with the values it was given.
    """
    approximant = lalsimulation.GetApproximantFromString(APPROXIMANT)
    try:
        hp, hc = lalsimulation.SimInspiralChooseTDWaveform(
            m1 * lal.MSUN_SI, m2 * lal.MSUN_SI, 0.0, 0.0, s1z, 0.0, 0.0, s2z, dist * 1e6 * lal.PC_SI,
            math.acos(cosiota), phi, 0.0, 0.0, 0.0, dt, f_min, F_REF, None, approximant)
    except RuntimeError as error:
        raise ValueError(
            f"IMR_WF: lalsimulation's {APPROXIMANT} refused m1 = {m1!r}, m2 = {m2!r}, s1z = {s1z!r}, "
            f"s2z = {s2z!r}, dist = {dist!r}, cosiota = {cosiota!r}, phi = {phi!r}, dt = {dt!r} "
            f"(f_min = {f_min!r} Hz, f_ref = {F_REF!r} Hz): {error}") from error
    return float(hp.epoch), np.array(hp.data.data, dtype=float), np.array(hc.data.data, dtype=float)


def highest_start_frequency(m1, m2):
    """Half the (2, 2) frequency at the innermost stable orbit of a Schwarzschild black hole of mass m1 + m2.

    Below the peak frequency of every binary the approximant covers, so that
    a generation from it always has an inspiral part.
    """
    return 1.0 / (2.0 * math.pi * 6.0 ** 1.5 * (m1 + m2) * lal.MTSUN_SI)


def generate(m1, m2, s1z, s2z, dist, cosiota, phi, t0, dt, starttime, signal_seglen, earliest):
    """(first, h_p, h_c, f_min) for a signal that starts at or before the caller's time `earliest`.

    `first` is the caller's time of the first sample (t0 plus the epoch),
    `f_min` the start frequency used. The values are checked first; with
    `earliest` None no sample time lies in the segment and nothing is
    generated (empty arrays). The start frequency begins at the chirp-time
    bound of lalsimulation for the time from `earliest` to the peak (at most
    `highest_start_frequency`) and is lowered, for chirp time ~ f**(-8/3),
    until the signal reaches back to `earliest`.
    """
    check(m1, m2, s1z, s2z, dist, cosiota, phi, t0, dt, starttime, signal_seglen)
    if earliest is None:
        return 0.0, np.zeros(0), np.zeros(0), math.nan
    lead = t0 - earliest
    f_min = highest_start_frequency(m1, m2)
    if lead > 0.0:
        f_min = min(f_min, lalsimulation.SimInspiralChirpStartFrequencyBound(lead, m1 * lal.MSUN_SI,
                                                                            m2 * lal.MSUN_SI))
    for attempt in range(_TRIES):
        epoch, hp, hc = polarisations(m1, m2, s1z, s2z, dist, cosiota, phi, dt, f_min)
        if t0 + epoch <= earliest or attempt == _TRIES - 1:
            break
        covered = -epoch
        f_min *= 0.95 * (covered / lead) ** 0.375 if covered > 0.0 and lead > 0.0 else 0.5
    return t0 + epoch, hp, hc, f_min
