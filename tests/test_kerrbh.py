"""KerrBH: construction (switches, providers, angular factors, attributes) and
waveform evaluation (spectrum branches, amplitudes, rows, prefactor, the
damped-sinusoid kernel it builds on), checked against independent formulas
and against the whole-array NumPy expression of bench/numpy_reference.py."""

import copy
import math
import pathlib
import pickle
import sys

import lal
import numpy as np
import pykerr
import pytest

import Tavlin.waveform as wf
from conftest import (BAD_TIME_ARRAYS, UNPLACEABLE_TIMES, check_native_waveform, check_time_layouts, collects_cycle,
                      envelope_error, frames, run_python, ulps)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import numpy_reference as ref  # noqa: E402

ASSERTS = sys.flags.optimize == 0
MPC_SI = lal.PC_SI * 1e6
UNITS = lal.MSUN_SI * lal.G_SI / (MPC_SI * lal.C_SI ** 2)
T0, MF, AF, R, IOTA, PHI = 0.0, 67.0, 0.68, 410.0, 0.6, 0.3
PAIRS = {(2, 2, 2, 0): (1.0 + 0.5j, 0.3 - 0.2j), (2, 2, 2, 1): (0.5, 0.1j), (2, 3, 3, 0): (0.2, -0.1),
         (2, 2, 1, 0): (0.1 - 0.1j, 0.05), (2, 2, 0, 0): (0.2, 0.2)}
SYM = {k: v[0] for k, v in PAIRS.items()}


@pytest.fixture
def times():
    """4096 Hz samples from before t0 on."""
    return np.arange(2048) / 4096.0 - 0.01


def model(amps=None, tgr=None, **kw):
    return wf.KerrBH(kw.pop("t0", T0), kw.pop("Mf", MF), kw.pop("af", AF), PAIRS if amps is None else amps,
                     kw.pop("r", R), kw.pop("iota", IOTA), kw.pop("phi", PHI), tgr, **kw)


def interpolants(*keys, freq=0.5, tau=-0.08):
    return {k: {"freq": lambda a, *q: freq, "tau": lambda a, *q: tau} for k in keys}


class Stub:
    """A provider of fixed values that records its calls."""

    def __init__(self, f=250.0, tau=0.004):
        self.values, self.calls = (f, tau), []

    def __getattr__(self, name):
        if name in ("f", "f_KN", "f_QA", "tau", "tau_KN", "tau_QA"):
            def method(*args):
                self.calls.append((name, args))
                return self.values[name.startswith("tau")]
            return method
        raise AttributeError(name)


# ---- Construction ---------------------------------------------------------------------


def test_defaults_build_fits_and_spherical_factors():
    m = model({(2, 2, 2, 0): (1, 0), (2, 2, 2, 1): (1, 0)})
    assert (m.t0, m.Mf, m.af, m.r, m.iota, m.phi, m.reference_amplitude) == (T0, MF, AF, R, IOTA, PHI, 0.0)
    assert (m.geom, m.qnm_fit, m.Spheroidal, m.amp_non_prec_sym, m.AreaQuantization, m.ParSpec, m.charge) == \
        (0, 1, 0, 0, 0, 0, 0)
    assert m.TGR_params is None and m.interpolants is None
    assert [type(p) for p in m.qnms.values()] == [wf.QNM_fit, wf.QNM_fit] and m.qnms_ParSpec == {}
    assert list(m.swshs) == [(2, 2, 2, 0), (2, 2, -2, 0), (2, 2, 2, 1), (2, 2, -2, 1)]
    assert m.swshs[(2, 2, 2, 1)] == wf.SWSH(2, 2, 2)(IOTA, PHI)
    assert m.swshs[(2, 2, -2, 1)] == wf.SWSH(2, 2, -2)(IOTA, PHI)
    f = m.qnms[(2, 2, 2, 1)]
    assert (f.l, f.m, f.n) == (2, 2, 1)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "__cinit__() takes at least 8 positional arguments (0 given)"),
    ((0,) * 18, {}, TypeError, "__cinit__() takes at most 17 positional arguments (18 given)"),
    ((0.0,), dict(af=0.7, amps={}, r=1.0, iota=0.0, phi=0.0, TGR_params=None), TypeError,
     "__cinit__() takes at least 8 positional arguments (1 given)"),
    ((0.0,) * 3 + ({},) + (1.0,) * 3 + (None,), {"spin": 1}, TypeError,
     "__cinit__() got an unexpected keyword argument 'spin'"),
    ((0.0,) * 3 + ({},) + (1.0,) * 3 + (None,), {"Mf": 1}, TypeError,
     "__cinit__() got multiple values for keyword argument 'Mf'"),
    # Floats, then switches, then dicts, whatever their positions.
    (("x", 1.0, 0.7, [], 1.0, 0.0, 0.0, None), {"geom": -1}, TypeError, "must be real number, not str"),
    ((0.0, 1.0, 0.7, [], 1.0, 0.0, 0.0, None), {"geom": -1}, OverflowError,
     "can't convert negative value to unsigned int"),
    ((0.0, 1.0, 0.7, [], 1.0, 0.0, 0.0, None), {"charge": 2 ** 32}, OverflowError,
     "value too large to convert to unsigned int"),
    ((0.0, 1.0, 0.7, [], 1.0, 0.0, 0.0, None), {"geom": "1"}, TypeError, "an integer is required"),
    ((0.0, 1.0, 0.7, type("D", (dict,), {})(), 1.0, 0.0, 0.0, []), {}, TypeError,
     "Argument 'amps' has incorrect type (expected dict, got D)"),
    ((0.0, 1.0, 0.7, {}, 1.0, 0.0, 0.0, {}), {"interpolants": ()}, TypeError,
     "Argument 'interpolants' has incorrect type (expected dict, got tuple)"),
    ((0.0, 1.0, 0.7, None, 1.0, 0.0, 0.0, None), {}, AttributeError,
     "'NoneType' object has no attribute 'keys'"),
])
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        wf.KerrBH(*args, **kwargs)
    assert str(info.value) == message
    names = frames(info)
    assert "Tavlin.waveform.KerrBH.__cinit__" in names


