"""MMRDNS: construction (conversions, range assertions, mode content,
attributes), and waveform evaluation (amplitude fit, providers, deviations,
angular factors, the two terms of each mode, the negated conjugate and the
physical scale), checked against formulas written out here and against the
whole-array NumPy expression of bench/numpy_reference.py."""

import copy
import gc
import pathlib
import pickle
import sys
import types

import lal
import numpy as np
import pykerr
import pytest

import Tavlin.waveform as wf
from Tavlin import NR_amp
from conftest import (BAD_TIME_ARRAYS, UNPLACEABLE_TIMES, AmplitudeFit, check_native_waveform, check_raises,
                      check_time_layouts, collects_cycle, envelope_error, frames, run_python)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import numpy_reference as ref  # noqa: E402

ASSERTS = sys.flags.optimize == 0
MPC_SI = lal.PC_SI * 1e6
T0, MF, AF, ETA, R, IOTA, PHI = 0.0, 67.0, 0.68, 0.2, 410.0, 0.6, 0.3
CONTENT = [(2, 2, 0), (2, 2, 1), (2, 1, 0), (3, 3, 0), (3, 3, 1), (3, 2, 0), (4, 4, 0), (4, 3, 0)]


@pytest.fixture
def times():
    """4096 Hz samples from before t0 on."""
    return np.arange(2048) / 4096.0 - 0.01


def model(tgr=None, **kw):
    return wf.MMRDNS(kw.pop("t0", T0), kw.pop("Mf", MF), kw.pop("af", AF), kw.pop("eta", ETA), kw.pop("r", R),
                     kw.pop("iota", IOTA), kw.pop("phi", PHI), tgr, **kw)


def interpolants(*modes, freq=0.5, tau=-0.08):
    return {(2,) + k: {"freq": lambda a: freq, "tau": lambda a: tau} for k in modes}


def scale(Mf=MF, r=R):
    return (Mf * lal.MSUN_SI * lal.G_SI) / ((r * MPC_SI) * lal.C_SI ** 2)


def Amplitudes(amps):
    """NR_amp's Amp_MMRDNS stood in for, with the fixed `amps`."""
    return AmplitudeFit("Amp_MMRDNS", amps)


# ---- Construction ---------------------------------------------------------------------


