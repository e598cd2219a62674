"""KHS_2012: construction (arguments, range checks, mode content, attributes)
and waveform evaluation (amplitude fit, providers, deviations, harmonics,
single multipole, scale, time arrays), checked against the closed form of each
multipole and against the whole-array NumPy baseline of bench/bench_khs_2012.py."""

import copy
import gc
import pathlib
import pickle
import sys
import types

import lal
import numpy as np
import pytest

import Tavlin.waveform as wf
from Tavlin import NR_amp
from conftest import (UNPLACEABLE_TIMES, AmplitudeFit, check_native_waveform, check_raises, check_time_layouts,
                      collects_cycle, envelope_error, frames)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
from bench_khs_2012 import khs_2012_waveform  # noqa: E402

ASSERTS = sys.flags.optimize == 0
MPC_SI = lal.PC_SI * 1e6
T0, MF, AF, ETA, CHI, R, IOTA, PHI = 0.0, 67.0, 0.68, 0.2, 0.1, 410.0, 0.6, 0.3
CONTENT = [(2, 2), (2, 1), (3, 3), (4, 4)]


@pytest.fixture
def times():
    """4096 Hz samples from before t0 on, t0 between two samples."""
    return np.arange(2048) / 4096.0 - 0.01 + 0.3 / 4096.0


def model(tgr=None, **kw):
    args = {"t0": T0, "Mf": MF, "af": AF, "eta": ETA, "chi_eff": CHI, "r": R, "iota": IOTA, "phi": PHI}
    args.update((k, kw.pop(k)) for k in list(kw) if k in args)
    return wf.KHS_2012(*args.values(), tgr, **kw)


def scale(Mf=MF, r=R):
    return Mf * lal.MSUN_SI * lal.G_SI / (r * MPC_SI * lal.C_SI ** 2)


def closed_form(l, m, times, tgr=None, phi=PHI, t0=T0):
    """One scaled multipole, Yplus A E cos(2 pi f' x - m phi) + i Ycross A E sin(...),
    from the amplitude fit, the provider and the harmonics taken directly."""
    tgr = tgr or {}
    fit = wf.QNM_fit(l, m, 0)
    f = fit.f(MF, AF) * (1 + tgr.get(f"domega_{l}{m}0", 0.0))
    tau = fit.tau(MF, AF) * (1 + tgr.get(f"dtau_{l}{m}0", 0.0))
    Y_p, Y_m = wf.SWSH(2, l, m)(IOTA, 0.0), wf.SWSH(2, l, -m)(IOTA, 0.0)
    Yplus, Ycross = Y_p + (-1) ** l * Y_m, Y_p - (-1) ** l * Y_m
    A = NR_amp.Amp_KHS(ETA, CHI).amps[(l, m)]
    x = times - t0
    on = x >= 0
    E = np.where(on, np.exp(-x / tau), 0.0)
    phase = 2 * np.pi * f * x - m * phi
    return scale() * (Yplus * A * E * np.cos(phase) + 1j * Ycross * A * E * np.sin(phase))


def rows_of(h):
    """h_+ - i h_x from the polarisation array."""
    return h[3] - 1j * h[4]


class Recording:
    """A stand-in for a module that records the names read from it."""

    def __init__(self, module):
        self.module, self.names = module, []

    def __getattr__(self, name):
        self.names.append(name)
        return getattr(self.module, name)


def fake_fit():
    """NR_amp's Amp_KHS stood in for, with its table of amplitudes."""
    return AmplitudeFit("Amp_KHS", dict(NR_amp.Amp_KHS(ETA, CHI).amps))


# ---- Construction ---------------------------------------------------------------------


def test_defaults_and_mode_content():
    a, b = model(), model({"domega_220": 0.1}, single_l=3, single_m=3, single_mode=1)
    assert (a.t0, a.Mf, a.af, a.eta, a.chi_eff, a.r, a.iota, a.phi) == (T0, MF, AF, ETA, CHI, R, IOTA, PHI)
    assert (a.single_l, a.single_m, a.single_mode, a.TGR_params) == (2, 2, 0, None)
    assert (b.single_l, b.single_m, b.single_mode, b.TGR_params) == (3, 3, 1, {"domega_220": 0.1})
    assert a.multipoles == CONTENT and type(a.multipoles) is list and a.multipoles is not b.multipoles
    # The same constant pairs in every object.
    assert all(x is y for x, y in zip(a.multipoles, b.multipoles))
    tgr = {}
    assert model(tgr).TGR_params is tgr
    assert wf.KHS_2012(0.0, 1.0, 0.5, 0.2, 0.0, 1.0, 2.5, 0.0, None).iota == 2.5