@pytest.mark.parametrize("key, error, message", [
    ((2, 2, 2), ValueError, "need more than 3 values to unpack"),
    ((2,), ValueError, "need more than 1 value to unpack"),
    ((2, 2, 2, 0, 0), ValueError, "too many values to unpack (expected 4)"),
    (7, TypeError, "'int' object is not iterable"),
    ((2, "2", 2, 0), TypeError, "an integer is required"),
    ((2, 2 ** 31, 2, 0), OverflowError, "value too large to convert to int"),
    ((2, -2, 2, 0), OverflowError, "can't convert negative value to unsigned int"),
])
def test_bad_mode_keys(key, error, message):
    with pytest.raises(error) as info:
        model({key: (1, 0)})
    assert str(info.value) == message


class Key:
    """A mode key that is neither a tuple nor a list."""

    def __iter__(self):
        return iter((2.0, 2.9, 2, 0))


def test_keys_become_int_tuples_and_m0_keeps_one_factor():
    m = model({Key(): (1, 0)})
    assert list(m.qnms) == [(2, 2, 2, 0)] and all(type(x) is int for x in next(iter(m.qnms)))
    m0 = model({(2, 2, 0, 0): (1, 0)})
    assert list(m0.swshs) == [(2, 2, 0, 0)] and m0.swshs[(2, 2, 0, 0)] == wf.SWSH(2, 2, 0)(IOTA, PHI)


@pytest.mark.parametrize("kwargs, key, message", [
    ({}, (0, 2, 2, 0), "Extra polarisations (s=0 was selected) are incompatible with using either a fit for QNM "
                       "or the area quantization proposal or spheroidal harmonics."),
    (dict(qnm_fit=0, Spheroidal=1), (1, 2, 2, 0), "Extra polarisations (s=1 was selected)"),
    (dict(qnm_fit=0, AreaQuantization=1), (3, 2, 2, 0), "Extra polarisations (s=3 was selected)"),
    (dict(qnm_fit=0), (2, 2, 2, 0), "You deselected qnm-fit without providing any interpolant."),
])
@pytest.mark.skipif(not ASSERTS, reason="assertions are skipped under -O")
def test_assertions(kwargs, key, message):
    with pytest.raises(AssertionError) as info:
        model({key: (1, 0)}, **kwargs)
    assert str(info.value).startswith(message)


@pytest.mark.skipif(ASSERTS, reason="only under -O")
def test_without_assertions_the_providers_decide():
    assert type(model({(0, 2, 2, 0): (1, 0)}).qnms[(0, 2, 2, 0)]) is wf.QNM_fit
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        model({(2, 2, 2, 0): (1, 0)}, qnm_fit=0)


def test_extra_polarisations_from_interpolants():
    keys = [(0, 2, 2, 0), (1, 2, 1, 0)]
    interp = interpolants(*keys)
    m = model({k: (1, 0) for k in keys}, qnm_fit=0, interpolants=interp)
    q = m.qnms[(0, 2, 2, 0)]
    assert type(q) is wf.QNM and (q.s, q.l, q.m, q.n) == (0, 2, 2, 0)
    assert q.omegar_interp is interp[(0, 2, 2, 0)]["freq"]
    assert m.swshs[(1, 2, -1, 0)] == wf.SWSH(1, 2, -1)(IOTA, PHI)


def test_provider_rules():
    with pytest.raises(ValueError, match=r"^KN QNMs still do not support fits. Please set qnm-fit=0 inside the "
                                         r"config file.$"):
        model(charge=1)
    keys = {(2, 2, 2, 0): (1, 0), (2, 2, 2, 1): (1, 0)}
    assert all(type(p) is wf.QNM_fit for p in model(keys, charge=1, ParSpec=1).qnms.values())
    assert all(type(p) is wf.QNM for p in model(keys, charge=1, qnm_fit=0,
                                                interpolants=interpolants(*keys)).qnms.values())
    aq = model(keys, AreaQuantization=1, ParSpec=1, qnm_fit=0)  # interpolants never consulted
    assert [type(p) for p in aq.qnms.values()] == [wf.QNM_220_area_quantized, wf.QNM_fit]
    assert list(aq.qnms_ParSpec) == [(2, 2, 2, 1)] and type(aq.qnms_ParSpec[(2, 2, 2, 1)]) is wf.QNM_ParSpec
    # The providers' own refusals pass out unchanged.
    with pytest.raises(KeyError):
        model({(2, 9, 9, 0): (1, 0)})


@pytest.mark.parametrize("l, m, n", [(2, 2, 0), (3, 3, 0), (2, -1, 1)])
def test_spheroidal_factors_are_pykerrs(l, m, n):
    km = model({(2, l, m, n): (1, 0)}, Spheroidal=1)
    assert km.swshs[(2, l, m, n)] == pykerr.spheroidal(IOTA, AF, l, m, n, phi=PHI)
    assert km.swshs[(2, l, -m, n)] == np.conj(pykerr.spheroidal(np.pi - IOTA, AF, l, m, n, phi=PHI)) * (-1) ** l