def test_defaults_and_mode_content():
    m = model()
    assert (m.t0, m.Mf, m.af, m.eta, m.r, m.phi) == (T0, MF, AF, ETA, R, PHI)
    assert m.iota == np.pi - IOTA and model(iota=0.0).iota == np.pi
    assert (m.single_l, m.single_m, m.single_n, m.single_mode, m.Spheroidal, m.qnm_fit) == (2, 2, 0, 0, 0, 1)
    assert m.TGR_params is None and m.interpolants is None
    assert m.multipoles == CONTENT
    nine = model(qnm_fit=0).multipoles
    assert nine == CONTENT + [(5, 5, 0)]
    # The module's own tuples, shared by every object; each object has its own list.
    assert all(a is b for a, b in zip(m.multipoles, nine)) and m.multipoles is not model().multipoles
    assert all(type(x) is int for x in nine[-1])
    # The same tuples in the content of the other calibrated models.
    mmrdnp = wf.MMRDNP(T0, MF, AF, 70.0, ETA, 0.0, 0.0, R, IOTA, PHI, None).multipoles
    khs = wf.KHS_2012(T0, MF, AF, ETA, 0.0, R, IOTA, PHI, None).multipoles
    assert mmrdnp[(3, 2)][0] is m.multipoles[0] and mmrdnp[(4, 3)][1] is m.multipoles[7]
    assert [k for k in mmrdnp if k in khs] == [(2, 2), (2, 1), (3, 3), (4, 4)]
    assert all(any(k is p for p in khs) for k in mmrdnp if k in khs)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "__cinit__() takes at least 8 positional arguments (0 given)"),
    ((0,) * 16, {}, TypeError, "__cinit__() takes at most 15 positional arguments (16 given)"),
    ((0.0, 1.0), dict(af=0.7, eta=0.2, r=1.0, iota=0.0, TGR_params=None), TypeError,
     "__cinit__() takes at least 8 positional arguments (6 given)"),
    ((0.0, 1.0, 0.7, 0.2, 1.0, 0.0, 0.0, None), {"spin": 1}, TypeError,
     "__cinit__() got an unexpected keyword argument 'spin'"),
    ((0.0, 1.0, 0.7, 0.2, 1.0, 0.0, 0.0, None), {"Mf": 1}, TypeError,
     "__cinit__() got multiple values for keyword argument 'Mf'"),
    # Floats, then the integers, then the switches, then the dicts, whatever their positions.
    (("x", 1.0, 0.7, 0.2, 1.0, 0.0, 0.0, []), {"single_l": "2"}, TypeError, "must be real number, not str"),
    ((0.0, 1.0, 0.7, 0.2, 1.0, 0.0, 0.0, []), {"single_n": 2 ** 31, "qnm_fit": -1}, OverflowError,
     "value too large to convert to int"),
    ((0.0, 1.0, 0.7, 0.2, 1.0, 0.0, 0.0, []), {"single_m": "2"}, TypeError, "an integer is required"),
    ((0.0, 1.0, 0.7, 0.2, 1.0, 0.0, 0.0, []), {"qnm_fit": -1}, OverflowError,
     "can't convert negative value to unsigned int"),
    ((0.0, 1.0, 0.7, 0.2, 1.0, 0.0, 0.0, []), {"Spheroidal": 2 ** 32}, OverflowError,
     "value too large to convert to unsigned int"),
    ((0.0, 1.0, 0.7, 0.2, 1.0, 0.0, 0.0, []), {"interpolants": ()}, TypeError,
     "Argument 'TGR_params' has incorrect type (expected dict, got list)"),
    ((0.0, 1.0, 0.7, 0.2, 1.0, 0.0, 0.0, None), {"interpolants": type("D", (dict,), {})()}, TypeError,
     "Argument 'interpolants' has incorrect type (expected dict, got D)"),
])
def test_argument_errors(args, kwargs, error, message):
    check_raises(error, message, "Tavlin.waveform.MMRDNS.__cinit__", wf.MMRDNS, args, kwargs)


def test_conversions():
    m = wf.MMRDNS(np.float32(0.5), 67, False, 0.25, 1e3, 0, 0, {}, 3.9, -3, True, Spheroidal=7)
    assert (m.t0, m.Mf, m.af, m.single_l, m.single_m, m.single_n, m.Spheroidal) == (0.5, 67.0, 0.0, 3, -3, 1, 7)
    assert type(m.Mf) is float and type(m.single_n) is int


@pytest.mark.parametrize("kwargs, message", [
    (dict(Mf=0.0), "MMRDNS: Mass cannot be negative or 0. No tachyons around here, not yet al least."),
    (dict(Mf=-1.0, af=1.0, eta=0.0, r=0.0), "MMRDNS: Mass cannot be negative or 0."),
    (dict(af=1.0), "MMRDNS: |Spin| cannot be grater than 1. You shall not break causality, not on my watch."),
    (dict(af=-1.0, eta=0.3), "MMRDNS: |Spin| cannot be grater than 1."),
    (dict(eta=0.0), "MMRDNS: Eta cannot be smaller than 0 or greater than 0.25."),
    (dict(eta=0.2500001, r=-1.0), "MMRDNS: Eta cannot be smaller than 0 or greater than 0.25."),
    (dict(r=0.0), "MMRDNS: Distance be negative or 0."),
])
def test_range_assertions(kwargs, message):
    if ASSERTS:
        with pytest.raises(AssertionError) as info:
            model(**kwargs)
        assert str(info.value).startswith(message)
    else:
        m = model(**kwargs)
        assert (m.Mf, m.af, m.eta, m.r) == tuple(kwargs.get(k, d) for k, d in
                                                 (("Mf", MF), ("af", AF), ("eta", ETA), ("r", R)))


def test_accepted_edges_and_the_spin_test_through_numpy(monkeypatch):
    assert model(eta=0.25, af=-0.999).eta == 0.25
    seen = []
    fake = types.SimpleNamespace(pi=np.pi, abs=lambda x: seen.append(x) or 0)
    monkeypatch.setattr(wf, "np", fake)
    assert model(af=7.0).af == 7.0
    assert seen == ([7.0] if ASSERTS else [])


