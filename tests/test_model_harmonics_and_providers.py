"""The harmonics and spectrum providers of MMRDNS, MMRDNP, KHS_2012 and
TEOBPM: each model makes the module's own SWSH and QNM_fit classes and calls
them at once. What it computes, calls and reports is what building those
objects and calling them from Python gives: the names read at each use
(fact, np, lal) are seen at the next call, NumPy's exp and abs give their own
results, the constructors' checks raise their own errors and the methods'
ignored exceptions are reported in their names. A name of the module rebound
to a subclass is not what the models make."""

import math
import sys
import types

import lal
import numpy as np
import pytest

import Tavlin.waveform as wf

IOTA, PHI = 0.6, 0.3


@pytest.fixture
def times():
    return np.arange(512) / 4096.0 - 0.01


def mmrdns(**kw):
    return wf.MMRDNS(0.0, 67.0, 0.68, 0.2, 410.0, IOTA, kw.pop("phi", PHI), kw.pop("tgr", None), **kw)


def mmrdnp(**kw):
    return wf.MMRDNP(0.0, 67.0, 0.68, 70.0, 0.2222, 0.3, 0.1, 410.0, IOTA, kw.pop("phi", PHI), kw.pop("tgr", None),
                     **kw)


def khs(**kw):
    return wf.KHS_2012(0.0, 67.0, 0.68, 0.2222, 0.1, 410.0, IOTA, kw.pop("phi", PHI), kw.pop("tgr", None), **kw)


def teobpm(**kw):
    kw.pop("tgr", None)
    return wf.TEOBPM(0.0, 36.0, 29.0, 0.3, -0.2, {(2, 2): 0.4}, 410.0, IOTA, kw.pop("phi", PHI), None,
                     single_mode=1, **kw)


MODELS = [mmrdns, mmrdnp, khs, teobpm]


def harmonics_made(model):
    """The SWSH objects a waveform call makes, in order, as ((l, m), (theta, phi))."""
    if isinstance(model, wf.MMRDNS):
        pairs = [(l, m) for (l, m, n) in model.multipoles]
    elif isinstance(model, wf.MMRDNP):
        pairs = [(l, m) for (l, m), modes in model.multipoles.items() for _ in modes]
    else:
        pairs = list(model.multipoles)
    phi = 0.0 if isinstance(model, wf.KHS_2012) else model.phi
    return [((l, sign * m), (model.iota, phi)) for (l, m) in pairs for sign in (1, -1)]


class Recorded:
    """A stand-in for a module: its attributes, with some replaced by recording wrappers."""

    def __init__(self, module, **wrapped):
        self._module, self.calls = module, []
        for name, function in wrapped.items():
            setattr(self, name, self._recording(name, function))

    def _recording(self, name, function):
        def call(*args):
            self.calls.append(name)
            return function(*args)
        return call

    def __getattr__(self, name):
        return getattr(self._module, name)


@pytest.mark.parametrize("make", MODELS)
def test_a_rebound_fact_is_called_as_the_harmonics_call_it(times, make, monkeypatch):
    model = make()
    h = model.waveform(times)
    calls = []
    monkeypatch.setattr(wf, "fact", lambda n: calls.append(n) or math.factorial(n))
    assert np.array_equal(model.waveform(times), h)
    made = calls[:]
    calls.clear()
    for (l, m), angles in harmonics_made(model):
        wf.SWSH(2, l, m)(*angles)
    assert made == calls and made
    # Each factorial doubled makes every harmonic a quarter of its value.
    monkeypatch.setattr(wf, "fact", lambda n: 2 * math.factorial(n))
    assert np.allclose(model.waveform(times), h / 4, rtol=1e-13, atol=0)


@pytest.mark.parametrize("make", MODELS)
@pytest.mark.parametrize("phi", [PHI, 1e5, 1e300])
def test_numpys_exp_and_abs_give_what_their_calls_give(times, make, phi, monkeypatch):
    model = make(phi=phi)
    h = model.waveform(times)
    recorded = Recorded(np, exp=np.exp, abs=np.abs)
    monkeypatch.setattr(wf, "np", recorded)
    assert np.array_equal(model.waveform(times), h)
    assert recorded.calls.count("exp") == len(harmonics_made(model))


@pytest.mark.parametrize("make", [mmrdns, teobpm])
def test_an_exp_that_raises_a_floating_point_flag_is_numpys_call(times, make, unraisable):
    # e^{i m phi} of an infinite azimuth is invalid: NumPy reports it as its
    # error state says, a warning by default ...
    model = make(phi=math.inf)
    with pytest.warns(RuntimeWarning, match="invalid value encountered in exp"):
        h = model.waveform(times)
    assert np.isnan(h[3:]).all()
    # ... or an error, ignored in the harmonic, which is then 0j.
    with np.errstate(invalid="raise"):
        h = model.waveform(times)
    assert [type(u.exc_value) for u in unraisable] == [FloatingPointError] * len(harmonics_made(model))
    assert not h.any()


def lal_copy():
    """A module of its own holding lal's constants, for the test to change."""
    module = types.ModuleType("lal")
    module.__dict__.update({k: getattr(lal, k) for k in ("C_SI", "G_SI", "MSUN_SI", "PC_SI", "MTSUN_SI")})
    return module


