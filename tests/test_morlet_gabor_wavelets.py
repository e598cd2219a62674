"""Morlet_Gabor_wavelets: the wavelet kernel (start sample, values, special
values, the recurrence between exact anchors on long uniform grids) and the
rows it fills. The constructor, attributes, waveform loop and
its errors, collection hooks, pickling and overrides the class shares with
Damped_sinusoids are tested for both classes in test_damped_sinusoids.py."""

import math
import traceback
import types

import numpy as np
import pytest

import Tavlin.waveform as wf

from conftest import ulps
from test_mode_pass import grid

ROWS = {"s": 0, "v": 1, "t": 3}


def wavelets(**by_key):
    """A model from {key: [(A, f, tau, phi, t0), ...]}."""
    return wf.Morlet_Gabor_wavelets(*({k: [c[j] for c in cs] for k, cs in by_key.items()} for j in range(5)))


def closed_form(comps, t):
    """sum of A cos(2 pi f (t - t0) + phi) exp(-((t - t0)/tau)^2) from each first sample at or after t0."""
    h = np.zeros(len(t))
    for A, f, tau, phi, t0 in comps:
        k = np.ceil((t0 - t[0]) / (t[1] - t[0]))
        k = 0 if not k > 0 else len(t) if k >= len(t) else int(k)
        d = t[k:] - t0
        h[k:] += A * np.cos(2 * np.pi * f * d + phi) * np.exp(-(d / tau) ** 2)
    return h


def positive_zeros(row):
    return np.all(row == 0) and not np.signbit(row).any()


@pytest.fixture
def times():
    return np.arange(1024) / 4096.0 - 0.01


@pytest.mark.parametrize("key", ["s", "v", "t", "x", 7])
def test_one_wavelet_fills_one_row(times, key):
    comp = (0.8, 250.0, 0.003, 0.4, times[40] + 0.25 / 4096)
    h = wf.Morlet_Gabor_wavelets(*({key: [x]} for x in comp)).waveform(times)
    expected = closed_form([comp], times)
    assert np.all(expected[:41] == 0) and expected[41] != 0
    for row in range(5):
        if row == ROWS.get(key):
            assert np.max(np.abs(h[row] - expected)) <= 1e-14 * 0.8
        else:
            assert positive_zeros(h[row]), row


def first_sample_above(step):
    """A time array of spacing `step` and a sample k whose quotient (t[k] - t[0]) / step rounds above k."""
    t = np.arange(64) * step
    for k in range(1, 64):
        if (t[k] - t[0]) / (t[1] - t[0]) > k:
            return t, k
    raise AssertionError("no such sample")


def test_start_sample():
    t = np.arange(16.0)
    h = wavelets(t=[(0.9, 0.1, 4.0, 0.5, 3.0)]).waveform(t)[3]
    assert np.all(h[:3] == 0) and ulps(h[3], 0.9 * math.cos(0.5)) <= 4  # on a sample: envelope 1
    t, k = first_sample_above(0.1)
    h = wavelets(t=[(1.0, 0.0, 1.0, 0.0, t[k])]).waveform(t)[3]
    assert np.all(h[:k + 1] == 0) and h[k + 1] != 0                     # the quotient rounds up past k
    t = np.arange(32) / 32.0
    assert np.all(wavelets(t=[(1.0, 2.0, 1e3, 0.0, -5.0)]).waveform(t)[3] != 0)    # before: every sample
    for late in (t[-1] + 1e-9, t[-1] + 2.0 ** 40):                      # after the end: nothing, no overflow
        assert positive_zeros(wavelets(t=[(1.0, 2.0, 1.0, 0.0, late)]).waveform(t))
    assert np.all(np.isnan(wavelets(t=[(1.0, 2.0, 1.0, 0.0, np.nan)]).waveform(t)[3]))  # NaN start: all filled


def test_start_from_the_first_spacing_values_from_the_true_times():
    t = np.concatenate([[0.0, 0.001], 0.001 + np.arange(1, 200) * 0.0005])
    comp = (1.0, 300.0, 0.02, 0.2, 0.0042)
    h = wavelets(v=[comp]).waveform(t)[1]
    k = 5                                                                # ceil(0.0042 / 0.001)
    d = t[k:] - 0.0042
    assert np.all(h[:k] == 0)
    assert np.max(np.abs(h[k:] - np.cos(2 * np.pi * 300.0 * d + 0.2) * np.exp(-(d / 0.02) ** 2))) <= 1e-14


