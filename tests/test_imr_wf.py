"""IMR_WF: the eleven stored values, the waveform checks, and the signal it
samples, checked against lalsimulation called directly with the same settings."""

import copy
import gc
import math
import pickle
import sys

import lal
import lalsimulation
import numpy as np
import pykerr
import pytest

import Tavlin._imr as imr
import Tavlin.waveform as wf
from conftest import check_native_waveform, check_raises, frames, run_python

FIELDS = ["m1", "m2", "s1z", "s2z", "dist", "cosiota", "phi", "t0", "dt", "starttime", "signal_seglen"]
DT = 1.0 / 2048.0
# A binary, its place (peak at t0) and a segment reaching 0.15 s before the peak.
BINARY = dict(m1=36.0, m2=29.0, s1z=0.3, s2z=-0.2, dist=400.0, cosiota=0.5, phi=0.3)
PLACE = dict(t0=0.2, dt=DT, starttime=0.05, signal_seglen=0.5)


def make(**changes):
    values = {**BINARY, **PLACE, **changes}
    return wf.IMR_WF(**values)


def direct(m, f_min, dt):
    """(epoch, h_p, h_c) of lalsimulation called here, with the units converted here."""
    hp, hc = lalsimulation.SimInspiralChooseTDWaveform(
        m.m1 * lal.MSUN_SI, m.m2 * lal.MSUN_SI, 0.0, 0.0, m.s1z, 0.0, 0.0, m.s2z, m.dist * 1e6 * lal.PC_SI,
        math.acos(m.cosiota), m.phi, 0.0, 0.0, 0.0, dt, f_min, 20.0, lal.CreateDict(), lalsimulation.IMRPhenomTHM)
    return float(hp.epoch), hp.data.data.copy(), hc.data.data.copy()


def generation(m):
    """(first, h_p, h_c, f_min) of the generation that m.waveform samples."""
    return imr.generate(*(getattr(m, f) for f in FIELDS))


@pytest.fixture
def generations(monkeypatch):
    """The calls to lalsimulation's generator, counted, with no generation kept from before."""
    calls = []

    class Counting:
        def __getattr__(self, name):
            return getattr(lalsimulation, name)

        def SimInspiralChooseTDWaveform(self, *args):
            calls.append(args)
            return lalsimulation.SimInspiralChooseTDWaveform(*args)

    monkeypatch.setattr(imr, "lalsimulation", Counting())
    monkeypatch.setattr(imr, "_last", None)
    return calls


# ---- Construction and attributes ------------------------------------------------------------


def test_values_stored_as_floats_by_position_or_keyword():
    m = wf.IMR_WF(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)
    assert [getattr(m, f) for f in FIELDS] == [float(v) for v in range(1, 12)]
    assert all(type(getattr(m, f)) is float for f in FIELDS)
    k = wf.IMR_WF(**{f: v for f, v in reversed(list(zip(FIELDS, range(1, 12))))})
    assert [getattr(k, f) for f in FIELDS] == [getattr(m, f) for f in FIELDS]
    # Nothing is checked when constructing.
    odd = wf.IMR_WF(-1, 0, 0.5, 0.5, -3, 2, 0, 0, 0, 0, 0)
    assert (odd.m1, odd.dist, odd.cosiota) == (-1.0, -3.0, 2.0)
    converted = wf.IMR_WF(*[np.float32(0.5)] * 10, math.nan)
    assert converted.m1 == 0.5 and math.isnan(converted.signal_seglen)


@pytest.mark.parametrize("args, kwargs, message", [
    ((0.0,) * 10, {}, "__cinit__() takes exactly 11 positional arguments (10 given)"),
    ((0.0,) * 12, {}, "__cinit__() takes exactly 11 positional arguments (12 given)"),
    ((), {"m1": 1.0}, "__cinit__() takes exactly 11 positional arguments (1 given)"),
    ((0.0,) * 11, {"mass": 1.0}, "__cinit__() got an unexpected keyword argument 'mass'"),
    ((0.0,) * 11, {"m2": 1.0}, "__cinit__() got multiple values for keyword argument 'm2'"),
    # The first value that does not convert, in parameter order.
    ((0.0, "a") + (None,) * 9, {}, "must be real number, not str"),
    ((0.0,) * 10 + ([],), {}, "must be real number, not list"),
])
def test_construction_errors(args, kwargs, message):
    check_raises(TypeError, message, "Tavlin.waveform.IMR_WF.__cinit__", wf.IMR_WF, args, kwargs)


