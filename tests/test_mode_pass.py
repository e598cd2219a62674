"""The fused mode pass on long uniform grids, where a mode may be advanced by a
recurrence between exact anchors: its values against an independent NumPy
evaluation at 1e-14 of the mode's envelope, across frequencies, damping times,
sizes and layouts; and grids that are not uniform enough (GPS times at a
spacing that varies in the last bits) evaluated exactly, sample by sample."""

import numpy as np
import pytest

import Tavlin.waveform as wf

from test_kerrbh import Stub, model

# (f, tau): slow to fast modes, short to long damping, one that fades below the subnormal range
# within the grid, and growing ones, the last beyond the reach of the vector exponential.
SPECTRA = [(30.0, 2.0), (250.0, 0.004), (250.0, 0.5), (1000.0, 0.0005), (4000.0, 0.02), (6000.0, 2.0),
           (250.0, 0.0003), (120.0, -0.5), (120.0, -3.6e-4)]
AMPS = (0.7 - 0.2j, -0.3 + 0.4j)


def grid(layout, n):
    """n samples over 0.25 s from 10 ms before zero, laid out as named."""
    if layout == "linspace":
        return np.linspace(-0.01, 0.24, n)
    if layout == "arange":
        return -0.01 + np.arange(n) * (0.25 / n)
    if layout == "strided":
        return (-0.01 + np.arange(3 * n) * (0.25 / (3 * n)))[::3]
    if layout == "gps":
        # The spacing is no multiple of the times' last bit: it varies from sample to sample.
        return np.linspace(1187008882.4, 1187008882.65, n)
    if layout == "gps, dyadic":
        # Every time a multiple of 2^-22: exactly uniform, far from zero.
        return 1187008882.4 + np.arange(n) * (0.25 / n)
    raise ValueError(layout)


def two_sinusoids(t, t0, f, tau):
    """KerrBH, geometric, one mode of two amplitudes: h_p + i h_c = amp_1 D(f) + amp_2 D(-f)."""
    m = model({(2, 2, 2, 0): AMPS}, t0=t0, geom=1)
    m.qnms[(2, 2, 2, 0)] = Stub(f, tau)
    h = m.waveform(t)
    assert np.all(h[:3] == 0)
    return h[3] + 1j * h[4]


def reference(t, t0, f, tau):
    """amp_1 D(f) + amp_2 D(-f) and its envelope (|amp_1| + |amp_2|) max exp(-x/tau)."""
    start = max(0, int(np.ceil((t0 - t[0]) / (t[1] - t[0]))))
    x = t[start:] - t0
    om = complex(-1.0 / tau, 2.0 * np.pi * f)
    h = np.zeros(len(t), dtype=complex)
    h[start:] = AMPS[0] * np.exp(om * x) + AMPS[1] * np.exp(om.conjugate() * x)
    envelope = (abs(AMPS[0]) + abs(AMPS[1])) * np.max(np.exp(-x / tau))
    return h, start, envelope


@pytest.mark.parametrize("f, tau", SPECTRA)
@pytest.mark.parametrize("layout", ["linspace", "arange", "strided", "gps, dyadic"])
@pytest.mark.parametrize("n", [205, 16384, 262144])
def test_mode_within_its_envelope_on_uniform_grids(f, tau, layout, n):
    t = grid(layout, n)
    t0 = t[0] + 0.0113
    h = two_sinusoids(t, t0, f, tau)
    r, start, envelope = reference(t, t0, f, tau)
    assert start > 0 and np.all(h[:start] == 0)
    assert np.max(np.abs(h - r)) <= 1e-14 * envelope


@pytest.mark.parametrize("layout", ["gps", "shuffled"])
@pytest.mark.parametrize("f, tau", [(250.0, 0.004), (30.0, 2.0)])
def test_grids_off_uniform_are_evaluated_sample_by_sample(layout, f, tau):
    """Sample by sample, a sample's value is its time's alone: the same times in another
    order (which no recurrence follows) give the same bits."""
    n = 16384
    t = grid("gps", n) if layout == "gps" else grid("arange", n)
    t0 = t[0] - 0.0005      # every sample filled, whatever the order
    if layout == "shuffled":
        t[2:] = np.random.default_rng(3).permutation(t[2:])
    order = np.concatenate([[0, 1], 2 + np.random.default_rng(4).permutation(n - 2)])
    h, h_reordered = two_sinusoids(t, t0, f, tau), two_sinusoids(t[order], t0, f, tau)
    assert np.array_equal(h[order], h_reordered)
    r, _, envelope = reference(t, t0, f, tau)
    assert np.max(np.abs(h - r)) <= 1e-14 * envelope


@pytest.mark.parametrize("layout", ["arange", "strided"])
def test_lone_sinusoids_with_phase_and_strain_amplitude(layout):
    """Damped_sinusoids: A exp(om (t - t0) + i phi) summed per polarisation, A of a strain."""
    n = 65536
    t = grid(layout, n)
    comps = [(3e-21, 250.0, 0.004, 2.5, 0.002), (1e-21, 1800.0, 0.03, -1.0, 0.0)]
    keys = ("A", "f", "tau", "phi", "t0")
    h = wf.Damped_sinusoids(*({"t": [c[j] for c in comps]} for j in range(len(keys)))).waveform(t)
    total, envelope = np.zeros(n, dtype=complex), 0.0
    for A, f, tau, phi, t0 in comps:
        start = max(0, int(np.ceil((t0 - t[0]) / (t[1] - t[0]))))
        x = t[start:] - t0
        total[start:] += A * np.exp(complex(-1.0 / tau, 2.0 * np.pi * f) * x + 1j * phi)
        envelope = max(envelope, A)
    assert np.max(np.abs(h[3] - total.real)) <= 1e-14 * envelope
    assert np.max(np.abs(h[4] + total.imag)) <= 1e-14 * envelope


@pytest.mark.parametrize("tau, x_first", [(1.0 / 3000.0, 0.23), (-1.0 / 60.0, 595.0 / 60.0)],
                         ids=["fading below the subnormal range", "growing past the vector exponential"])
def test_mode_at_the_ends_of_the_exponential(tau, x_first):
    """Blocks that leave the vector range midway are evaluated exactly, once: the mode's
    envelope lies at that end of the range, where a sample added twice would show."""
    t = grid("arange", 16384)
    t0 = t[0] - x_first
    h = two_sinusoids(t, t0, 250.0, tau)
    r, _, envelope = reference(t, t0, 250.0, tau)
    assert np.max(np.abs(h - r)) <= 1e-14 * envelope


@pytest.mark.parametrize("f, tau", [(0.0, np.inf), (0.0, 1e300), (250.0, 0.004)],
                         ids=["constant", "nearly constant", "damped"])
def test_a_nan_time_gives_nan_on_a_uniform_grid(f, tau):
    """A NaN time inside a block the recurrence would follow is NaN, as sample by sample, even
    for a mode that does not change and so admits any grid; its neighbours keep their values."""
    t = grid("arange", 16384)
    t[5000] = np.nan
    t0 = t[0] - 0.001
    h = two_sinusoids(t, t0, f, tau)
    assert np.isnan(h[5000]) and np.count_nonzero(np.isnan(h)) == 1
    r, _, _ = reference(t, t0, f, tau)
    finite = np.isfinite(t)
    envelope = (abs(AMPS[0]) + abs(AMPS[1])) * np.max(np.exp(-(t[finite] - t0) / tau))
    assert np.max(np.abs(h - r)[finite]) <= 1e-14 * envelope