@pytest.mark.parametrize("seed", range(6))
def test_random_groups_against_the_closed_form(times, seed):
    rng = np.random.default_rng(seed)
    dt = times[1] - times[0]
    starts = [times[0] - 0.002, times[0], times[9], times[500] + 0.61 * dt, times[-1] + dt]
    comps = {key: [(rng.uniform(-3, 3), rng.uniform(0, 500), rng.uniform(2e-4, 0.3) * rng.choice([-1, 1]),
                    rng.uniform(-7, 7), starts[rng.integers(len(starts))]) for _ in range(rng.integers(1, 9))]
             for key in ("s", "v", "t", "x")}
    m = wavelets(**comps)
    strided = np.repeat(times, 2)[::2]
    h = m.waveform(times)
    assert np.array_equal(m.waveform(strided), h)
    for key, row in ROWS.items():
        scale = sum(abs(c[0]) for c in comps[key])
        assert np.max(np.abs(h[row] - closed_form(comps[key], times))) <= 1e-14 * scale, key
    assert positive_zeros(h[2]) and positive_zeros(h[4])


def test_width_enters_squared_and_zero_frequency_is_a_half_gaussian(times):
    comp = (1.3, 180.0, 0.004, 0.7, 0.001)
    mirrored = comp[:2] + (-comp[2],) + comp[3:]
    assert np.array_equal(wavelets(t=[comp]).waveform(times), wavelets(t=[mirrored]).waveform(times))
    h = wavelets(s=[(1.3, 0.0, 0.004, 0.7, 0.001)]).waveform(times)[0]
    k = int(np.ceil((0.001 - times[0]) / (times[1] - times[0])))
    d = times[k:] - 0.001
    assert np.all(h[:k] == 0) and np.max(np.abs(h[k:] - 1.3 * np.cos(0.7) * np.exp(-(d / 0.004) ** 2))) <= 1e-14


@pytest.mark.parametrize("comp", [
    (1.0, 250.0, 0.0, 0.3, 0.0),          # tau = 0: NaN at t0 (0/0), zeros after it
    (np.inf, 250.0, 0.004, 0.3, 0.0),
    (np.nan, 250.0, 0.004, 0.3, 0.0),
    (1.0, np.nan, 0.004, 0.3, 0.0),
    (1.0, np.inf, 0.004, 0.3, 0.0),
    (1.0, 250.0, np.nan, 0.3, 0.0),
    (1.0, 250.0, np.inf, 0.3, 0.0),
    (1.0, 250.0, 0.004, np.inf, 0.0),
    (1e300, 250.0, 0.004, 0.3, 0.0),
    (1e-21, 250.0, 0.004, 0.3, 0.0),
    (1.0, 1e12, 0.004, 1e10, 0.0),        # phases beyond the vector reduction
])
def test_special_values_follow_the_array_expression(comp):
    t = np.arange(256) / 4096.0 - 0.001
    t[[100, 101]] = np.nan, np.inf
    h = wavelets(v=[comp, (0.5, 100.0, 0.02, 0.0, 0.002)]).waveform(t)
    with np.errstate(all="ignore"):
        r = closed_form([comp, (0.5, 100.0, 0.02, 0.0, 0.002)], t)
    assert np.array_equal(np.isnan(h[1]), np.isnan(r)) and np.array_equal(np.isinf(h[1]), np.isinf(r))
    finite = np.isfinite(r)
    assert np.max(np.abs(h[1][finite] - r[finite])) <= 1e-14 * np.max(np.abs(r[finite]))
    assert all(positive_zeros(h[row]) for row in (0, 2, 3, 4))


def test_tau_zero_gives_nan_at_t0_and_zeros_after():
    t = np.arange(8.0)
    h = wavelets(t=[(1.0, 0.25, 0.0, 0.0, 2.0)]).waveform(t)[3]
    assert np.all(h[:2] == 0) and np.isnan(h[2]) and np.all(h[3:] == 0)


def test_the_kernel_reads_numpys_pi_at_every_call(monkeypatch, times):
    m = wavelets(t=[(1.0, 250.0, 0.004, 0.3, 0.0)])
    monkeypatch.setattr(wf, "np", types.SimpleNamespace(pi=0.0))      # omega = 0: a half-Gaussian
    h = m.waveform(times)[3]
    k = int(np.ceil(-times[0] / (times[1] - times[0])))
    assert np.max(np.abs(h[k:] - np.cos(0.3) * np.exp(-((times[k:] / 0.004) ** 2)))) <= 1e-15
    monkeypatch.setattr(wf, "np", types.SimpleNamespace())
    with pytest.raises(AttributeError) as info:
        m.waveform(times)
    names = [f.name for f in traceback.extract_tb(info.tb)]
    assert {"Tavlin.waveform.Morlet_Gabor_wavelets.waveform", "Tavlin.waveform.morlet_gabor_wavelet"} <= set(names)
    monkeypatch.undo()
    m.N = {"t": 0}
    monkeypatch.setattr(wf, "np", types.SimpleNamespace())
    assert positive_zeros(m.waveform(times))                           # nothing evaluated, nothing looked up