def test_spheroidal_lookups_at_each_use(monkeypatch):
    calls = []

    class Fake:
        @staticmethod
        def spheroidal(*args, **kwargs):
            calls.append((args, kwargs))
            return 0.5 + 0.25j

    monkeypatch.setattr(wf, "pykerr", Fake)
    m = model({(2, 3, 1, 0): (1, 0)}, Spheroidal=1)
    assert calls == [((IOTA, AF, 3, 1, 0), {"phi": PHI}), ((np.pi - IOTA, AF, 3, 1, 0), {"phi": PHI})]
    assert m.swshs[(2, 3, -1, 0)] == -(0.5 - 0.25j)
    calls.clear()
    model({}, Spheroidal=1)
    assert calls == []


def test_amps_changing_size_while_constructing():
    amps = {(2, 2, 2, 0): (1, 0), (2, 2, 2, 1): (1, 0)}

    class Growing(dict):
        def __getitem__(self, name):
            amps[(2, 9, 9, 9)] = 0
            return lambda a: 0.5

    interp = {k: Growing() for k in amps}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        model(amps, qnm_fit=0, interpolants=interp)


def test_attributes_and_pickling():
    m = model({(2, 2, 2, 0): (1, 0)})
    factors = dict(m.swshs)
    m.iota = 1.2
    assert m.swshs == factors
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        m.qnms = []
    del m.qnms
    assert m.qnms is None
    with pytest.raises(NotImplementedError, match="__del__"):
        del m.iota
    m.geom = True
    assert m.geom == 1
    for copier in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            copier(m)
    assert wf.KerrBH.waveform.__doc__.startswith("KerrBH.waveform(self, ndarray times) -> ndarray")


def test_garbage_collection_visits_the_six_dicts_and_breaks_cycles():
    import gc

    m = model({(2, 2, 2, 0): (1, 0)}, {}, qnm_fit=0, interpolants=interpolants((2, 2, 2, 0)))
    assert gc.get_referents(m) == [m.amps, m.TGR_params, m.interpolants, m.qnms, m.qnms_ParSpec, m.swshs]

    def cycle(marker):
        m = model({(2, 2, 2, 0): (1, 0)}, {})
        m.TGR_params["cycle"], m.TGR_params["marker"] = m, marker

    assert collects_cycle(cycle)


# ---- Evaluation: times and the kernel -------------------------------------------------------


@pytest.mark.parametrize("bad, error, message", BAD_TIME_ARRAYS)
def test_time_array_checks(bad, error, message):
    m = model()
    with pytest.raises(error) as info:
        m.waveform(bad)
    assert str(info.value) == message
    with pytest.raises(TypeError):
        m.waveform(times=np.zeros(3))


# Plain amplitudes take the fused pass, an array amplitude the whole-array expression.
PATHS = pytest.mark.parametrize("amps", [PAIRS, {(2, 2, 2, 0): (np.ones(1), 0.5)}], ids=["fused", "arrays"])


@PATHS
@pytest.mark.parametrize("t", UNPLACEABLE_TIMES)
def test_time_arrays_the_kernel_cannot_place(t, amps):
    assert np.array_equal(model({}).waveform(t), np.zeros((5, len(t))))
    with pytest.raises(ValueError, match="^damped_sinusoid: the time array") as info:
        model(amps).waveform(t)
    assert "Tavlin.waveform.damped_sinusoid" in frames(info)


def unit_mode(t0, t, l=2, f=250.0, tau=0.004, A=0.5):
    """geom, symmetric amplitude A, stub spectrum: rows 3 and 4 of the model."""
    m = model({(2, l, l, 0): A}, t0=t0, geom=1, amp_non_prec_sym=1)
    m.qnms[(2, l, l, 0)] = Stub(f, tau)
    return m.waveform(t)


@pytest.mark.parametrize("l", [2, 3])
def test_symmetric_geometric_mode_is_a_real_damped_sinusoid(l):
    t = np.arange(1024) / 4096.0
    t0 = t[10] + 0.3 / 4096.0
    f, tau = 250.0, 0.004
    h = unit_mode(t0, t, l, f, tau)
    x = t[11:] - t0
    expected = 2 * 0.5 * np.exp(-x / tau) * (np.cos if l % 2 == 0 else np.sin)(2 * np.pi * f * x)
    on, off = (3, 4) if l % 2 == 0 else (4, 3)
    assert np.all(h[:, :11] == 0) and np.all(h[off] == 0) and np.all(h[:3] == 0)
    assert envelope_error(h[on, 11:], expected) < 1e-14


def test_start_sample():
    t = np.arange(64) / 64.0
    assert unit_mode(t[0], t)[3, 0] == 1.0                       # the first sample holds A e^0 twice
    assert np.all(unit_mode(t[0] - 1e3, t, tau=1e4)[3] != 0)    # far before: every sample filled
    for late in (t[-1] + 1e-9, t[-1] + 2.0 ** 40):              # after the end: nothing, no overflow
        assert np.all(unit_mode(late, t) == 0)
    assert np.all(np.isnan(unit_mode(np.nan, t)[3]))            # a NaN start fills every sample


