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
                  change it)
    dt            the generation step, s
    t0            where the peak lands on the caller's time axis: LAL's time 0
                  of this approximant, the peak of the (2, 2) amplitude
    starttime, signal_seglen
                  the segment [starttime, starttime + signal_seglen) of the
                  caller's time axis that the signal fills; outside it the
                  result is zero

The signal is generated for the segment, not for the times asked: from a start
frequency early enough to reach back to `starttime` (see `generate`), so that
every call with the same eleven values samples the same generation, on the
grid t0 + epoch + k dt, and the value at a time does not depend on the other
times of the call (evaluating in pieces gives the values of one call, bit for
bit). The module keeps the last generation (16 bytes a sample) while calls
bring the same eleven values: it is the same signal. With the reference
frequency fixed, where the generation starts does not change the signal.

IMR_WF.waveform(times) returns a (5, len(times)) float64 array with the rows
h_s, h_vx, h_vy, h_p, h_c: h_p and h_c are the generated polarisations at the
caller's times, by four-point Lagrange (cubic) interpolation on the generation
grid: exact at its samples, and between them within 3/128 dt**4 max|h''''|
(1/24 dt**4 max|h''''| in the first and last step of the signal). Measured
against the same signal on a step eight times finer (binaries of 20 to 270
solar masses, steps of 1/16384 to 1/2048 s), the largest error falls 5 to 30
M after the peak, at 0.01 to 0.02 (2 pi f_ring dt)**4 of the peak amplitude
face-on and up to 0.15 (2 pi f_ring dt)**4 of it where the higher multipoles
show (inclined, unequal masses), f_ring being the (2, 2) ringdown frequency
of the remnant; in the inspiral it is about 0.023 (2 pi f dt)**4 of the
amplitude at the (2, 2) frequency f face-on, up to 3 times that inclined. At
the peak, where the approximant's pieces join, a floor of a few 1e-7 of the
peak amplitude remains on fine steps.
Samples outside the segment or outside the generated signal, and NaN sample
times, are zero; so are the rows h_s, h_vx and h_vy.