# (f, tau): slow to fast cosines under wide to narrow envelopes, one whose Gaussian falls below
# the subnormal range within the first block, a negative width and a bare half-Gaussian.
WAVELET_SPECTRA = [(10.0, 1.0), (250.0, 0.1), (1000.0, 0.01), (4000.0, 1e-3), (4000.0, 1.0), (500.0, 1e-4),
                   (60.0, -0.05), (0.0, 0.3)]


def exact_pass(m, t):
    """m.waveform(t) sample by sample: the same times in another order, which no recurrence
    follows, the first two kept for the start sample."""
    order = np.concatenate([[0, 1], 2 + np.random.default_rng(4).permutation(len(t) - 2)])
    h = np.empty((5, len(t)))
    h[:, order] = m.waveform(t[order])
    return h


@pytest.mark.parametrize("f, tau", WAVELET_SPECTRA)
@pytest.mark.parametrize("layout", ["linspace", "arange", "strided", "gps, dyadic"])
@pytest.mark.parametrize("n", [205, 16384, 262144])
def test_wavelet_within_its_envelope_on_uniform_grids(f, tau, layout, n):
    t = grid(layout, n)
    comp = (-0.7, f, tau, 2.1, t[0] + 0.0113)
    h = wavelets(t=[comp]).waveform(t)
    assert np.max(np.abs(h[3] - closed_form([comp], t))) <= 1e-14 * 0.7
    assert all(positive_zeros(h[row]) for row in (0, 1, 2, 4))


def test_long_wavelets_keep_their_phase():
    """16 s at 16384 Hz: phases of 4e5 rad under an envelope that stays near 1."""
    t = np.arange(262144) / 16384.0 - 0.01
    comps = [(1.0, 4000.0, 1.0, -0.4, 0.3), (0.5, 3999.9, 10.0, 1.0, 2.0 + 0.3 / 16384)]
    h = wavelets(s=comps).waveform(t)[0]
    assert np.max(np.abs(h - closed_form(comps, t))) <= 1e-14 * 1.5


@pytest.mark.parametrize("layout", ["gps", "shuffled"])
def test_grids_off_uniform_are_evaluated_sample_by_sample(layout):
    t = grid("gps", 16384) if layout == "gps" else grid("arange", 16384)
    if layout == "shuffled":
        t[2:] = np.random.default_rng(3).permutation(t[2:])
    m = wavelets(t=[(0.7, 250.0, 0.1, 0.3, t[0] - 0.0005)])
    h = m.waveform(t)
    assert np.array_equal(h, exact_pass(m, t))
    assert np.max(np.abs(h[3] - closed_form([(0.7, 250.0, 0.1, 0.3, t[0] - 0.0005)], t))) <= 1e-14 * 0.7


@pytest.mark.parametrize("tau", [1e-3, 8e-3, -5e-3])
def test_where_the_gaussian_leaves_the_normal_range_the_samples_are_the_exact_passs(tau):
    """Beyond exp(-690) every sample is the exact pass's to the bit; beyond exp(-746) +0."""
    t = grid("arange", 16384)
    comp = (0.9, 300.0, tau, 0.5, t[0] - 0.001)
    m = wavelets(t=[comp])
    h, exact = m.waveform(t)[3], exact_pass(m, t)[3]
    q2 = ((t - comp[4]) / tau) ** 2
    assert np.array_equal(h[q2 > 690.0], exact[q2 > 690.0])
    assert (q2 > 746.0).any() and positive_zeros(h[q2 > 746.0])
    assert np.max(np.abs(h - closed_form([comp], t))) <= 1e-14 * 0.9


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_times_in_a_later_block(bad):
    """The call turns to the exact pass at the sample; the samples before it keep their
    recurrence values, within the bound."""
    t = grid("arange", 16384)
    t[[9000, 12001]] = bad
    comp = (0.7, 250.0, 0.1, 0.3, 0.0)
    h = wavelets(v=[comp]).waveform(t)[1]
    with np.errstate(all="ignore"):
        r = closed_form([comp], t)
    assert np.array_equal(np.isnan(h), np.isnan(r)) and np.array_equal(np.isinf(h), np.isinf(r))
    finite = np.isfinite(r)
    assert np.max(np.abs(h[finite] - r[finite])) <= 1e-14 * 0.7