def test_attributes_pickling_and_documentation():
    m = model()
    m.qnm_fit = 0
    assert m.multipoles == CONTENT                  # nothing is rebuilt
    m.iota = 0.25
    assert m.iota == 0.25                           # no pi - iota on assignment
    m.multipoles = [(2, 2, 0)]
    for name, value, expected in (("multipoles", (), "list"), ("TGR_params", [], "dict"),
                                  ("interpolants", "x", "dict")):
        with pytest.raises(TypeError, match=f"^Expected {expected}, got {type(value).__name__}$"):
            setattr(m, name, value)
    for name in ("multipoles", "TGR_params", "interpolants"):
        delattr(m, name)
        assert getattr(m, name) is None
    for name in ("t0", "single_l", "qnm_fit"):
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(m, name)
    for copier in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            copier(m)
    assert wf.MMRDNS.waveform.__doc__.startswith("MMRDNS.waveform(self, ndarray times) -> ndarray\n")


def test_garbage_collection_visits_the_three_objects_and_breaks_cycles():
    m = model({}, interpolants={})
    assert gc.get_referents(m) == [m.TGR_params, m.interpolants, m.multipoles]

    def cycle(marker):
        m = model({})
        m.TGR_params["cycle"], m.multipoles[0] = m, marker

    assert collects_cycle(cycle)


# ---- Evaluation: arguments and calls ----------------------------------------------------


@pytest.mark.parametrize("bad, error, message", BAD_TIME_ARRAYS)
def test_time_array_checks(bad, error, message):
    check_raises(error, message, "Tavlin.waveform.MMRDNS.waveform", model().waveform, (bad,))
    with pytest.raises(TypeError):
        model().waveform(times=np.zeros(3))


def test_lal_constants_read_at_the_scale(times, monkeypatch):
    reads = []

    class Lal:
        def __getattr__(self, name):
            reads.append(name)
            return getattr(lal, name)

    m = model()
    m.multipoles = []
    monkeypatch.setattr(wf, "lal", Lal())
    assert np.array_equal(m.waveform(times), np.zeros((5, len(times))))
    assert reads == ["MSUN_SI", "G_SI", "C_SI"]
    monkeypatch.setattr(wf, "lal", types.SimpleNamespace(MSUN_SI=1.0, G_SI=2.0, C_SI=3.0))
    m.multipoles = [(2, 2, 0)]
    m.qnm_fit, m.interpolants = 0, interpolants((2, 2, 0))
    with np.errstate(all="ignore"):     # the providers' frequency scale reads the same constants
        h = m.waveform(times)
        assert envelope_error(h, ref.mmrdns_waveform(m, times, lal=wf.lal)) < 1e-14


def test_provider_errors_are_ignored_and_the_call_goes_on(times, unraisable):
    def broken(a):
        raise ZeroDivisionError("no spectrum")

    interp = interpolants(*CONTENT)
    interp[(2, 2, 1, 0)] = {"freq": broken, "tau": broken}
    m = model(qnm_fit=0, interpolants=interp)
    m.multipoles = CONTENT
    with np.errstate(all="ignore"):
        h, r = m.waveform(times), ref.mmrdns_waveform(m, times)
    assert [type(u.exc_value) for u in unraisable] == [ZeroDivisionError] * 4   # f and tau, in both evaluations
    assert np.array_equal(np.isnan(h), np.isnan(r)) and envelope_error(h[~np.isnan(r)], r[~np.isnan(r)]) < 1e-14


@pytest.mark.parametrize("t", UNPLACEABLE_TIMES)
def test_time_arrays_the_kernel_cannot_place(t):
    m = model()
    m.multipoles = []
    assert np.array_equal(m.waveform(t), np.zeros((5, len(t))))
    with pytest.raises(ValueError, match="^damped_sinusoid: the time array") as info:
        model().waveform(t)
    assert "Tavlin.waveform.damped_sinusoid" in frames(info)