Refused with ValueError naming the values, before lalsimulation is called:
values it cannot take (a negative mass, a spin above 1, ...); a step `dt`
above `largest_step`, which does not sample the highest ringdown frequency of
the signal (lalsimulation itself corrupts its heap on steps of a good part of
a second); a generation of more than MOST_SAMPLES samples (a segment starting
long before the peak, or a very fine step). lalsimulation's own refusals pass
on as ValueError too: beyond the mass ratios the approximant covers, and where
F_REF is not below the (2, 2) ringdown frequency of the remnant, to which the
(2, 2) frequency rises after the peak: total masses above about 900 solar
masses (918 for masses in the ratio 36:29 with spins 0.3 and -0.2, 730 for
equal masses with spins of -0.9, 1280 with spins of 0.9).
"""

import math
import struct

import lal
import lalsimulation
import numpy as np
import pykerr

APPROXIMANT = "IMRPhenomTHM"
F_REF = 20.0  # Hz
# Samples of one generation: lalsimulation holds about 200 bytes a sample
# while it generates (3.4 GB at this bound) and takes about 0.6 us a sample.
MOST_SAMPLES = 2 ** 24
# The start frequency is chosen for this many times the time the segment needs
# before the peak: lalsimulation's duration of the sister approximant
# IMRPhenomXAS lies within 4 % of what IMRPhenomTHM makes from the same
# frequency, so that one generation mostly suffices.
_MARGIN = 1.05
_TRIES = 8
# pykerr tabulates the mode frequencies up to this spin.
_PYKERR_SPIN = 0.9997

# (the eleven values' bits, the result of `generate`) of the last generation.
_last = None


def _refuse(name, value, rule):
    raise ValueError(f"IMR_WF: {name} = {value!r}: {rule}")


def largest_step(m1, m2, s1z, s2z):
    """The coarsest step (s) that samples the highest ringdown frequency of the signal.

    The highest frequency the approximant makes is that of the (5, 5, 0)
    quasi-normal mode of the remnant, whose mass and spin come from the fits
    of Jimenez-Forteza et al. (2017) that lalsimulation uses for this family;
    the Nyquist frequency 1/(2 dt) must reach it. A retrograde remnant is
    taken at the prograde spin of the same size, whose frequency is higher.
    """
    if m1 < m2:
        m1, m2, s1z, s2z = m2, m1, s2z, s1z
    eta = m1 * m2 / (m1 + m2) ** 2
    spin = abs(lalsimulation.SimIMRPhenomXFinalSpin2017(eta, s1z, s2z))
    mass = (m1 + m2) * lalsimulation.SimIMRPhenomXFinalMass2017(eta, s1z, s2z)
    return 0.5 / float(pykerr.qnmfreq(mass, min(spin, _PYKERR_SPIN), 5, 5, 0))


def highest_start_frequency(m1, m2):
    """Half the (2, 2) frequency at the innermost stable orbit of a Schwarzschild black hole of mass m1 + m2.

    Below the peak frequency of every binary the approximant covers, so that
    a generation from it always has an inspiral part.
    """
    return 1.0 / (2.0 * math.pi * 6.0 ** 1.5 * (m1 + m2) * lal.MTSUN_SI)


def _after_peak(m1, m2):
    """lalsimulation's bound of the ringdown's length (s), for any remnant spin: the signal ends sooner."""
    return lalsimulation.SimInspiralRingdownTimeBound((m1 + m2) * lal.MSUN_SI, 0.998)


def _duration(m1, m2, s1z, s2z, f):
    """The time (s) from the frequency f (Hz) to the peak, by lalsimulation's estimate for IMRPhenomXAS."""
    return lalsimulation.SimIMRPhenomXASDuration(m1 * lal.MSUN_SI, m2 * lal.MSUN_SI, s1z, s2z, f)


def start_frequency(m1, m2, s1z, s2z, lead):
    """A start frequency (Hz) whose signal reaches `lead` seconds before the peak, with a margin.

    At most `highest_start_frequency`. The estimate of the duration falls
    with the frequency, as f**(-8/3) in the inspiral and faster near the
    peak: secant steps on its logarithm, kept inside the bracket found so
    far, bring it to within half a percent above the target.
    """
    f = highest_start_frequency(m1, m2)
    target = _MARGIN * lead
    try:
        duration = _duration(m1, m2, s1z, s2z, f)
        if duration >= target:
            return f
        long_enough, too_short = None, f
        slope = -8.0 / 3.0
        for _ in range(40):
            g = f * (target / duration) ** (1.0 / slope)
            if not (long_enough or 0.0) < g < too_short:
                g = math.sqrt(long_enough * too_short) if long_enough else 0.5 * too_short
            d = _duration(m1, m2, s1z, s2z, g)
            if 0.0 < d != duration and g != f:
                slope = min(math.log(d / duration) / math.log(g / f), -1.0)
            f, duration = g, d
            if d >= target:
                long_enough = g
                if d <= 1.005 * target:
                    break
            else:
                too_short = g
        if long_enough:
            return long_enough
    except RuntimeError:
        pass
    # Outside the fits of the estimate: lalsimulation's bound of the chirp
    # time of a non-spinning binary, which the generation loop corrects.
    return min(highest_start_frequency(m1, m2),
               lalsimulation.SimInspiralChirpStartFrequencyBound(target, m1 * lal.MSUN_SI, m2 * lal.MSUN_SI))


def _refuse_length(before, after, t0, dt, starttime):
    samples = (before + after) / dt
    if samples > MOST_SAMPLES:
        raise ValueError(
            f"IMR_WF: starttime = {starttime!r}, t0 = {t0!r}, dt = {dt!r}: the generation for the segment, "
            f"from {before:.6g} s before the peak to {after:.3g} s after it, would make about {samples:.3g} "
            f"samples, more than {MOST_SAMPLES} (a later starttime or a coarser dt makes fewer)")