def test_provider_of_the_fit_gives_the_frequency_and_damping_time(times):
    A = 0.7
    h = model({(2, 2, 2, 0): A}, geom=1, amp_non_prec_sym=1).waveform(times)
    fit = wf.QNM_fit(2, 2, 0)
    f, tau = fit.f(MF, AF), fit.tau(MF, AF)
    x = times - T0
    expected = np.where(x >= 0, 2 * A * np.exp(-x / tau) * np.cos(2 * np.pi * f * x), 0.0)
    assert envelope_error(h[3], expected) < 1e-14 and np.all(h[4] == 0)


def test_spherical_sum_with_scale(times):
    amps = {(2, 2, 2, 0): (1.0 + 0.5j, 0.3 - 0.2j), (2, 3, 1, 1): (0.2j, -0.4)}
    h = model(amps).waveform(times)
    total = np.zeros(len(times), complex)
    x = times - T0
    for (s, l, m, n), (a1, a2) in amps.items():
        fit = wf.QNM_fit(l, m, n)
        f, tau = fit.f(MF, AF), fit.tau(MF, AF)
        decay = np.where(x >= 0, np.exp(-x / tau), 0.0)
        total += a1 * wf.SWSH(2, l, m)(IOTA, PHI) * decay * np.exp(2j * np.pi * f * x)
        total += a2 * wf.SWSH(2, l, -m)(IOTA, PHI) * decay * np.exp(-2j * np.pi * f * x)
    scale = MF / R * UNITS
    assert envelope_error(h[3] + 1j * h[4], scale * total) < 1e-14 and np.all(h[:3] == 0)


def test_rows_by_spin_weight(times):
    keys = [(0, 2, 2, 0), (1, 2, 2, 0), (2, 2, 2, 0), (3, 3, 2, 0)]
    amps = {k: (1.0, 0.5) for k in keys}
    m = model(amps, qnm_fit=0, interpolants=interpolants(*keys))
    h = m.waveform(times)
    one = model({(2, 2, 2, 0): (1.0, 0.5)}, qnm_fit=0, interpolants=interpolants((2, 2, 2, 0))).waveform(times)
    assert np.all(h[:3, times > T0] != 0) and np.array_equal(h[3:], one[3:])
    for s in (0, 1):
        alone = model({keys[s]: (1.0, 0.5)}, qnm_fit=0, interpolants=interpolants(keys[s])).waveform(times)
        assert np.all(alone[[r for r in range(5) if r not in ((0,), (1, 2))[s]]] == 0)
    # s = 3 adds nothing but still needs its angular factors.
    del m.swshs[(3, 3, -2, 0)]
    with pytest.raises(KeyError):
        m.waveform(times)


# ---- Evaluation: spectrum branches ---------------------------------------------------------


def test_plain_deviations_apply_to_tensor_modes_only(times):
    keys = [(2, 2, 2, 0), (0, 2, 2, 0)]
    tgr = {"domega_220": 0.1, "dtau_220": -0.2}
    m = model({k: (1.0, 0.3) for k in keys}, tgr, qnm_fit=0, interpolants=interpolants(*keys))
    stubs = [Stub(250.0, 0.004), Stub(250.0, 0.004)]
    m.qnms = dict(zip(keys, stubs))
    shifted = m.waveform(times)
    m.qnms = {keys[0]: Stub(250.0 * 1.1, 0.004 * 0.8), keys[1]: Stub(250.0, 0.004)}
    m.TGR_params = None
    assert np.array_equal(shifted, m.waveform(times))
    unshifted = m.waveform(times)
    m.TGR_params = {}
    assert np.array_equal(m.waveform(times), unshifted)
    assert stubs[0].calls == [("f", (MF, AF)), ("tau", (MF, AF))]


class Twice(float):
    """A deviation whose sum with 1.0 is its own: 1.0 + 2 * itself."""

    def __radd__(self, other):
        return other + 2 * float(self)


@pytest.mark.parametrize("dfreq, dtau, factors", [
    (1, 0.5, (2.0, 1.5)),
    (np.float64(0.25), True, (1.25, 2.0)),
    (Twice(0.25), Twice(-0.25), (1.5, 0.5)),
    (0.25, Twice(0.25), (1.25, 1.5)),
])
def test_deviations_of_other_number_types_use_their_own_arithmetic(times, dfreq, dtau, factors):
    key = (2, 2, 2, 0)
    m = model({key: (1.0, 0.3)}, {"domega_220": dfreq, "dtau_220": dtau}, geom=1)
    m.qnms[key] = Stub(250.0, 0.004)
    shifted = m.waveform(times)
    m.qnms[key] = Stub(250.0 * factors[0], 0.004 * factors[1])
    m.TGR_params = None
    assert np.array_equal(shifted, m.waveform(times))


def test_negative_m_keeps_its_sign_in_the_deviation_key(times):
    m = model({(2, 2, -2, 0): (1.0, 0.0)}, {"domega_2-20": 1.0}, geom=1)
    m.qnms[(2, 2, -2, 0)] = Stub(100.0, 0.01)
    shifted = m.waveform(times)
    m.qnms[(2, 2, -2, 0)] = Stub(200.0, 0.01)
    m.TGR_params = None
    assert np.array_equal(shifted, m.waveform(times))