GOOD = (0.0, 60.0, 0.7, 0.2, 0.1, 400.0, 0.5, 0.2, None)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "__cinit__() takes at least 9 positional arguments (0 given)"),
    (GOOD + (2, 2, 0, 1), {}, TypeError, "__cinit__() takes at most 12 positional arguments (13 given)"),
    (GOOD[:3], dict(eta=0.2, chi_eff=0.1, iota=0.0, phi=0.0, TGR_params=None), TypeError,
     "__cinit__() takes at least 9 positional arguments (5 given)"),
    (GOOD, {"single_n": 0}, TypeError, "__cinit__() got an unexpected keyword argument 'single_n'"),
    (GOOD, {"Mf": 1.0}, TypeError, "__cinit__() got multiple values for keyword argument 'Mf'"),
    # Floats first, then the integers, then the dict, whatever their positions.
    (GOOD[:7] + ("x", []), {"single_mode": -1}, TypeError, "must be real number, not str"),
    (GOOD[:8] + ([],), {"single_mode": -1}, OverflowError, "can't convert negative value to unsigned int"),
    (GOOD, {"single_mode": 2 ** 32}, OverflowError, "value too large to convert to unsigned int"),
    (GOOD[:8] + ([],), {"single_l": 2 ** 31}, OverflowError, "value too large to convert to int"),
    (GOOD, {"single_m": "2"}, TypeError, "an integer is required"),
    (GOOD[:8] + (type("D", (dict,), {})(),), {}, TypeError,
     "Argument 'TGR_params' has incorrect type (expected dict, got D)"),
])
def test_argument_errors(args, kwargs, error, message):
    check_raises(error, message, "Tavlin.waveform.KHS_2012.__cinit__", wf.KHS_2012, args, kwargs)


MASS = "KHS_2012: Mass cannot be negative or 0. No tachyons around here, not yet at least."
SPIN = "KHS_2012: |Spin| cannot be grater than 1. You shall not break CCC, not on my watch."
ETA_MSG = "KHS_2012: Eta cannot be smaller than 0 or greater than 0.25."
DISTANCE = "KHS_2012: Distance be negative or 0."
RANGE_CASES = [
    (dict(Mf=0.0), MASS), (dict(Mf=-1.0), MASS), (dict(af=1.0), SPIN), (dict(af=-1.0), SPIN),
    (dict(eta=0.0), ETA_MSG), (dict(eta=0.2500001), ETA_MSG), (dict(r=0.0), DISTANCE),
    (dict(Mf=0.0, af=2.0, eta=1.0, r=0.0), MASS), (dict(af=2.0, eta=1.0, r=0.0), SPIN),
    (dict(eta=-1.0, r=-1.0), ETA_MSG),
]


@pytest.mark.skipif(not ASSERTS, reason="assertions are skipped under -O")
@pytest.mark.parametrize("kwargs, message", RANGE_CASES)
def test_range_assertions(kwargs, message):
    with pytest.raises(AssertionError) as info:
        model(**kwargs)
    assert str(info.value) == message


@pytest.mark.skipif(not ASSERTS, reason="assertions are skipped under -O")
def test_range_limits_and_numpys_absolute_value(monkeypatch):
    for kwargs in (dict(eta=0.25), dict(af=0.99), dict(af=-0.99)):
        model(**kwargs)
    calls = []
    monkeypatch.setattr(wf, "np", types.SimpleNamespace(abs=lambda v: calls.append(v) or 0.5))
    assert model(af=5.0).af == 5.0 and calls == [5.0]


@pytest.mark.skipif(ASSERTS, reason="only under -O")
@pytest.mark.parametrize("kwargs, message", RANGE_CASES)
def test_optimised_interpreter_checks_no_range(kwargs, message):
    m = model(**kwargs)
    assert all(getattr(m, k) == v for k, v in kwargs.items())


