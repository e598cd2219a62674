"""MMRDNP: construction (conversions, assertions, mode content, attributes) and
waveform evaluation (amplitudes, spectrum, mirror of a retrograde remnant,
deviations, harmonics, scale, rows), checked against independent formulas and
against the step-by-step NumPy formulation of bench/bench_mmrdnp.py."""

import copy
import gc
import pathlib
import pickle
import sys
import warnings
import weakref

import lal
import numpy as np
import pytest

import Tavlin.waveform as wf
from Tavlin import NR_amp
from conftest import (UNPLACEABLE_TIMES, AmplitudeFit, check_native_waveform, check_raises, check_time_layouts,
                      envelope_error, frames)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
from bench_mmrdnp import mmrdnp_waveform  # noqa: E402

ASSERTS = sys.flags.optimize == 0
MPC_SI = lal.PC_SI * 1e6
ARGS = dict(t0=0.0, Mf=67.0, af=0.68, Mi=70.0, eta=0.2222, chi_s=0.3, chi_a=0.1, r=410.0, iota=0.6, phi=0.3)
CONTENT = {(2, 2): [(2, 2, 0)], (2, 1): [(2, 1, 0)], (3, 3): [(3, 3, 0)], (3, 2): [(2, 2, 0), (3, 2, 0)],
           (4, 4): [(4, 4, 0)], (4, 3): [(3, 3, 0), (4, 3, 0)]}
TERMS = [(lm, mode) for lm, modes in CONTENT.items() for mode in modes]


@pytest.fixture
def times():
    """4096 Hz samples from before t0 on."""
    return np.arange(2048) / 4096.0 - 0.01


def model(tgr=None, **kw):
    args = dict(ARGS, **{k: kw.pop(k) for k in list(kw) if k in ARGS})
    return wf.MMRDNP(*args.values(), tgr, **kw)


def Amps(amps=None):
    """NR_amp's Amp_MMRDNP stood in for, with the table of amplitudes `amps`."""
    return AmplitudeFit("Amp_MMRDNP", NR_amp.Amp_MMRDNP(0.2222, 0.3, 0.1, 0.3).amps if amps is None else amps)


# ---- Construction ------------------------------------------------------------------------


def test_defaults_stored_values_and_content():
    m = model()
    assert (m.t0, m.Mf, m.af, m.Mi, m.eta, m.chi_s, m.chi_a, m.r, m.phi) == (0.0, 67.0, 0.68, 70.0, 0.2222, 0.3,
                                                                            0.1, 410.0, 0.3)
    assert m.iota == np.pi - 0.6 and m.delta == float(np.sqrt(1.0 - 4.0 * 0.2222))
    assert (m.single_l, m.single_m, m.single_mode, m.geom, m.qnm_fit) == (2, 2, 0, 0, 1)
    assert m.TGR_params is None and m.interpolants is None
    assert type(m.multipoles) is dict and list(m.multipoles.items()) == list(CONTENT.items())
    assert all(type(v) is list for v in m.multipoles.values())
    # The constant mode tuples: one object per mode, shared by every model.
    other = model()
    assert m.multipoles[(3, 2)][0] is m.multipoles[(2, 2)][0] is other.multipoles[(2, 2)][0]
    assert m.multipoles[(4, 3)][0] is m.multipoles[(3, 3)][0]
    assert list(m.multipoles)[3] is list(other.multipoles)[3]
    assert m.multipoles is not other.multipoles and m.multipoles[(2, 2)] is not other.multipoles[(2, 2)]