def test_attributes_pickling_and_collection():
    m = make()
    m.dist = 3
    assert m.dist == 3.0 and type(m.dist) is float
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del m.dist
    with pytest.raises(TypeError):
        m.m1 = "a"
    assert m.m1 == BINARY["m1"]
    for copier in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            copier(m)
    assert not gc.is_tracked(m) and not wf.IMR_WF.__flags__ & (1 << 14)  # Py_TPFLAGS_HAVE_GC
    assert wf.IMR_WF.__doc__ == "Call an IMR waveform from LAL"
    assert wf.IMR_WF.waveform.__doc__ == "IMR_WF.waveform(self, ndarray times) -> ndarray"


def test_subclass_finaliser_runs():
    seen = []

    class Holder(wf.IMR_WF):
        def __del__(self):
            seen.append(self.m1)

    Holder(*range(1, 12))
    gc.collect()
    assert seen == [1.0]


# ---- waveform: argument checks -------------------------------------------------------------


@pytest.mark.parametrize("bad, error, message", [
    ([0.0, 1.0], TypeError, "Argument 'times' has incorrect type (expected numpy.ndarray, got list)"),
    (None, TypeError, "Argument 'times' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (np.zeros((2, 3)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(3, np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (np.zeros(3, np.int64), ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
])
def test_time_array_checks(bad, error, message):
    # Checked before the values: these would be refused later.
    m = make(m1=-1.0)
    with pytest.raises(error) as info:
        m.waveform(bad)
    assert str(info.value) == message
    with pytest.raises(TypeError):
        m.waveform(times=np.zeros(3))
    with pytest.raises(TypeError):
        m.waveform()


@pytest.mark.parametrize("field, value, rule", [
    ("m1", -1.0, "a mass must be positive"),
    ("m2", 0.0, "a mass must be positive"),
    ("m1", math.inf, "a mass must be positive"),
    ("s1z", 1.5, "a spin component must lie in [-1, 1]"),
    ("s2z", math.nan, "a spin component must lie in [-1, 1]"),
    ("dist", 0.0, "the distance must be positive"),
    ("cosiota", -1.01, "the cosine of the inclination must lie in [-1, 1]"),
    ("dt", -DT, "the time step must be positive"),
    ("t0", math.nan, "must be finite"),
    ("signal_seglen", math.inf, "must be finite"),
])
def test_values_lal_cannot_take_raise_value_error(field, value, rule):
    m = make(**{field: value})
    # Also when no sample lies in the segment and nothing is generated.
    for times in (np.linspace(0.0, 0.4, 64), np.zeros(0)):
        with pytest.raises(ValueError) as info:
            m.waveform(times)
        assert str(info.value).startswith(f"IMR_WF: {field} = {value!r}: {rule}")
        assert "Tavlin.waveform.IMR_WF.waveform" in frames(info)


def test_refusal_of_lal_itself_names_the_values():
    # Beyond the mass ratio the approximant covers.
    m = make(m1=100.0, m2=0.1)
    times = np.linspace(0.0, 0.4, 64)
    held = sys.getrefcount(times)
    with pytest.raises(ValueError) as info:
        m.waveform(times)
    message = str(info.value)
    assert message.startswith("IMR_WF: lalsimulation's IMRPhenomTHM refused m1 = 100.0, m2 = 0.1,")
    assert isinstance(info.value.__cause__, RuntimeError)
    # The read access to the times has been given back.
    assert sys.getrefcount(times) == held


# ---- waveform: the signal --------------------------------------------------------------------


BINARIES = pytest.mark.parametrize("binary", [
    BINARY,
    dict(m1=15.0, m2=45.0, s1z=0.9, s2z=0.8, dist=250.0, cosiota=-0.2, phi=2.0),
    dict(m1=50.0, m2=40.0, s1z=-0.9, s2z=-0.5, dist=1000.0, cosiota=1.0, phi=-1.0),
], ids=["moderate", "unequal-high-spin", "anti-aligned"])


@BINARIES
def test_equal_to_lalsimulation_on_its_grid(binary):
    m = make(**binary)
    earliest = PLACE["starttime"]
    f_min = generation(m)[3]
    epoch, hp, hc = direct(m, f_min, DT)
    grid = m.t0 + epoch + DT * np.arange(len(hp))
    assert grid[0] <= earliest  # the generation reaches back to the segment's start
    times = np.concatenate([[earliest], grid[grid > earliest]])
    h = m.waveform(times)
    inside = times < m.starttime + m.signal_seglen
    on_grid = np.concatenate([[False], inside[1:]])
    scale = np.max(np.abs(hp))
    # Equal up to the rounding of the sample times.
    k = np.flatnonzero(grid > earliest)[:on_grid.sum()]
    assert np.max(np.abs(h[3, on_grid] - hp[k])) <= 1e-12 * scale
    assert np.max(np.abs(h[4, on_grid] - hc[k])) <= 1e-12 * scale
    assert np.all(h[3:, ~inside] == 0.0) and np.all(h[:3] == 0.0)
    assert h[3, 0] != 0.0


def test_exactly_the_samples_when_the_grid_is_the_callers():
    # A segment from the peak on: the start frequency is the highest one.
    m = make()
    f_min = imr.highest_start_frequency(m.m1, m.m2)
    assert f_min == pytest.approx(1.0 / (2.0 * math.pi * 6.0 ** 1.5 * (m.m1 + m.m2) * lal.MTSUN_SI))
    epoch, hp, hc = direct(m, f_min, DT)
    m.t0 = m.starttime = -epoch
    times = DT * np.arange(len(hp) + 5)
    h = m.waveform(times)
    after = times >= m.starttime
    k = np.flatnonzero(after & (times <= DT * (len(hp) - 1)))
    assert np.array_equal(h[3, k], hp[k]) and np.array_equal(h[4, k], hc[k])
    assert np.all(h[3:, ~after] == 0.0) and np.all(h[3:, len(hp):] == 0.0)


@BINARIES
def test_between_the_samples_within_the_interpolation_bound(binary):
    # A step that resolves the ringdown, so that the bound says something.
    m = make(**binary, dt=DT / 4)
    f_min = generation(m)[3]
    epoch, hp, hc = direct(m, f_min, m.dt)
    last = m.t0 + epoch + m.dt * (len(hp) - 1)
    # The same signal on a step eight times finer: its exact values between the samples.
    fine_epoch, fine_hp, fine_hc = direct(m, f_min, m.dt / 8)
    times = m.t0 + fine_epoch + m.dt / 8 * np.arange(len(fine_hp))
    keep = (times >= m.starttime) & (times < min(m.starttime + m.signal_seglen, last))
    h = m.waveform(times[keep])
    for row, exact in ((3, fine_hp[keep]), (4, fine_hc[keep])):
        fourth = np.max(np.abs(np.diff(exact, 4))) * 8 ** 4  # ~ dt**4 max|h''''|
        assert np.max(np.abs(h[row] - exact)) <= fourth / 24
        assert fourth / 24 < 1e-3 * np.max(np.abs(exact))


def lagrange(first, dt, y, times):
    """Four-point Lagrange interpolation of the samples y on first + k dt, each
    weight formed as the product of (x - j) / (i - j), the stencil moved
    inward in the first and last step; with the terms |w_i y_i| of each sum."""
    u = (times - first) / dt
    s = np.clip(np.floor(u).astype(int) - 1, 0, len(y) - 4)
    x = u - s
    value, size = np.zeros(len(times)), np.zeros(len(times))
    for i in range(4):
        w = np.ones(len(times))
        for j in range(4):
            if j != i:
                w *= (x - j) / (i - j)
        value += w * y[s + i]
        size += np.abs(w * y[s + i])
    return value, size


def test_interpolation_is_the_lagrange_cubic_up_to_rounding():
    # A step that is a power of two: the position between the samples is the
    # same number however it is computed, and only the weights' rounding differs.
    m = make(starttime=-0.3, signal_seglen=1.0)
    first, hp, hc, _ = generation(m)
    n = len(hp)
    # The signal starts before the segment; its last step has the stencil moved inward.
    start = math.ceil((m.starttime - first) / DT)
    rng = np.random.default_rng(7)
    between = first + DT * np.concatenate([rng.uniform(start, n - 1, 4001), rng.uniform(n - 2, n - 1, 50)])
    on = first + DT * np.arange(start, n)
    h = m.waveform(np.concatenate([between, on]))
    assert np.array_equal(h[3, len(between):], hp[start:]) and np.array_equal(h[4, len(between):], hc[start:])
    for row, y in ((3, hp), (4, hc)):
        value, size = lagrange(first, DT, y, between)
        assert np.all(np.abs(h[row, :len(between)] - value) <= 8 * np.finfo(float).eps * size)


def test_segment_and_generated_span():
    m = make(starttime=0.1, signal_seglen=0.15)
    times = np.array([0.0, 0.0999, 0.1, 0.2, 0.24, 0.25, 0.3, math.nan, -math.inf, 10.0])
    h = m.waveform(times)
    # Half-open segment; past the end of the generated signal, zero.
    assert np.all(h[3, [0, 1, 5, 6, 7, 8, 9]] == 0.0)
    assert np.all(h[3, [2, 3, 4]] != 0.0) and np.all(h[:3] == 0.0)
    late = make(starttime=0.0, signal_seglen=20.0).waveform(np.array([0.2, 5.0]))
    assert late[3, 0] != 0.0 and late[3, 1] == 0.0
    # No sample time in the segment: nothing is generated.
    assert np.array_equal(make(starttime=5.0).waveform(times), np.zeros((5, len(times))))


@BINARIES
@pytest.mark.parametrize("lead", [0.05, 0.4, 3.0])
def test_one_generation_reaches_back_to_starttime(binary, lead, generations):
    # The segment's start, not the times asked, sets where the signal starts:
    # with a small margin, in one generation.
    m = make(**binary, starttime=PLACE["t0"] - lead)
    first, _, _, f_min = generation(m)
    assert first <= m.starttime
    # Not much earlier, unless the inspiral from the highest start frequency is longer.
    assert m.t0 - 1.07 * lead <= first or f_min == imr.highest_start_frequency(m.m1, m.m2)
    assert np.all(m.waveform(np.array([m.starttime, m.starttime + DT]))[3] != 0.0)
    assert len(generations) == 1


def test_generation_kept_while_the_values_stay(generations):
    m = make()
    times = np.linspace(0.1, 0.3, 64)
    h = m.waveform(times)
    assert np.array_equal(m.waveform(times[::-1]), h[:, ::-1]) and len(generations) == 1
    # Every value is part of the key, t0 and the segment included.
    for field, value in (("dist", 2 * BINARY["dist"]), ("t0", PLACE["t0"] + DT / 3), ("signal_seglen", 0.4)):
        setattr(m, field, value)
        m.waveform(times)
    assert len(generations) == 4
    with pytest.raises(ValueError):
        generation(make(m1=-1.0))
    # No sample time in the segment: checked, but nothing generated.
    assert not make(starttime=5.0).waveform(times).any() and len(generations) == 4


def test_value_at_a_time_does_not_depend_on_the_other_times(generations):
    m = wf.IMR_WF(36.0, 29.0, 0.3, -0.2, 400.0, 0.5, 0.3, 12.3, 1 / 4096, 11.3, 1.5)
    t = 12.2 + np.arange(1200) / 4096
    whole = m.waveform(np.concatenate([[11.3], t]))
    assert np.array_equal(m.waveform(t), whole[:, 1:])
    # In pieces of odd sizes off the grid, each piece from a new generation.
    times = 11.25 + np.arange(20000) * (1.6 / 20000)
    chunks = np.array_split(times, [1, 7, 700, 4321, 19999])
    pieces = []
    for chunk in chunks:
        imr._last = None
        pieces.append(m.waveform(chunk))
    imr._last = None
    assert np.array_equal(np.concatenate(pieces, axis=1), m.waveform(times))
    in_segment = [np.any((c >= m.starttime) & (c < m.starttime + m.signal_seglen)) for c in chunks]
    assert in_segment == [False, False, True, True, True, False]
    assert len(generations) == 1 + 3 + 1


# ---- waveform: the bounds of the work and of the step ----------------------------------------


@pytest.mark.parametrize("values, times", [
    # A step of 10 ns over 0.4 s, and a segment from a day before the peak.
    ((36.0, 29.0, 0.3, -0.2, 400.0, 0.5, 0.0, 0.0, 1e-8, -0.2, 0.4), np.linspace(-0.2, 0.2, 100)),
    ((36.0, 29.0, 0.3, -0.2, 400.0, 0.5, 0.0, 0.0, 1 / 4096, -1e5, 2e5), np.array([-1e5, 0.0])),
], ids=["fine-step", "early-start"])
def test_long_generations_refused_before_lalsimulation(values, times, generations):
    m = wf.IMR_WF(*values)
    with pytest.raises(ValueError) as info:
        m.waveform(times)
    message = str(info.value)
    assert message.startswith(f"IMR_WF: starttime = {m.starttime!r}, t0 = {m.t0!r}, dt = {m.dt!r}: ")
    assert f"more than {imr.MOST_SAMPLES}" in message
    assert generations == []


@pytest.mark.parametrize("dt", [2.0, 1.0, 0.3])
def test_coarse_steps_refused_before_lalsimulation(dt):
    # lalsimulation corrupts its heap on such steps: a process of its own.
    result = run_python(f"""
        import numpy as np, Tavlin.waveform as wf
        m = wf.IMR_WF(36.0, 29.0, 0.3, -0.2, 400.0, 0.5, 0.0, 0.0, {dt!r}, -10.0, 20.0)
        try:
            m.waveform(np.linspace(-10.0, 10.0, 16))
        except ValueError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"IMR_WF: dt = {dt!r}: the step must be at most 0.000657"), result.stdout


@pytest.mark.parametrize("m1, m2, s1z, s2z", [(36.0, 29.0, 0.3, -0.2), (1.0, 36.0, 0.0, 0.0),
                                              (150.0, 120.0, -0.9, 0.9), (5.0, 5.0, 1.0, 1.0)])
def test_largest_step_is_the_boundary(m1, m2, s1z, s2z):
    step = imr.largest_step(m1, m2, s1z, s2z)
    assert imr.largest_step(m2, m1, s2z, s1z) == step
    # Between the (5, 5) frequencies of a non-spinning remnant of the whole
    # mass and of an extremal one of 85 % of it.
    total = m1 + m2
    assert 0.5 / pykerr.qnmfreq(0.85 * total, 0.9997, 5, 5, 0) < step < 0.5 / pykerr.qnmfreq(total, 0.0, 5, 5, 0)
    segment = dict(m1=m1, m2=m2, s1z=s1z, s2z=s2z, t0=0.0, starttime=-0.02, signal_seglen=0.1)
    below = make(**segment, dt=np.nextafter(step, 0.0))
    assert np.any(below.waveform(np.linspace(-0.02, 0.02, 50))[3] != 0.0)
    above = make(**segment, dt=np.nextafter(step, 1.0))
    with pytest.raises(ValueError) as info:
        above.waveform(np.linspace(-0.02, 0.02, 50))
    assert str(info.value).startswith(f"IMR_WF: dt = {above.dt!r}: the step must be at most {step!r} s")


def test_values_are_read_at_each_call_and_times_any_stride():
    m = make(m1=10.0)
    times = np.linspace(0.05, 0.3, 200)
    m.m1 = BINARY["m1"]
    expected = m.waveform(times)
    assert np.array_equal(expected, make().waveform(times))
    m.dist *= 2
    assert np.array_equal(m.waveform(times), expected / 2)
    raw = bytearray(8 * 2 * len(times) + 1)
    unaligned = np.frombuffer(raw, dtype=np.float64, count=2 * len(times), offset=1)[::2]
    unaligned[...] = times
    assert np.array_equal(m.waveform(unaligned), expected / 2)
    frozen = times.copy()
    frozen.setflags(write=False)
    assert np.array_equal(m.waveform(frozen), expected / 2)
    result = m.waveform(times)
    assert result.dtype == np.float64 and result.shape == (5, len(times)) and result.flags.c_contiguous


def test_native_waveform_honours_python_overrides():
    check_native_waveform(wf.IMR_WF, (), {**BINARY, **PLACE}, np.linspace(0.1, 0.3, 16))


def test_helper_module_loads_at_the_first_call():
    result = run_python("""
        import sys, numpy as np, Tavlin.waveform as wf
        before = "Tavlin._imr" in sys.modules
        wf.IMR_WF(36, 29, 0, 0, 400, 1, 0, 0, 1 / 2048, 0, 0.1).waveform(np.linspace(0, 0.05, 8))
        print(before, "Tavlin._imr" in sys.modules)
    """)
    assert result.stdout.split() == ["False", "True"], result.stderr