def test_amplitude_fit_called_once_and_amps_read_for_each_term(times, monkeypatch):
    fake = Amplitudes(NR_amp.Amp_MMRDNS(ETA).amps)
    monkeypatch.setattr(wf, "NR_amp", fake)
    m = model()
    h = m.waveform(times)
    assert fake.calls == [((ETA,), {})] and type(fake.calls[0][0][0]) is float and fake.reads == 2 * len(CONTENT)
    monkeypatch.undo()
    assert np.array_equal(h, m.waveform(times))
    monkeypatch.delattr(wf, "NR_amp")
    with pytest.raises(NameError, match="^name 'NR_amp' is not defined$"):
        m.waveform(times)


@pytest.mark.parametrize("change, error, message", [
    (dict(multipoles=None), TypeError, "'NoneType' object is not iterable"),
    (dict(multipoles=[(2, 2)]), ValueError, "need more than 2 values to unpack"),
    (dict(multipoles=[(2, 2, 0, 0)]), ValueError, "too many values to unpack (expected 3)"),
    (dict(multipoles=[(2, 9, 0)]), AssertionError if ASSERTS else KeyError, None),   # QNM_fit refuses
    (dict(multipoles=[(6, 6, 0)]), KeyError, "(6, 6, 0)"),                          # no fit row
    (dict(qnm_fit=0), AssertionError if ASSERTS else TypeError,
     "You deselected qnm-fit without providing any interpolant." if ASSERTS else
     "'NoneType' object is not subscriptable"),
    (dict(qnm_fit=0, interpolants=interpolants((2, 2, 1))), KeyError, "(2, 2, 2, 0)"),
    (dict(qnm_fit=0, interpolants=interpolants((2, 3, 0)), multipoles=[(2, 3, 0)]), ValueError, None),  # SWSH
    (dict(TGR_params={"dtau_220": "x"}), TypeError, None),
    (dict(TGR_params={"domega_220": 1j}), TypeError, None),
])
def test_errors_pass_out(times, change, error, message, monkeypatch):
    fake = Amplitudes(NR_amp.Amp_MMRDNS(ETA).amps)
    monkeypatch.setattr(wf, "NR_amp", fake)
    m = model()
    for name, value in change.items():
        setattr(m, name, value)
    with pytest.raises(error) as info:
        m.waveform(times)
    if message:
        assert str(info.value) == message
    assert fake.calls == [((ETA,), {})]             # the amplitude fit comes first


def test_missing_amplitudes(times, monkeypatch):
    monkeypatch.setattr(wf, "NR_amp", Amplitudes({(2, 2, 0): 1.0}))
    with pytest.raises(KeyError) as info:
        model().waveform(times)
    assert info.value.args == ((2, 2, 1),)
    monkeypatch.setattr(wf, "NR_amp", types.SimpleNamespace(Amp_MMRDNS=lambda eta: object()))
    with pytest.raises(AttributeError, match="amps"):
        model().waveform(times)


# ---- Evaluation: values -------------------------------------------------------------------


def test_single_mode_is_the_pair_of_terms_written_out(times):
    A = NR_amp.Amp_MMRDNS(ETA).amps[(2, 2, 0)]
    fit = wf.QNM_fit(2, 2, 0)
    f, tau = fit.f(MF, AF), fit.tau(MF, AF)
    Y_p, Y_m = wf.SWSH(2, 2, 2)(np.pi - IOTA, PHI), wf.SWSH(2, 2, -2)(np.pi - IOTA, PHI)
    x = times - T0
    decay = np.where(x >= 0, np.exp(-x / tau), 0.0)
    S = Y_p * A * decay * np.exp(2j * np.pi * f * x) + Y_m * np.conj(A) * decay * np.exp(-2j * np.pi * f * x)
    h = model(single_mode=1).waveform(times)
    assert envelope_error(h[3] + 1j * h[4], -scale() * S) < 1e-14
    assert np.all(h[:3] == 0) and np.all(h[3:, x < 0] == 0) and np.all(h[3:, x > 0] != 0)