BASE = tuple(ARGS.values()) + (None,)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "__cinit__() takes at least 11 positional arguments (0 given)"),
    (BASE + (2, 2, 0, 0, 1, None, 0), {}, TypeError, "__cinit__() takes at most 17 positional arguments (18 given)"),
    (BASE[:1], dict(Mf=1.0), TypeError, "__cinit__() takes at least 11 positional arguments (2 given)"),
    (BASE, {"spin": 1}, TypeError, "__cinit__() got an unexpected keyword argument 'spin'"),
    (BASE, {"eta": 0.2}, TypeError, "__cinit__() got multiple values for keyword argument 'eta'"),
    # The floats, then the integers, then the dicts, whatever their positions.
    (BASE[:9] + ("x", []), {"geom": -1}, TypeError, "must be real number, not str"),
    (BASE[:10] + ([],), {"single_l": 2 ** 31}, OverflowError, "value too large to convert to int"),
    (BASE[:10] + ([],), {"single_m": "2"}, TypeError, "an integer is required"),
    (BASE[:10] + ([],), {"qnm_fit": -1}, OverflowError, "can't convert negative value to unsigned int"),
    (BASE[:10] + ([],), {"geom": 2 ** 32}, OverflowError, "value too large to convert to unsigned int"),
    (BASE[:10] + ([],), {"interpolants": ()}, TypeError,
     "Argument 'TGR_params' has incorrect type (expected dict, got list)"),
    (BASE, {"interpolants": type("D", (dict,), {})()}, TypeError,
     "Argument 'interpolants' has incorrect type (expected dict, got D)"),
])
def test_argument_errors(args, kwargs, error, message):
    check_raises(error, message, "Tavlin.waveform.MMRDNP.__cinit__", wf.MMRDNP, args, kwargs)