def test_area_quantisation_branch(times):
    m = model({(2, 2, 2, 0): (1, 0), (2, 2, 2, 1): (1, 0)}, {"alpha": 0.3, "domega_220": 9.0},
              AreaQuantization=1)
    aq, other = Stub(250.0, 0.004), Stub(300.0, 0.002)
    m.qnms = {(2, 2, 2, 0): aq, (2, 2, 2, 1): other}
    m.waveform(times)
    assert aq.calls == [("f_QA", (MF, AF, 0.3)), ("tau_QA", (MF, AF, 0.3))]
    assert other.calls == [("f", (MF, AF)), ("tau", (MF, AF))]
    aq.calls.clear()
    m.TGR_params = {"alpha": 0.3, "tau_AQ": 0.004}
    without_dev = m.waveform(times)
    assert aq.calls == [("f_QA", (MF, AF, 0.3))]
    m.TGR_params = {"alpha": 0.3}
    assert np.array_equal(without_dev, m.waveform(times))   # the deviations of the mode are ignored
    for tgr in ({}, None):
        m.TGR_params = tgr
        with pytest.raises(KeyError) as info:
            m.waveform(times)
        assert info.value.args == ("If quantization of the horizon area is invoked, the alpha parameter must be "
                                   "passed.",)
        assert isinstance(info.value.__context__, (KeyError, TypeError))


def test_parametrised_branch(times):
    m = model({(2, 2, 2, 0): (1, 0), (0, 2, 2, 0): (1, 0)}, {"gamma": 0.5}, ParSpec=1, qnm_fit=0)
    spec, fits = Stub(250.0, 0.004), Stub(260.0, 0.005)
    scalar = Stub(100.0, 0.01)
    m.qnms = {(2, 2, 2, 0): fits, (0, 2, 2, 0): scalar}
    m.qnms_ParSpec = {(2, 2, 2, 0): spec, (0, 2, 2, 0): scalar}
    dw = np.array([0.1, 0.0])
    m.TGR_params = {"gamma": 0.5, "domega_220": dw}
    m.waveform(times)
    assert spec.calls == [("f", (MF, AF, 0.5, dw))] and fits.calls == [("tau", (MF, AF))]
    assert scalar.calls == [("f", (MF, AF, 0.5, 0.0)), ("tau", (MF, AF))]
    for tgr, error in (({}, KeyError), (None, TypeError)):
        m.TGR_params = tgr
        with pytest.raises(error):
            m.waveform(times)
    real = model({(1, 2, 2, 0): (1, 0)}, {"gamma": 0.5, "domega_220": dw}, ParSpec=1, qnm_fit=0)
    with pytest.raises(TypeError, match="Argument 'dw_vec' has incorrect type"):
        real.waveform(times)


def test_charge_branch(times):
    m = model({(2, 2, 2, 0): (1, 0)}, {"Q": 0.2, "domega_220": 0.5}, charge=1, qnm_fit=0,
              interpolants=interpolants((2, 2, 2, 0)))
    kn = Stub(200.0, 0.004)
    m.qnms = {(2, 2, 2, 0): kn}
    shifted = m.waveform(times)
    assert kn.calls == [("f_KN", (MF, AF, 0.2)), ("tau_KN", (MF, AF, 0.2))]
    m.qnms = {(2, 2, 2, 0): Stub(300.0, 0.004)}
    m.TGR_params = {"Q": 0.2}
    assert np.array_equal(shifted, m.waveform(times))
    m.TGR_params = None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        m.waveform(times)


def test_factors_replaced_by_the_arithmetic_on_a_providers_value(times):
    # The fused pass multiplies the frequency by its correction, Python code of
    # the value's type, after it has checked the angular factors: it uses the
    # factors it checked. The next call finds the string and takes the literal path.
    m = model({(2, 2, 2, 0): (1 + 0.5j, 0.3)})
    m.qnms[(2, 2, 2, 0)] = Stub()
    expected = m.waveform(times)

    class Frequency(float):
        def __mul__(self, other):
            m.swshs[(2, 2, 2, 0)] = m.swshs[(2, 2, -2, 0)] = "x"
            return float(self) * other

    m.qnms[(2, 2, 2, 0)] = Stub(f=Frequency(250.0))
    assert np.array_equal(m.waveform(times), expected)
    assert m.swshs[(2, 2, 2, 0)] == "x"
    with pytest.raises(TypeError, match="ufunc 'multiply'"):
        m.waveform(times)


def test_provider_lookup_errors_and_subclasses(times):
    m = model({(2, 2, 2, 0): (1, 0)})
    m.AreaQuantization = 1
    m.TGR_params = {"alpha": 0.1}
    with pytest.raises(AttributeError, match="f_QA"):
        m.waveform(times)
    m.AreaQuantization = 0
    m.amps[(2, 2, 2, 1)] = (1, 0)
    with pytest.raises(KeyError) as info:
        m.waveform(times)
    assert info.value.args == ((2, 2, 2, 1),)
    del m.amps[(2, 2, 2, 1)]
    base = m.waveform(times)

    class Faster(wf.QNM_fit):
        def f(self, M, a):
            return 2 * super().f(M, a)

    m.qnms[(2, 2, 2, 0)] = Faster(2, 2, 0)
    assert not np.array_equal(base, m.waveform(times))
    m.qnms = None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        m.waveform(times)


# ---- Evaluation: the module's own providers ----------------------------------------------


class Recording:
    """lal as the module sees it, with every constant read recorded."""

    def __init__(self, **values):
        self.names, self.values = [], values

    def __getattr__(self, name):
        self.names.append(name)
        return self.values.get(name, getattr(lal, name))