def test_the_sum_is_the_sum_of_its_single_modes(times):
    total = model().waveform(times)
    parts = sum(model(single_mode=1, single_l=l, single_m=m, single_n=n).waveform(times) for l, m, n in CONTENT)
    assert envelope_error(total, parts) < 1e-14
    only = model()
    only.multipoles = [(2, 2, 0)]
    single = model(single_mode=1)
    single.multipoles = None                        # not read with single_mode set
    assert np.array_equal(only.waveform(times), single.waveform(times))


def test_deviations(times):
    base = model().waveform(times)
    for tgr in ({}, {"domega_550": 1.0, "dtau_22": 1.0, 220: 1.0}):
        assert np.array_equal(model(tgr).waveform(times), base)
    shifted = model({"domega_220": 0.1, "dtau_330": -0.2})
    h = shifted.waveform(times)
    assert envelope_error(h, ref.mmrdns_waveform(shifted, times)) < 1e-14
    # Only (2, 2, 0) and (3, 3, 0) change.
    rest = model()
    rest.multipoles = [k for k in CONTENT if k not in ((2, 2, 0), (3, 3, 0))]
    changed = model({"domega_220": 0.1, "dtau_330": -0.2})
    changed.multipoles = [(2, 2, 0), (3, 3, 0)]
    assert envelope_error(h, rest.waveform(times) + changed.waveform(times)) < 1e-14
    unchanged = model()
    unchanged.multipoles = [(2, 2, 0), (3, 3, 0)]
    assert envelope_error(changed.waveform(times), unchanged.waveform(times)) > 1e-2
    # The value is used as it is, in the interpreter's arithmetic.
    assert np.array_equal(model({"domega_220": np.float64(0.1), "dtau_330": -0.2}).waveform(times), h)
    # The dict is read at every call: a change made in place counts at the next.
    tgr = {}
    m = model(tgr)
    assert np.array_equal(m.waveform(times), base)
    tgr.update({"domega_220": 0.1, "dtau_330": -0.2})
    assert np.array_equal(m.waveform(times), h)
    tgr.clear()
    assert np.array_equal(m.waveform(times), base)


def test_spheroidal_factors_are_pykerrs_calls(times, monkeypatch):
    calls = []
    values = iter(np.linspace(0.1, 1.0, 64) * (1 + 0.5j))

    def spheroidal(*args, **kwargs):
        calls.append((args, kwargs))
        return next(values)

    m = model(Spheroidal=1)
    m.multipoles = [(2, 2, 0), (3, 3, 1)]
    monkeypatch.setattr(wf, "pykerr", types.SimpleNamespace(spheroidal=spheroidal))
    h = m.waveform(times)
    theta = np.pi - IOTA
    assert calls == [((theta, AF, l, s * mm, n), {"phi": PHI}) for (l, mm, n) in m.multipoles for s in (1, -1)]
    assert all(type(a) is int for args, _ in calls for a in args[2:])
    values = iter(np.linspace(0.1, 1.0, 64) * (1 + 0.5j))
    assert envelope_error(h, ref.mmrdns_waveform(m, times, pykerr=types.SimpleNamespace(
        spheroidal=lambda *a, **k: next(values)))) < 1e-14
    monkeypatch.undo()
    real = model(Spheroidal=1)
    assert envelope_error(real.waveform(times), ref.mmrdns_waveform(real, times, pykerr=pykerr)) < 1e-14


def test_m0_keeps_the_second_angular_factor(times, monkeypatch):
    amplitudes = Amplitudes({(2, 0, 0): 0.3 + 0.1j})
    factors = iter([1.0, 0.0])      # the +m factor first, then the -m one, under one key
    monkeypatch.setattr(wf, "NR_amp", amplitudes)
    monkeypatch.setattr(wf, "pykerr", types.SimpleNamespace(spheroidal=lambda *a, **k: next(factors)))
    m = model(Spheroidal=1, single_mode=1, single_m=0)
    assert np.all(m.waveform(times) == 0)
    harmonic = model(single_mode=1, single_m=0)
    h = harmonic.waveform(times)
    assert np.any(h != 0) and envelope_error(h, ref.mmrdns_waveform(harmonic, times, NR_amp=amplitudes)) < 1e-14