def test_attributes():
    m = model()
    for name, value, error, message in [
        ("multipoles", (), TypeError, "Expected list, got tuple"),
        ("TGR_params", [], TypeError, "Expected dict, got list"),
        ("single_l", 2 ** 31, OverflowError, "value too large to convert to int"),
        ("single_m", "x", TypeError, "an integer is required"),
        ("single_mode", -1, OverflowError, "can't convert negative value to unsigned int"),
    ]:
        with pytest.raises(error, match=f"^{message}$"):
            setattr(m, name, value)
    for name in ("t0", "single_mode"):
        with pytest.raises(NotImplementedError, match="__del__"):
            delattr(m, name)
    del m.multipoles, m.TGR_params
    assert m.multipoles is None and m.TGR_params is None
    m.Mf, m.eta = -1.0, 3.0     # not checked again
    assert (m.Mf, m.eta) == (-1.0, 3.0)


def test_pickling_gc_and_documentation():
    m = model({})
    for copier in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            copier(m)
    assert gc.get_referents(m) == [m.TGR_params, m.multipoles]

    def cycle(marker):
        m = model()
        m.multipoles.extend([m, marker])

    assert collects_cycle(cycle)
    assert wf.KHS_2012.waveform.__doc__ == "KHS_2012.waveform(self, ndarray times) -> ndarray\nReturns h_+ - i* h_x"
    doc = wf.KHS_2012.__doc__
    assert doc.startswith("KHS_2012(t0, Mf, af, eta, chi_eff, r, iota, phi, TGR_params, single_l=2, single_m=2, "
                          "single_mode=0)")
    assert "chi_eff = 1/2 (sqrt(1 - 4 eta) chi_1 + (m_1 chi_1 - m_2 chi_2)/(m_1 + m_2))" in doc
    assert "20 M after the merger" in doc


# ---- Evaluation: values ----------------------------------------------------------------


@pytest.mark.parametrize("l, m", CONTENT)
@pytest.mark.parametrize("tgr", [None, {"domega_220": 0.1, "dtau_210": -0.2, "domega_330": -0.05, "dtau_440": 0.3}])
def test_each_multipole_alone_is_the_closed_form(times, l, m, tgr):
    h = model(tgr, single_l=l, single_m=m, single_mode=1).waveform(times)
    expected = closed_form(l, m, times, tgr)
    assert envelope_error(h[3], expected.real) < 1e-14 and envelope_error(h[4], -expected.imag) < 1e-14
    assert np.all(h[:3] == 0) and np.all(h[3:, times < T0] == 0) and np.all(h[3:, times > T0] != 0)


@pytest.mark.parametrize("kwargs, tgr", [
    ({}, None),
    (dict(t0=0.0013, phi=2.1, iota=2.5), {"domega_220": 0.1, "dtau_330": -0.3}),
    (dict(eta=0.25, chi_eff=0.0, af=-0.4), {}),       # A21 = A33 = 0; a retrograde spin is handed on
    (dict(single_mode=1, single_l=4, single_m=4), None),
])
def test_sum_agrees_with_the_array_expression(times, kwargs, tgr):
    m = model(tgr, **kwargs)
    h, r = m.waveform(times), khs_2012_waveform(m, times)
    assert envelope_error(h, r) < 1e-14
    if not m.single_mode:
        singles = [model(tgr, single_mode=1, single_l=l, single_m=mm, **kwargs).waveform(times)
                   for l, mm in CONTENT]
        assert envelope_error(h, sum(singles)) < 1e-14


def test_deviations(times):
    base = model().waveform(times)
    assert np.array_equal(model({}).waveform(times), base)
    assert np.array_equal(model({"domega_320": 5.0, "dtau_221": 5.0, "alpha": 1.0}).waveform(times), base)
    shifted = model({"domega_220": 0.1})
    for l, m in CONTENT:
        one = model(single_mode=1, single_l=l, single_m=m).waveform(times)
        shifted.single_l, shifted.single_m, shifted.single_mode = l, m, 1
        if (l, m) == (2, 2):
            h = shifted.waveform(times)
            assert envelope_error(rows_of(h), closed_form(2, 2, times, {"domega_220": 0.1})) < 1e-14
            assert not np.array_equal(h, one)
        else:
            assert np.array_equal(shifted.waveform(times), one)
    # Integers and NumPy numbers take part in the arithmetic.
    for value in (1, np.float32(0.5), np.float64(0.25)):
        m = model({"dtau_220": value})
        assert envelope_error(m.waveform(times), khs_2012_waveform(m, times)) < 1e-14
    with pytest.raises(TypeError, match="unsupported operand"):
        model({"domega_210": "0.1"}).waveform(times)