@pytest.mark.parametrize("kwargs, message", [
    (dict(Mf=0.0, af=1.0), "MMRDNP: Mass cannot be negative or 0. No tachyons around here, not yet at least."),
    (dict(af=1.0, eta=0.0), "MMRDNP: |Spin| cannot be grater than 1. You shall not break CCC, not on my watch."),
    (dict(af=-1.0), "MMRDNP: |Spin| cannot be grater than 1. You shall not break CCC, not on my watch."),
    (dict(eta=0.0, r=0.0), "MMRDNP: Eta cannot be smaller than 0 or greater than 0.25."),
    (dict(eta=0.25000001), "MMRDNP: Eta cannot be smaller than 0 or greater than 0.25."),
    (dict(r=-1.0), "MMRDNP: Distance cannot be negative or 0."),
])
def test_range_assertions_in_order(kwargs, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        if not ASSERTS:
            assert model(**kwargs).multipoles == CONTENT
            return
        with pytest.raises(AssertionError) as info:
            model(**kwargs)
    assert str(info.value) == message


def test_limits_that_pass_and_delta_from_numpy():
    assert model(eta=0.25).delta == 0.0
    m = model(af=-0.999999, Mf=1e-300, r=1e-300, Mi=-5.0, chi_s=7.0, iota=np.nan)
    assert m.af == -0.999999 and np.isnan(m.iota)
    with pytest.warns(RuntimeWarning, match="invalid value encountered in sqrt"):
        if ASSERTS:
            with pytest.raises(AssertionError, match="Eta cannot"):
                model(eta=0.3)
        else:
            assert np.isnan(model(eta=0.3).delta)


def test_attributes_store_without_recomputing(times):
    m = model()
    m.eta, m.iota = 0.1, 1.2
    assert m.delta == float(np.sqrt(1.0 - 4.0 * 0.2222)) and m.iota == 1.2
    assert envelope_error(m.waveform(times), mmrdnp_waveform(m, times)) < 1e-14    # harmonics at 1.2
    m.geom = True
    assert m.geom == 1 and type(m.geom) is int
    for name, value, error, message in (
            ("multipoles", [], TypeError, "Expected dict, got list"),
            ("TGR_params", (), TypeError, "Expected dict, got tuple"),
            ("single_mode", -1, OverflowError, "can't convert negative value to unsigned int"),
            ("single_l", 2 ** 31, OverflowError, "value too large to convert to int"),
            ("Mi", "x", TypeError, "must be real number, not str")):
        with pytest.raises(error, match=f"^{message}$"):
            setattr(m, name, value)
    for name in ("TGR_params", "interpolants", "multipoles"):
        setattr(m, name, {})
        delattr(m, name)
        assert getattr(m, name) is None
    with pytest.raises(NotImplementedError, match="__del__"):
        del m.delta


def test_pickling_refused_and_documentation():
    m = model()
    for copier in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            copier(m)
    assert wf.MMRDNP.waveform.__doc__.startswith("MMRDNP.waveform(self, ndarray times) -> ndarray")
    assert "h_+ - i h_x = sum over (l, m) of Y_lm h_lm" in wf.MMRDNP.waveform.__doc__
    assert "20 M after the peak of |dh22/dt|" in wf.MMRDNP.__doc__ and "initial total" in wf.MMRDNP.__doc__


def test_garbage_collection_visits_the_three_dicts_and_breaks_cycles():
    m = model({}, interpolants={})
    assert gc.get_referents(m) == [m.TGR_params, m.interpolants, m.multipoles]

    class Marker:
        pass

    marker = Marker()
    m.TGR_params["cycle"], m.TGR_params["marker"] = m, marker
    alive = weakref.ref(marker)
    del m, marker
    gc.collect()
    assert alive() is None


# ---- Waveform: agreement with the step-by-step formulation ---------------------------------


INTERP = {(2, l, m, n): {"freq": lambda a, l=l, m=m: 0.1 * l + 0.05 * m + 0.01 * a, "tau": lambda a: -0.09}
          for l, m, n in [(2, 2, 0), (2, 1, 0), (3, 3, 0), (3, 2, 0), (4, 4, 0), (4, 3, 0)]}


@pytest.mark.parametrize("kwargs, tgr", [
    ({}, None),
    (dict(geom=1), None),
    ({}, {"domega_220": 0.1, "dtau_330": -0.2, "domega_430": np.float64(0.05)}),
    (dict(af=-0.7), {"domega_2-20": 0.1, "dtau_3-20": 0.2}),
    (dict(af=-0.7, geom=1), None),
    (dict(single_mode=1, single_l=3, single_m=2), None),
    (dict(single_mode=1, geom=1, single_l=4, single_m=3), {"dtau_330": 0.3}),
    (dict(qnm_fit=0, interpolants=INTERP, t0=0.0013), {"domega_320": -0.1}),
    (dict(eta=0.25, chi_s=-0.4, iota=0.0, phi=2.0), None),
])
def test_agrees_with_the_step_by_step_formulation(times, kwargs, tgr):
    m = model(tgr, **kwargs)
    h, r = m.waveform(times), mmrdnp_waveform(m, times)
    assert envelope_error(h, r) < 1e-14 and np.all(h[:3] == 0) and np.all(h[:, times < m.t0] == 0)


@pytest.mark.parametrize("lm, mode", TERMS)
@pytest.mark.parametrize("kwargs", [{}, dict(geom=1), dict(af=-0.5)])
def test_every_term_within_its_own_envelope(times, lm, mode, kwargs):
    m = model(**kwargs)
    m.multipoles = {lm: [mode]}
    h, r = m.waveform(times), mmrdnp_waveform(m, times)
    assert envelope_error(h, r) < 1e-14 and np.abs(r).max() > 0


@pytest.mark.parametrize("l, m", [(2, 2), (3, 2)])
def test_the_220_term_written_out(times, l, m):
    """P Re and -P Im of Y+ A D+ + Y- conj(A) (-1)^l D-, from the building blocks, with
    domega_220 raising the frequency by 10 % in both multipoles that hold the mode."""
    mmrdnp = model({"domega_220": 0.1, "domega_320": 5.0})
    mmrdnp.multipoles = {(l, m): [(2, 2, 0)]}
    h = mmrdnp.waveform(times)
    A = NR_amp.Amp_MMRDNP(0.2222, 0.3, 0.1, mmrdnp.delta).amps[(l, m)][(2, 2, 0)]
    f, tau = 1.1 * wf.QNM_fit(2, 2, 0).f(67.0, 0.68), wf.QNM_fit(2, 2, 0).tau(67.0, 0.68)
    Yp, Ym = wf.SWSH(2, l, m)(np.pi - 0.6, 0.3), wf.SWSH(2, l, -m)(np.pi - 0.6, 0.3)
    x = times - 0.0
    decay = np.where(x >= 0, np.exp(-x / tau), 0.0)
    s = Yp * A * decay * np.exp(2j * np.pi * f * x) + (-1) ** l * Ym * np.conj(A) * decay * np.exp(-2j * np.pi * f * x)
    s *= 70.0 * lal.MSUN_SI * lal.G_SI / (410.0 * MPC_SI * lal.C_SI ** 2)
    assert envelope_error(h[3], s.real) < 1e-13 and envelope_error(h[4], -s.imag) < 1e-13


# ---- Waveform: properties of the model --------------------------------------------------------


def test_full_sum_and_single_multipoles(times):
    full = model().waveform(times)
    singles = [model(single_mode=1, single_l=l, single_m=mm).waveform(times) for (l, mm) in CONTENT]
    assert envelope_error(full, sum(singles)) < 1e-14
    # The (3, 2) multipole holds both its modes.
    m = model(single_mode=1, single_l=3, single_m=2)
    both = m.waveform(times)
    parts = []
    for mode in CONTENT[(3, 2)]:
        m.multipoles = {(3, 2): [mode]}
        parts.append(m.waveform(times))
    assert envelope_error(both, parts[0] + parts[1]) < 1e-14
    assert np.abs(parts[0]).max() > 0 and np.abs(parts[1]).max() > 0


def test_single_mode_missing_multipole_after_all_are_computed(times, monkeypatch):
    stub = Amps()
    monkeypatch.setattr(wf, "NR_amp", stub)
    m = model(single_mode=1, single_l=5, single_m=5)
    with pytest.raises(KeyError) as info:
        m.waveform(times)
    assert info.value.args == ((5, 5),) and stub.reads == 16
    # A later multipole of the same (l, m) replaces the earlier one.
    m.single_l = m.single_m = 2

    class Key:
        def __init__(self, tag):
            self.tag = tag

        def __iter__(self):
            return iter((2, 2))

    m.multipoles = {Key(1): [(2, 2, 0)], Key(2): [(2, 2, 1)]}
    with pytest.raises(KeyError):    # the lookup m.multipoles[(2, 2)] of the unpacked key
        m.waveform(times)
    m.multipoles = {(2, 2): [(2, 2, 0)], Key(1): [(2, 2, 0)]}
    alone = model(single_mode=1)
    alone.multipoles = {(2, 2): [(2, 2, 0)]}
    assert np.array_equal(m.waveform(times), alone.waveform(times))


def test_geom_ignores_mass_distance_and_angles(times):
    base = model(geom=1).waveform(times)
    for change in (dict(Mi=1.0), dict(r=1e-3), dict(iota=2.0), dict(phi=-1.0)):
        assert np.array_equal(model(geom=1, **change).waveform(times), base)
    # Unscaled: the (2, 2) multipole alone peaks near twice its real amplitude.
    m = model(geom=1, single_mode=1, t0=-0.01)
    A = NR_amp.Amp_MMRDNP(m.eta, m.chi_s, m.chi_a, m.delta).amps[(2, 2)][(2, 2, 0)]
    assert m.waveform(times)[3, 0] == pytest.approx(2 * A.real, rel=1e-12)


def test_retrograde_remnant_mirrors_the_content(times):
    m = model(af=-0.7)
    first = m.waveform(times)
    assert m.af == -0.7 and np.array_equal(m.waveform(times), first)
    mirrored = model(af=0.7)
    mirrored.multipoles = {lm: [(l, -mm, n) for (l, mm, n) in modes] for lm, modes in CONTENT.items()}
    assert np.array_equal(first, mirrored.waveform(times))
    # The deviation keys carry the minus sign of the mirrored mode.
    assert np.array_equal(model({"domega_220": 0.3}, af=-0.7).waveform(times), first)
    assert not np.array_equal(model({"domega_2-20": 0.3}, af=-0.7).waveform(times), first)


def test_deviations(times):
    plain = model().waveform(times)
    for tgr in (None, {}, {"domega_550": 1.0, "dtau_2-20": 1.0}):
        assert np.array_equal(model(tgr).waveform(times), plain)
    # domega_220 moves only the multipoles that hold the mode (2, 2, 0).
    for l, mm in CONTENT:
        kw = dict(single_mode=1, single_l=l, single_m=mm)
        moved = not np.array_equal(model({"domega_220": 0.1}, **kw).waveform(times), model(**kw).waveform(times))
        assert moved == ((l, mm) in [(2, 2), (3, 2)])
    with pytest.raises(TypeError):
        model({"domega_220": "x"}).waveform(times)
    as_int = model({"dtau_210": 1}).waveform(times)
    assert np.array_equal(as_int, model({"dtau_210": 1.0}).waveform(times))


def test_interpolants(times):
    m = model(qnm_fit=0)
    if ASSERTS:
        with pytest.raises(AssertionError, match="^You deselected qnm-fit without providing any interpolant.$"):
            m.waveform(times)
    else:
        with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
            m.waveform(times)
    m.interpolants = {k: v for k, v in INTERP.items() if k != (2, 3, 2, 0)}
    with pytest.raises(KeyError) as info:
        m.waveform(times)
    assert info.value.args == ((2, 3, 2, 0),)


# ---- Waveform: what it calls ---------------------------------------------------------------


def test_amplitude_fit_called_once_and_read_twice_per_term(times, monkeypatch):
    stub = Amps()
    monkeypatch.setattr(wf, "NR_amp", stub)
    m = model()
    m.eta = 0.2
    h = m.waveform(times)
    assert stub.calls == [((0.2, 0.3, 0.1, m.delta), {})] and all(type(a) is float for a in stub.calls[0][0])
    assert stub.reads == 16
    assert envelope_error(h, mmrdnp_waveform(m, times)) < 1e-14    # the stand-in's amplitudes


def test_harmonic_errors_pass_out(times, monkeypatch):
    monkeypatch.setattr(wf, "NR_amp", Amps({(2, 3): {(2, 2, 0): 0.5}}))
    m = model()
    m.multipoles = {(2, 3): [(2, 2, 0)]}    # SWSH(2, 2, 3): a factorial of -1
    with pytest.raises(ValueError, match="factorial"):
        m.waveform(times)
    m.geom = 1
    assert np.abs(m.waveform(times)).max() > 0


@pytest.mark.parametrize("convert", [np.complex64, np.clongdouble, np.array, lambda v: np.full(2048, v),
                                     lambda v: 2 ** 60, lambda v: True, abs],
                         ids=["complex64", "clongdouble", "0-d", "per sample", "large int", "bool", "float"])
@pytest.mark.parametrize("geom", [0, 1])
def test_unusual_amplitudes_follow_numpy(times, monkeypatch, convert, geom):
    table = NR_amp.Amp_MMRDNP(0.2222, 0.3, 0.1, 0.3).amps
    monkeypatch.setattr(wf, "NR_amp", Amps({lm: {k: convert(v) for k, v in d.items()} for lm, d in table.items()}))
    m = model(geom=geom)
    assert envelope_error(m.waveform(times), mmrdnp_waveform(m, times)) < 1e-14


def test_amplitude_errors_pass_out(times, monkeypatch):
    table = NR_amp.Amp_MMRDNP(0.2, 0.3, 0.1, 0.3).amps
    del table[(4, 3)][(3, 3, 0)]
    monkeypatch.setattr(wf, "NR_amp", Amps(table))
    with pytest.raises(KeyError) as info:
        model().waveform(times)
    assert info.value.args == ((3, 3, 0),)
    monkeypatch.setattr(wf, "NR_amp", object())
    with pytest.raises(AttributeError, match="Amp_MMRDNP"):
        model().waveform(times)
    monkeypatch.delattr(wf, "NR_amp")
    with pytest.raises(NameError, match="^name 'NR_amp' is not defined$"):
        model().waveform(times)


def test_scale_reads_lal_at_the_call(times, monkeypatch):
    class Lal:
        def __init__(self):
            self.reads = []

        def __getattr__(self, name):
            self.reads.append(name)
            return getattr(lal, name)

    m = model()
    base = m.waveform(times)
    counting = Lal()
    monkeypatch.setattr(wf, "lal", counting)
    assert np.array_equal(m.waveform(times), base)
    scaled = list(counting.reads)
    counting.reads.clear()
    m.geom = 1
    m.waveform(times)
    # The providers read the constants in both; the scale adds one read of each, last.
    assert scaled[-3:] == ["MSUN_SI", "G_SI", "C_SI"] and scaled[:-3] == counting.reads
    m.geom, m.r = 0, 0.0
    monkeypatch.undo()
    with pytest.raises(ZeroDivisionError):
        m.waveform(times)


@pytest.mark.parametrize("multipoles, error, message", [
    (None, AttributeError, "'NoneType' object has no attribute 'keys'"),
    ({(2, 2, 0): [(2, 2, 0)]}, ValueError, "too many values to unpack (expected 2)"),
    ({(2,): [(2, 2, 0)]}, ValueError, "need more than 1 value to unpack"),
    ({(2, 2): [(2, 2)]}, ValueError, "need more than 2 values to unpack"),
    ({(2, 2): [(2, 2, 0, 0)]}, ValueError, "too many values to unpack (expected 3)"),
    ({(2, 2): [(2, 9, 0)]}, AssertionError if ASSERTS else KeyError, None),
    ({(2, 2): [(2, 2, 7)]}, AssertionError if ASSERTS else KeyError, None),
])
def test_mode_content_errors(times, multipoles, error, message):
    m = model()
    m.multipoles = multipoles
    with pytest.raises(error) as info:
        m.waveform(times)
    if message:
        assert str(info.value) == message


def test_replaced_content_and_iterables(times):
    m = model()
    m.multipoles = {(2, 2): ((2, 2, 0),), (4, 4): iter([[4, 4, 0]])}
    h = m.waveform(times)
    expected = model()
    expected.multipoles = {(2, 2): [(2, 2, 0)], (4, 4): [(4, 4, 0)]}
    assert np.array_equal(h, expected.waveform(times))
    m.multipoles = {}
    assert np.array_equal(m.waveform(times), np.zeros((5, len(times))))


# ---- Waveform: time arrays ------------------------------------------------------------------


@pytest.mark.parametrize("bad, error, message", [
    (None, TypeError, "Argument 'times' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ([0.0, 1.0], TypeError, "Argument 'times' has incorrect type (expected numpy.ndarray, got list)"),
    (np.zeros((2, 3)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(3, np.int64), ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
])
def test_time_array_checks(bad, error, message):
    with pytest.raises(error) as info:
        model().waveform(bad)
    assert str(info.value) == message


@pytest.mark.parametrize("t", UNPLACEABLE_TIMES)
def test_time_arrays_the_kernel_cannot_place(t):
    m = model()
    with pytest.raises(ValueError, match="^damped_sinusoid: the time array") as info:
        m.waveform(t)
    assert "Tavlin.waveform.damped_sinusoid" in frames(info)
    m.multipoles = {}
    assert np.array_equal(m.waveform(t), np.zeros((5, len(t))))


def test_strided_read_only_unaligned_and_subclass_times(times):
    check_time_layouts(model(), times)


# ---- Native method table ---------------------------------------------------------------------


def test_native_waveform_honours_python_overrides(times):
    check_native_waveform(wf.MMRDNP, (*ARGS.values(), None), {}, times)