def same_provider_in_a_subclass(p):
    """A provider of a trivial Python subclass of p's class with p's coefficients: reached by name."""
    cls = type(p)
    sub = type("Sub", (cls,), {})
    if cls is wf.QNM:
        q = sub(p.s, p.l, p.m, p.n, {(p.s, p.l, p.m, p.n): {"freq": p.omegar_interp, "tau": p.omegai_interp}})
    elif cls is wf.QNM_220_area_quantized:
        q = sub(2, 2, 0)
    else:
        q = sub(p.l, p.m, p.n)
    for name in ("f_coeff", "q_coeff", "tau_coeff", "q_coeff_GR"):
        if hasattr(p, name):
            setattr(q, name, getattr(p, name))
    return q


def raising(a, *q):
    raise ArithmeticError("no spectrum here")


BRANCHES = [
    ({}, {"domega_220": 0.1}),
    (dict(AreaQuantization=1), {"alpha": 0.3}),
    (dict(ParSpec=1), {"gamma": 0.3, "domega_220": np.array([0.1, 0.0, -0.2]), "dtau_330": np.zeros(4)}),
    (dict(charge=1, qnm_fit=0), {"Q": 0.2, "dtau_221": 0.05}),
]


@pytest.mark.parametrize("kwargs, tgr", BRANCHES, ids=["fit", "area", "parspec", "charged"])
@pytest.mark.parametrize("broken", [False, True], ids=["values", "ignored-errors"])
def test_providers_of_the_module_behave_as_when_called_by_name(times, monkeypatch, unraisable, kwargs, tgr, broken):
    # The module's own provider classes are evaluated without the lookup by
    # name; a subclass of theirs always goes by name. Both give the same values,
    # the same ignored exceptions and read the same lal constants, in order.
    keys = [(2, 2, 2, 0), (2, 2, 2, 1), (2, 3, 3, 0)]
    interp = interpolants(*keys, freq=0.45)
    if broken:
        interp[keys[1]] = {"freq": raising, "tau": raising}
    runs = []
    for by_name in (False, True):
        m = model({k: (1.0, 0.3) for k in keys}, dict(tgr), interpolants=interp, **kwargs)
        if broken:
            for key, p in m.qnms.items():
                for name in ("f_coeff", "q_coeff_GR"):
                    if hasattr(p, name) and (key == keys[1] or type(p) is wf.QNM_220_area_quantized):
                        setattr(p, name, None)
        if by_name:
            m.qnms = {k: same_provider_in_a_subclass(p) for k, p in m.qnms.items()}
            m.qnms_ParSpec = {k: same_provider_in_a_subclass(p) for k, p in m.qnms_ParSpec.items()}
        recorded = Recording(C_SI=lal.C_SI * 1.25)    # rebound after construction: read at the call
        monkeypatch.setattr(wf, "lal", recorded)
        with np.errstate(all="ignore"):
            h = m.waveform(times)
        monkeypatch.setattr(wf, "lal", lal)
        reports = [(u.object, u.exc_type, str(u.exc_value)) for u in unraisable]
        unraisable.clear()
        runs.append((h, recorded.names, reports))
    (h, names, reports), (h_by_name, names_by_name, reports_by_name) = runs
    np.testing.assert_array_equal(h, h_by_name)
    assert names == names_by_name and names.count("C_SI") >= 9
    assert reports == reports_by_name and bool(reports) == broken
    unrebound = model({k: (1.0, 0.3) for k in keys}, dict(tgr), interpolants=interp, **kwargs)
    if not broken:
        assert not np.array_equal(h, unrebound.waveform(times))


def test_an_ignored_error_of_a_module_provider_is_reported_in_its_method(times, unraisable):
    m = model({(2, 2, 2, 0): (1.0, 0.3)}, geom=1)
    m.qnms[(2, 2, 2, 0)].f_coeff = [1.0, 2.0]
    with np.errstate(all="ignore"):
        m.waveform(times)
    assert [(u.object, u.exc_type) for u in unraisable] == [
        ("Tavlin.waveform.QNM_fit.f", IndexError), ("Tavlin.waveform.QNM_fit.f", IndexError),
        ("Tavlin.waveform.QNM_fit.tau", ZeroDivisionError)]
    assert sys.last_value is unraisable[-1].exc_value


def test_a_subclass_provider_is_looked_up_at_every_call(times):
    class Fit(wf.QNM_fit):
        pass

    m = model({(2, 2, 2, 0): (1.0, 0.3)})
    base = m.waveform(times)
    p = m.qnms[(2, 2, 2, 0)] = Fit(2, 2, 0)
    assert np.array_equal(m.waveform(times), base)
    p.f = lambda M, a: 1.5 * wf.QNM_fit.f(p, M, a)     # an instance attribute of the subclass's object
    faster = m.waveform(times)
    assert not np.array_equal(faster, base)

    class Faster(wf.QNM_fit):
        def f(self, M, a):
            return 1.5 * super().f(M, a)

    m.qnms[(2, 2, 2, 0)] = Faster(2, 2, 0)
    assert np.array_equal(m.waveform(times), faster)
    del p.f
    m.qnms[(2, 2, 2, 0)] = p
    assert np.array_equal(m.waveform(times), base)