def test_the_dict_is_held_by_reference(times):
    tgr = {}
    m = model(tgr)
    base = m.waveform(times)
    tgr["dtau_440"] = 0.5
    assert not np.array_equal(m.waveform(times), base)


@pytest.mark.parametrize("l, m", CONTENT)
def test_azimuth_enters_as_minus_m_phi(times, l, m):
    h = model(single_mode=1, single_l=l, single_m=m).waveform(times)
    turned = model(single_mode=1, single_l=l, single_m=m, phi=PHI + 2 * np.pi / m).waveform(times)
    assert envelope_error(turned, h) < 1e-14
    quarter = model(single_mode=1, single_l=l, single_m=m, phi=PHI + np.pi / (2 * m)).waveform(times)
    assert envelope_error(rows_of(quarter), closed_form(l, m, times, phi=PHI + np.pi / (2 * m))) < 1e-14


def test_scale(times, monkeypatch):
    m = model()
    base = m.waveform(times)
    m.r = 2 * R
    assert np.array_equal(m.waveform(times), base / 2)
    m.r = 0.0
    with pytest.raises(ZeroDivisionError):
        m.waveform(times)
    recorded = Recording(lal)
    monkeypatch.setattr(wf, "lal", recorded)
    m.r = R
    assert np.array_equal(m.waveform(times), base)
    assert recorded.names[-3:] == ["MSUN_SI", "G_SI", "C_SI"]


def test_ieee_special_values_as_the_array_expression(times, unraisable):
    t = times.copy()
    t[[900, 901]] = np.nan, np.inf
    cases = [({"dtau_220": -1.0}, {}), ({"domega_210": np.inf}, {}), ({"dtau_330": -1.5}, {}),
             ({"dtau_440": np.inf}, {}), (None, {"phi": np.nan}), (None, {"Mf": 0.0})]
    for tgr, attrs in cases:
        m = model(tgr)
        for name, value in attrs.items():
            setattr(m, name, value)
        with np.errstate(all="ignore"):
            h, r = m.waveform(t), khs_2012_waveform(m, t)
        assert np.array_equal(np.isnan(h), np.isnan(r)) and np.array_equal(np.isinf(h), np.isinf(r)), (tgr, attrs)
        finite = np.isfinite(r)
        assert envelope_error(h[finite], r[finite]) < 1e-14, (tgr, attrs)
    # Mf = 0: the providers' errors were reported as ignored, not raised.
    assert unraisable and all(isinstance(u.exc_value, ZeroDivisionError) for u in unraisable)


# ---- Evaluation: what the model calls -------------------------------------------------


def test_amplitude_fit_is_called_once_and_read_per_multipole(times, monkeypatch):
    fake = fake_fit()
    monkeypatch.setattr(wf, "NR_amp", fake)
    m = model(eta=0.21, chi_eff=-0.3)
    m.waveform(times)
    assert fake.calls == [((0.21, -0.3), {})] and all(type(v) is float for v in fake.calls[0][0])
    assert fake.reads == 4
    fake.table[(2, 1)] = 1          # an integer amplitude is accepted
    m.waveform(times)
    fake.table[(2, 1)] = 0.5j
    with pytest.raises(TypeError):
        m.waveform(times)
    del fake.table[(2, 1)]
    with pytest.raises(KeyError) as info:
        m.waveform(times)
    assert info.value.args == ((2, 1),)
    monkeypatch.delattr(wf, "NR_amp")
    with pytest.raises(NameError, match="^name 'NR_amp' is not defined$"):
        m.waveform(times)
    monkeypatch.setattr(wf, "NR_amp", types.SimpleNamespace(), raising=False)
    with pytest.raises(AttributeError, match="Amp_KHS"):
        m.waveform(times)