def check(m1, m2, s1z, s2z, dist, cosiota, phi, t0, dt, starttime, signal_seglen):
    """The start frequency (Hz) of the generation for these values.

    Refuses first, with ValueError naming the values, what the generation
    cannot take: values outside lalsimulation's domain, a step above
    `largest_step`, a generation of more than MOST_SAMPLES samples.
    """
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
    step = largest_step(m1, m2, s1z, s2z)
    if dt > step:
        _refuse("dt", dt, f"the step must be at most {step!r} s, so that the Nyquist frequency 1/(2 dt) "
                f"reaches the (5, 5) ringdown frequency of the remnant, {0.5 / step:.6g} Hz")
    lead = t0 - starttime
    after = _after_peak(m1, m2)
    # What the segment needs, before estimating what a start frequency makes.
    _refuse_length(max(lead, 0.0), after, t0, dt, starttime)
    f_min = start_frequency(m1, m2, s1z, s2z, lead)
    _refuse_length(_duration_or(m1, m2, s1z, s2z, f_min, lead), after, t0, dt, starttime)
    return f_min


def _duration_or(m1, m2, s1z, s2z, f, lead):
    """The estimated duration from f, or, outside the estimate's fits, the lead asked for."""
    try:
        return max(_duration(m1, m2, s1z, s2z, f), lead)
    except RuntimeError:
        return max(lead, 0.0)


def polarisations(m1, m2, s1z, s2z, dist, cosiota, phi, dt, f_min):
    """(epoch, h_p, h_c) of one generation from `f_min` (Hz) on.

    `epoch` is the time of the first sample in s from the peak, h_p and h_c
    float64 arrays on the step `dt`, the two columns of one (n, 2) array. A failure of lalsimulation raises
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
    # The two rows as the columns of one array: the interpolation reads a
    # sample's two values together.
    pairs = np.empty((hp.data.length, 2))
    pairs[:, 0] = hp.data.data
    pairs[:, 1] = hc.data.data
    return float(hp.epoch), pairs[:, 0], pairs[:, 1]


def generate(m1, m2, s1z, s2z, dist, cosiota, phi, t0, dt, starttime, signal_seglen, needed=True):
    """(first, h_p, h_c, f_min): the signal for the segment that starts at `starttime`.

    `first` is the caller's time of the first sample (t0 plus the epoch),
    `f_min` the start frequency used; h_p and h_c are read-only. The values
    are checked first (`check`); with `needed` false no sample time lies in
    the segment and nothing is generated (empty arrays). The start frequency
    is that of `check`, lowered, for a duration ~ f**(-8/3), in the rare case
    where the signal falls short of `starttime`; the same values always give
    the same signal, and the last one is kept for the next call.
    """
    global _last
    values = (m1, m2, s1z, s2z, dist, cosiota, phi, t0, dt, starttime, signal_seglen)
    key = struct.pack("11d", *values)
    if _last is not None and _last[0] == key:
        return _last[1] if needed else (0.0, np.zeros(0), np.zeros(0), math.nan)
    f_min = check(*values)
    if not needed:
        return 0.0, np.zeros(0), np.zeros(0), math.nan
    lead = t0 - starttime
    after = _after_peak(m1, m2)
    for attempt in range(_TRIES):
        epoch, hp, hc = polarisations(m1, m2, s1z, s2z, dist, cosiota, phi, dt, f_min)
        if t0 + epoch <= starttime or attempt == _TRIES - 1:
            break
        covered = -epoch
        f_min *= 0.95 * (covered / lead) ** 0.375 if covered > 0.0 else 0.5
        _refuse_length(_duration_or(m1, m2, s1z, s2z, f_min, lead), after, t0, dt, starttime)
    hp.setflags(write=False)
    hc.setflags(write=False)
    result = (t0 + epoch, hp, hc, f_min)
    _last = (key, result)
    return result