@pytest.mark.parametrize("key", ["domega_220", "dtau_220", "domega_2-21", "dtau_330"])
def test_deviations_changed_in_place_are_seen_at_the_next_call(times, key):
    amps = {(2, 2, 2, 0): (1.0, 0.3), (2, 2, -2, 1): (0.5, 0.2), (2, 3, 3, 0): (0.2, 0.1)}
    tgr = {}
    m = model(amps, tgr)
    base = m.waveform(times)
    tgr[key] = 0.2
    shifted = m.waveform(times)
    assert not np.array_equal(shifted, base)
    assert np.array_equal(shifted, model(amps, {key: 0.2}).waveform(times))
    tgr[key] = np.float64(0.2)
    assert np.array_equal(m.waveform(times), shifted)
    del tgr[key]
    assert np.array_equal(m.waveform(times), base)


# ---- Evaluation: amplitudes, prefactor, state ---------------------------------------------------


@pytest.mark.parametrize("value, sym, error, message", [
    ((1, 2, 3), 0, ValueError, "too many values to unpack (expected 2)"),
    ((1,), 0, ValueError, "need more than 1 value to unpack"),
    (1j, 0, TypeError, "'complex' object is not iterable"),
    (np.longdouble(1.0), 1, ValueError, "Buffer dtype mismatch, expected 'double complex' but got 'complex long double'"),
    (np.ones((2, 3)), 1, ValueError, None),
    ("a", 1, TypeError, None),
])
def test_amplitude_errors(times, value, sym, error, message):
    with pytest.raises(error) as info:
        model({(2, 2, 2, 0): value}, amp_non_prec_sym=sym).waveform(times)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("defer, error, message", [
    (True, TypeError, "Cannot convert list to numpy.ndarray"),
    (False, ValueError, "Buffer dtype mismatch, expected 'double complex' but got Python object"),
])
def test_combined_value_must_be_a_complex_array(times, defer, error, message):
    class Odd:
        if defer:
            __array_ufunc__ = None

        def __rmul__(self, other):
            return [0]

    with pytest.raises(error) as info:
        model({(2, 2, 2, 0): (Odd(), Odd())}, geom=1).waveform(times)
    assert str(info.value) == message


@pytest.mark.parametrize("amps, sym", [
    ({(2, 2, 2, 0): (np.float32(0.5), np.complex64(0.2j))}, 0),
    ({(2, 2, 2, 0): True}, 1),
    ({(2, 2, 2, 0): 2 ** 60}, 1),
    ({(2, 2, 2, 0): (np.linspace(0, 1, 2048), 0.1)}, 0),
])
def test_unusual_amplitudes_follow_numpy(times, amps, sym):
    for geom in (0, 1):
        m = model(amps, geom=geom, amp_non_prec_sym=sym)
        assert envelope_error(m.waveform(times), ref.kerrbh_waveform(m, times, UNITS)) < 1e-14


def test_pair_amplitude_uses_only_its_own_sinusoid(times):
    h = model({(2, 3, 3, 0): (0.5, 0.0)}, geom=1).waveform(times)
    f, tau = wf.QNM_fit(3, 3, 0).f(MF, AF), wf.QNM_fit(3, 3, 0).tau(MF, AF)
    x = times - T0
    d = np.where(x >= 0, 0.5 * np.exp(-x / tau) * np.exp(2j * np.pi * f * x), 0)
    assert envelope_error(h[3] + 1j * h[4], d) < 1e-14


def test_prefactor(times):
    amps = {(2, 2, 2, 0): (1.0, 0.5)}
    geom = model(amps, geom=1, reference_amplitude=5.0, r=0.0).waveform(times)
    assert np.all(np.isfinite(geom)) and np.abs(geom).max() > 0.5
    base = model(amps, geom=0, reference_amplitude=1.0).waveform(times)
    assert np.array_equal(model(amps, reference_amplitude=-3.0, Mf=MF, r=1e-9).waveform(times), -3.0 * base)
    scaled = model(amps, reference_amplitude=np.nan).waveform(times)
    assert np.array_equal(scaled, base * (MF / R * UNITS))
    with np.errstate(all="ignore"):
        at_zero = model(amps, r=0.0).waveform(times)
    assert np.isinf(at_zero[3, times > T0]).all() and np.isnan(at_zero[0]).all()
    assert np.array_equal(model({}, r=R).waveform(np.zeros(0)), np.zeros((5, 0)))


def test_attributes_are_read_at_call_time(times):
    m = model(SYM, amp_non_prec_sym=1)
    first = m.waveform(times)
    for name, value in (("iota", 1.0), ("phi", 2.0)):
        setattr(m, name, value)
        assert np.array_equal(m.waveform(times), first)
    for name, value in (("Mf", 70.0), ("af", 0.5), ("t0", 0.001), ("TGR_params", {"dtau_220": 0.5})):
        other = model(SYM, amp_non_prec_sym=1)
        setattr(other, name, value)
        assert not np.array_equal(other.waveform(times), first)


@PATHS
def test_times_views_and_results(times, amps):
    check_time_layouts(model(amps), times)


def unaligned(values, step=1):
    """`values` in a float64 array one byte past an aligned address, every `step`-th element."""
    raw = np.zeros(8 * step * len(values) + 1, np.uint8)
    t = raw[1:].view(np.float64)[::step]
    t[:] = values
    assert t.ctypes.data % 8 == 1
    return t


@PATHS
@pytest.mark.parametrize("n", [64, 61])   # start step, whole blocks of eight; a tail
@pytest.mark.parametrize("step", [1, 2])
def test_unaligned_times(amps, n, step):
    t = unaligned(np.linspace(-0.01, 0.1, n), step)
    m = wf.KerrBH(0.0, 67.0, 0.68, amps, 410.0, 0.7, 0.3, {})
    assert np.array_equal(m.waveform(t), m.waveform(t.copy()))