@pytest.mark.parametrize("kwargs, tgr", [
    ({}, None),
    (dict(t0=0.0013, phi=2.0), {"domega_221": -0.1, "dtau_210": 0.3}),
    (dict(qnm_fit=0, interpolants=interpolants(*CONTENT, (5, 5, 0))), None),
    (dict(Spheroidal=1, af=-0.4), {"dtau_440": np.float64(0.05)}),
    (dict(iota=0.0, eta=0.25), None),
])
def test_agrees_with_the_array_expression(times, kwargs, tgr):
    m = model(tgr, **kwargs)
    assert envelope_error(m.waveform(times), ref.mmrdns_waveform(m, times)) < 1e-14
    for l, mm, n in m.multipoles:       # every mode on its own, relative to its own envelope
        one = model(tgr, single_mode=1, single_l=l, single_m=mm, single_n=n, **kwargs)
        assert envelope_error(one.waveform(times), ref.mmrdns_waveform(one, times)) < 1e-14


class Alternating:
    """An amplitude table whose reads alternate between two values (the +m and the -m term)."""

    def __init__(self, first, second):
        self.values, self.count = (first, second), 0

    def __getitem__(self, key):
        self.count += 1
        return self.values[(self.count - 1) % 2]


@pytest.mark.parametrize("first, second", [
    (np.complex64(0.2 - 0.1j), np.complex64(0.2 - 0.1j)),
    (np.longdouble(0.3), np.longdouble(0.3)),
    (np.ones(2048) * 0.1j, np.ones(2048) * 0.1j),
    (0.5 + 0.5j, np.float32(0.25)),
    (np.float32(0.25), 2),
    (2 ** 60, True),
    (complex(np.inf, 0.0), 0.1),
])
def test_unusual_amplitudes_follow_numpy(times, monkeypatch, first, second):
    m = model(single_mode=1)
    monkeypatch.setattr(wf, "NR_amp", Amplitudes(Alternating(first, second)))
    with np.errstate(all="ignore"):
        h = m.waveform(times)
        r = ref.mmrdns_waveform(m, times, NR_amp=Amplitudes(Alternating(first, second)))
    assert np.array_equal(np.isnan(h), np.isnan(r)) and np.array_equal(np.isinf(h), np.isinf(r))
    finite = np.isfinite(r)
    assert envelope_error(h[finite], r[finite]) < 1e-14


def test_amplitude_errors_of_numpy(times, monkeypatch):
    monkeypatch.setattr(wf, "NR_amp", Amplitudes(Alternating("a", "a")))
    with pytest.raises(TypeError):
        model(single_mode=1).waveform(times)


def test_scale_and_reading_attributes_at_the_call(times):
    m = model()
    first = m.waveform(times)
    far = model(r=2 * R)
    assert envelope_error(far.waveform(times), first / 2) < 1e-15
    for name, value in (("Mf", 70.0), ("af", 0.5), ("eta", 0.1), ("t0", 0.001), ("iota", 1.0), ("phi", 2.0),
                        ("TGR_params", {"dtau_220": 0.5})):
        other = model()
        setattr(other, name, value)
        h = other.waveform(times)
        assert not np.array_equal(h, first) and envelope_error(h, ref.mmrdns_waveform(other, times)) < 1e-14
    if not ASSERTS:
        with pytest.raises(ZeroDivisionError):
            model(r=0.0).waveform(times)


def test_times_views_and_results(times):
    check_time_layouts(model(), times)


# ---- Native method table ------------------------------------------------------------------


def test_native_waveform_honours_python_overrides(times):
    check_native_waveform(wf.MMRDNS, (T0, MF, AF, ETA, R, IOTA, PHI, None), {}, times)


def test_optimised_interpreter_runs_the_model():
    result = run_python("""
        import numpy as np, Tavlin.waveform as wf
        m = wf.MMRDNS(0.0, 60.0, -1.5, 0.25, 0.0, 0.5, 0.2, None)
        print(m.af, m.eta, m.r)
        m.r = 400.0
        print(np.all(np.isfinite(m.waveform(np.arange(64) / 4096.0))))
    """, "-O")
    assert result.stdout.split() == ["-1.5", "0.25", "0.0", "True"], result.stderr