@pytest.mark.parametrize("make", [mmrdns, mmrdnp, khs])
def test_a_rebound_lal_constant_is_read_at_the_next_call(times, make, monkeypatch):
    model = make()
    h = model.waveform(times)
    module = lal_copy()
    monkeypatch.setattr(wf, "lal", module)
    assert np.array_equal(model.waveform(times), h)
    module.C_SI = 1.01 * lal.C_SI
    changed = model.waveform(times)
    assert np.max(np.abs(changed - h)) > 1e-3 * np.max(np.abs(h))
    # The same constants on an object that is no module give the same values.
    monkeypatch.setattr(wf, "lal", types.SimpleNamespace(**vars(module)))
    assert np.array_equal(model.waveform(times), changed)


def error_of(function, *args):
    with pytest.raises(Exception) as info:
        function(*args)
    return type(info.value), str(info.value)


# Modes whose provider or harmonic cannot be made: the model raises what the
# class's constructor raises (an AssertionError, or under -O a KeyError).
@pytest.mark.parametrize("make, content, mode", [
    (mmrdns, [(2, 3, 0)], (2, 3, 0)),
    (mmrdns, [(2, 2, 3)], (2, 2, 3)),
    (mmrdns, [(-1, 2, 0)], (-1, 2, 0)),
    (mmrdnp, {(2, 2): [(2, 3, 0)]}, (2, 3, 0)),
    (khs, [(2, 3)], (2, 3, 0)),
])
def test_the_providers_errors_are_the_constructors(times, make, content, mode):
    model = make()
    model.multipoles = content
    assert error_of(model.waveform, times) == error_of(wf.QNM_fit, *mode)


def test_the_harmonics_errors_are_the_initialisers(times):
    model = mmrdns(qnm_fit=0, interpolants={(2, 1, 1, 0): {"freq": lambda a: 0.5, "tau": lambda a: -0.08}})
    model.multipoles = [(1, 1, 0)]
    assert error_of(model.waveform, times) == error_of(wf.SWSH, 2, 1, 1)


@pytest.fixture
def row_220():
    """The frequency row of the (2, 2, 0) fits, shared by every provider of the mode; restored afterwards."""
    row = wf.QNM_fit(2, 2, 0).f_coeff
    saved = row[:]
    yield row
    row[:] = saved


def test_a_coefficient_row_of_other_numbers_or_one_that_fails(times, row_220, unraisable):
    model = mmrdns()
    model.multipoles = [(2, 2, 0)]
    h = model.waveform(times)
    # Python floats where NumPy's were: the interpreter's arithmetic, the same values.
    row_220[:] = [float(c) for c in row_220]
    assert np.array_equal(model.waveform(times), h)
    # An item that does not compute: f reports it and gives 0.0, and so does
    # the f of tau, whose division then fails.
    row_220[2] = "x"
    with np.errstate(all="ignore"):
        try:
            model.waveform(times)
        except Exception:
            pass
    reported = [(type(u.exc_value), u.err_msg) for u in unraisable]
    unraisable.clear()
    q = wf.QNM_fit(2, 2, 0)
    q.f(model.Mf, model.af), q.tau(model.Mf, model.af)
    assert reported == [(type(u.exc_value), u.err_msg) for u in unraisable] and len(reported) == 3


class Colliding:
    """A key that hashes like the deviation key and fails every comparison."""

    def __init__(self, key):
        self.key = key

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        raise RuntimeError("no comparison")


@pytest.mark.parametrize("make, mode", [(mmrdns, "220"), (mmrdnp, "220"), (khs, "220")])
def test_a_deviation_lookup_that_raises_is_no_deviation(times, make, mode):
    tgr = {Colliding("domega_" + mode): 0.1, Colliding("dtau_" + mode): 0.1}
    assert np.array_equal(make(tgr=tgr).waveform(times), make().waveform(times))


@pytest.mark.parametrize("make", MODELS)
def test_subclasses_bound_under_the_class_names_are_not_made(times, make, monkeypatch):
    called = []

    class Harmonic(wf.SWSH):
        def evaluate(self, theta, phi):
            called.append("evaluate")
            return 0j

    class Provider(wf.QNM_fit):
        def f(self, M, a):
            called.append("f")
            return 0.0

    model = make()
    h = model.waveform(times)
    monkeypatch.setattr(wf, "SWSH", Harmonic)
    monkeypatch.setattr(wf, "QNM_fit", Provider)
    assert np.array_equal(model.waveform(times), h) and not called


@pytest.mark.skipif(sys.flags.optimize != 0, reason="the checks are skipped under -O")
def test_the_providers_checks_call_a_rebound_abs(times, monkeypatch):
    model = mmrdns()
    model.multipoles = [(2, 2, 0)]
    recorded = Recorded(np, abs=lambda v: np.abs(v))
    monkeypatch.setattr(wf, "np", recorded)
    model.waveform(times)
    # |m| against l, then n against 2, for the one provider.
    assert recorded.calls == ["abs", "abs"]


def test_mmrdnps_amplitude_keys_hold_what_np_abs_gives(times, monkeypatch):
    from Tavlin import NR_amp
    keys = []

    class Row(dict):
        def __getitem__(self, key):
            keys.append(key)
            return super().__getitem__(key)

    fit = NR_amp.Amp_MMRDNP(0.2222, 0.3, 0.1, 0.4)
    stand_in = types.SimpleNamespace(amps={k: Row(v) for k, v in fit.amps.items()})
    monkeypatch.setattr(wf, "NR_amp", types.SimpleNamespace(Amp_MMRDNP=lambda *args: stand_in))
    model = mmrdnp()
    model.af = -0.68   # mirrored modes: m' < 0, so |m'| is np.abs's work
    model.waveform(times)
    expected = [(lp, np.abs(-mp), n) for modes in model.multipoles.values() for (lp, mp, n) in modes for _ in "+-"]
    assert [(type(k[1]), k) for k in keys] == [(type(k[1]), k) for k in expected]