# ---- Agreement with the whole-array expression ------------------------------------------------


@pytest.mark.parametrize("kwargs, tgr", [
    ({}, None),
    (dict(geom=1), {"domega_220": 0.05, "dtau_330": 0.1}),
    (dict(amp_non_prec_sym=1), {"domega_221": -0.1}),
    (dict(amp_non_prec_sym=1, geom=1), None),
    (dict(amp_non_prec_sym=1, Spheroidal=1, t0=0.0013), None),
    (dict(ParSpec=1), {"gamma": 0.3, "domega_220": np.array([0.1, 0.0, -0.2, 0.0, 0.0, 0.0]),
                       "dtau_210": np.zeros(10)}),
    (dict(AreaQuantization=1, amp_non_prec_sym=1), {"alpha": 0.4}),
    (dict(reference_amplitude=2.5), {"dtau_200": 0.2}),
])
def test_agrees_with_the_array_expression(times, kwargs, tgr):
    amps = SYM if kwargs.get("amp_non_prec_sym") else PAIRS
    if kwargs.get("ParSpec"):   # its tables have no m = 0 rows
        amps = {k: v for k, v in amps.items() if k[2]}
    m = model(amps, tgr, **kwargs)
    h, r = m.waveform(times), ref.kerrbh_waveform(m, times, UNITS)
    assert envelope_error(h, r) < 1e-14
    for (s, l, mm, n) in amps:      # every mode on its own, relative to its own envelope
        one = model({(s, l, mm, n): amps[(s, l, mm, n)]}, tgr, **kwargs)
        assert envelope_error(one.waveform(times), ref.kerrbh_waveform(one, times, UNITS)) < 1e-14


@pytest.mark.parametrize("f, tau", [(250.0, 0.0), (250.0, -0.004), (np.nan, 0.004), (np.inf, 0.004),
                                    (250.0, np.inf), (0.0, 1e-300), (1e12, 0.004), (250.0, -1e-5)])
@pytest.mark.parametrize("amps, sym", [({(2, 2, 2, 0): (1.0 + 0.5j, 0.3 - 0.2j)}, 0), ({(2, 3, 3, 0): 0.7}, 1)])
def test_ieee_special_values_as_the_array_expression(times, f, tau, amps, sym):
    m = model(amps, amp_non_prec_sym=sym)
    m.qnms = {k: Stub(f, tau) for k in amps}
    t = times.copy()
    t[[700, 701]] = np.nan, np.inf
    with np.errstate(all="ignore"):
        h, r = m.waveform(t), ref.kerrbh_waveform(m, t, UNITS)
    assert np.array_equal(np.isnan(h), np.isnan(r)) and np.array_equal(np.isinf(h), np.isinf(r))
    finite = np.isfinite(r)
    assert envelope_error(h[finite], r[finite]) < 1e-14


def test_vector_exp_and_sincos_against_the_c_library():
    """h_p = E cos and h_c = E sin exactly, for the symmetric geometric modes of even and odd l
    with amplitude 1/2. The samples after the first two come in shuffled order, which no
    recurrence follows, so that every sample is evaluated by the kernels themselves."""
    t = np.linspace(0.0, 1.0, 20001)
    t[2:] = np.random.default_rng(5).permutation(t[2:])
    cases = [(0.0, 1.0 / 745.0), (0.0, 1.0 / 30.0), (1e5 / (2 * np.pi), 1e300), (3e8 / (2 * np.pi), 1e300),
             (1234.5, 0.01)]
    for f, tau in cases:
        for l, row, fn in ((2, 3, math.cos), (3, 4, math.sin)):
            h = unit_mode(0.0, t, l, f, tau)[row]
            a, w = -(1.0 / tau), (2.0 * np.pi) * f
            libm = np.array([math.exp(a * x) * fn(w * x) for x in t - 0.0])
            keep = np.abs(libm) > 1e-300
            assert not keep.any() or ulps(h[keep], libm[keep]) <= 4, (f, tau, l)
    # Into the subnormal range and below, the exponential alone.
    x = np.linspace(0.0, 1.0, 4001)
    x[2:] = np.random.default_rng(6).permutation(x[2:])
    h = unit_mode(0.0, x, 2, 0.0, 1.0 / 760.0)[3]
    libm = np.array([math.exp(-760.0 * v) for v in x])
    subnormal = libm < np.finfo(float).tiny
    assert np.max(np.abs(h[subnormal] - libm[subnormal])) <= 2 * 5e-324
    assert ulps(h[~subnormal], libm[~subnormal]) <= 4


# ---- Native method table ------------------------------------------------------------------


def test_native_waveform_honours_python_overrides(times):
    check_native_waveform(wf.KerrBH, (T0, MF, AF, SYM, R, IOTA, PHI, None), dict(amp_non_prec_sym=1), times)


def test_optimised_interpreter_runs_the_model():
    result = run_python("""
        import numpy as np, Tavlin.waveform as wf
        m = wf.KerrBH(0.0, 60.0, 0.7, {(0, 2, 2, 0): (1.0, 0.5)}, 400.0, 0.5, 0.2, None)
        h = m.waveform(np.arange(64) / 4096.0)
        print(type(m.qnms[(0, 2, 2, 0)]).__name__, bool(np.all(h[0, 1:] != 0)), bool(np.all(h[1:] == 0)))
    """, "-O")
    assert result.stdout.split() == ["QNM_fit", "True", "True"], result.stderr