def test_single_multipole(times, monkeypatch):
    m = model(single_mode=1)
    alone = m.waveform(times)
    m.single_mode, m.multipoles = 0, [(2, 2)]
    assert np.array_equal(m.waveform(times), alone)
    m.multipoles = [(2, 2), (2, 1), (2, 2)]     # a repeated multipole counts twice in the sum...
    h_21 = model(single_mode=1, single_l=2, single_m=1).waveform(times)
    assert envelope_error(m.waveform(times), 2 * alone + h_21) < 1e-14
    m.single_mode = 1                           # ... and once alone
    assert np.array_equal(m.waveform(times), alone)
    m.multipoles = CONTENT
    m.single_l, m.single_m = 3, 2
    with pytest.raises(KeyError) as info:
        m.waveform(times)
    assert info.value.args == ((3, 2),)
    # Every multipole is still evaluated: its amplitude must be there.
    fake = fake_fit()
    del fake.table[(4, 4)]
    monkeypatch.setattr(wf, "NR_amp", fake)
    m.single_l, m.single_m = 2, 2
    with pytest.raises(KeyError):
        m.waveform(times)


@pytest.mark.skipif(not ASSERTS, reason="the providers' checks are skipped under -O")
def test_a_provider_for_the_frequency_and_another_for_the_damping_time(times, monkeypatch):
    # The only trace a new QNM_fit leaves is the np.abs of its checks.
    recorded = Recording(np)
    monkeypatch.setattr(wf, "np", recorded)
    wf.QNM_fit(2, 1, 0)
    per_provider = recorded.names.count("abs")
    m = model()
    m.multipoles = [(2, 1)]
    recorded.names.clear()
    m.waveform(times)
    assert per_provider and recorded.names.count("abs") == 2 * per_provider


@pytest.mark.parametrize("multipoles, error, message", [
    (None, TypeError, "'NoneType' object is not iterable"),
    ([(2, 2, 0)], ValueError, "too many values to unpack (expected 2)"),
    ([(2,)], ValueError, "need more than 1 value to unpack"),
    ([5], TypeError, "'int' object is not iterable"),
    ([(2, "2")], TypeError, "an integer is required"),
    ([(9, 9)], KeyError, "(9, 9, 0)"),
    ([(-2, 2)], OverflowError, "can't convert negative value to unsigned int"),
])
def test_bad_content(times, multipoles, error, message):
    m = model()
    m.multipoles = multipoles
    check_raises(error, message, "Tavlin.waveform.KHS_2012.waveform", m.waveform, (times,))


def test_other_content(times):
    m = model()
    m.multipoles = []
    assert np.array_equal(m.waveform(times), np.zeros((5, len(times))))
    m.multipoles = [(3, 2), [2, 2]]     # any pair the fits know; lists unpack too
    assert envelope_error(m.waveform(times), khs_2012_waveform(m, times)) < 1e-14
    if ASSERTS:
        m.multipoles = [(2, 3)]
        with pytest.raises(AssertionError, match=r"^QNM: m cannot be greater than l in modulus\.$"):
            m.waveform(times)


# ---- Evaluation: time arrays and the native method ----------------------------------


@pytest.mark.parametrize("bad, error, message", [
    (None, TypeError, "Argument 'times' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ([0.0, 1.0], TypeError, "Argument 'times' has incorrect type (expected numpy.ndarray, got list)"),
    (np.zeros((2, 3)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.arange(3), ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
])
def test_time_array_checks(bad, error, message):
    with pytest.raises(error) as info:
        model().waveform(bad)
    assert str(info.value) == message
    with pytest.raises(TypeError):
        model().waveform(times=np.zeros(3))


@pytest.mark.parametrize("t", UNPLACEABLE_TIMES)
def test_time_arrays_the_kernel_cannot_place(t, monkeypatch):
    fake = fake_fit()
    monkeypatch.setattr(wf, "NR_amp", fake)
    with pytest.raises(ValueError, match="^damped_sinusoid: the time array") as info:
        model().waveform(t)
    assert "Tavlin.waveform.damped_sinusoid" in frames(info)
    assert fake.reads == 1       # refused at the first multipole's sinusoid
    m = model()
    m.multipoles = []
    assert np.array_equal(m.waveform(t), np.zeros((5, len(t))))


def test_times_views_and_results(times):
    check_time_layouts(model(), times)


def test_native_waveform_honours_python_overrides(times):
    check_native_waveform(wf.KHS_2012, GOOD, {}, times)