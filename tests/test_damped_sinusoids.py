"""Damped_sinusoids: its values against the closed form and the whole-array
kernel, and the behaviour the two model-agnostic templates share (constructor,
attributes, the waveform loop driven by N, its errors, collection hooks,
pickling, overrides), checked on both classes; the wavelets' own values are in
test_morlet_gabor_wavelets.py."""

import copy
import ctypes
import gc
import pathlib
import pickle
import sys

import numpy as np
import pytest

import Tavlin.waveform as wf
from conftest import BAD_TIME_ARRAYS, check_native_waveform, collects_cycle, frames, native_method

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import numpy_reference as ref  # noqa: E402

CLASSES = pytest.mark.parametrize("cls", [wf.Damped_sinusoids, wf.Morlet_Gabor_wavelets],
                                  ids=["sinusoids", "wavelets"])
KERNEL = {wf.Damped_sinusoids: "damped_sinusoid", wf.Morlet_Gabor_wavelets: "morlet_gabor_wavelet"}
NAMES = ("A", "f", "tau", "phi", "t0")


@pytest.fixture
def times():
    """4096 Hz samples from 10 ms before 0 on."""
    return np.arange(2048) / 4096.0 - 0.01


def groups(**by_key):
    """The five dicts from {key: [(A, f, tau, phi, t0), ...]}."""
    return tuple({key: [c[j] for c in comps] for key, comps in by_key.items()} for j in range(5))


def start_sample(t0, t):
    """The first sample at or after t0, by the first spacing."""
    k = np.ceil((t0 - t[0]) / (t[1] - t[0]))
    return 0 if not k > 0 else len(t) if k >= len(t) else int(k)


def closed_form(comps, t):
    """sum of A e^(-(t - t0)/tau) e^(i (2 pi f (t - t0) + phi)) from each start sample on."""
    S = np.zeros(len(t), complex)
    for A, f, tau, phi, t0 in comps:
        k = start_sample(t0, t)
        x = t[k:] - t0
        S[k:] += A * np.exp(-x / tau) * (np.cos(2 * np.pi * f * x + phi) + 1j * np.sin(2 * np.pi * f * x + phi))
    return S


# ---- Values ---------------------------------------------------------------------------------


@pytest.mark.parametrize("key, rows", [("s", (0, None)), ("v", (1, 2)), ("t", (3, 4)), ("x", (None, None))])
def test_one_sinusoid_fills_the_rows_of_its_group(times, key, rows):
    a, fr, tt, ph, ts = 0.7, 250.0, 0.004, 0.3, times[40] + 0.3 / 4096
    h = wf.Damped_sinusoids(*groups(**{key: [(a, fr, tt, ph, ts)]})).waveform(times)
    x = times[41:] - ts
    expected = {rows[0]: a * np.exp(-x / tt) * np.cos(2 * np.pi * fr * x + ph),
                rows[1]: -a * np.exp(-x / tt) * np.sin(2 * np.pi * fr * x + ph)}
    for row in range(5):
        if row in expected:
            assert np.all(h[row, :41] == 0)
            assert np.max(np.abs(h[row, 41:] - expected[row])) < 1e-14 * a
        else:
            assert np.array_equal(h[row], np.zeros(len(times))) and not np.signbit(h[row]).any()


def random_components(rng, t, count):
    dt = t[1] - t[0]
    starts = [t[0] - 0.003, t[0], t[17], t[300] + 0.37 * dt, t[-1] + dt, t[-1] + 1.0]
    return [(rng.uniform(-2, 2), rng.uniform(-400, 400), rng.uniform(5e-4, 0.05), rng.uniform(-7, 7),
             starts[rng.integers(len(starts))]) for _ in range(count)]


def time_arrays(t):
    strided = np.repeat(t, 3)[::3]
    frozen = t.copy()
    frozen.setflags(write=False)
    unaligned = np.frombuffer(bytearray(t.nbytes + 1), dtype=np.float64, offset=1, count=len(t))
    unaligned[:] = t
    return {"contiguous": t, "strided": strided, "read-only": frozen, "unaligned": unaligned}


@pytest.mark.parametrize("seed", range(6))
def test_random_groups_against_the_closed_form(times, seed):
    rng = np.random.default_rng(seed)
    comps = {key: random_components(rng, times, rng.integers(1, 9)) for key in ("s", "v", "t", "x")}
    model = wf.Damped_sinusoids(*groups(**comps))
    S = {key: closed_form(c, times) for key, c in comps.items()}
    scale = {key: sum(abs(c[0]) for c in cs) for key, cs in comps.items()}
    expected = [S["s"].real, S["v"].real, -S["v"].imag, S["t"].real, -S["t"].imag]
    row_scale = [scale["s"], scale["v"], scale["v"], scale["t"], scale["t"]]
    results = {name: model.waveform(t) for name, t in time_arrays(times).items()}
    for name, h in results.items():
        assert h.shape == (5, len(times)) and h.dtype == np.float64, name
        assert np.array_equal(h, results["contiguous"]), name
    for row in range(5):
        assert np.max(np.abs(results["contiguous"][row] - expected[row])) <= 1e-14 * row_scale[row], row


def kernel_sum(comps, t):
    """The group sum as the whole-array kernel gives it, one call per sinusoid."""
    h_tmp = np.zeros(len(t), complex)
    for c in comps:
        h_tmp += ref.damped_sinusoid(*c, t)
    return h_tmp


@pytest.mark.parametrize("comp", [
    (1e300, 250.0, 0.004, 0.3, 0.0),     # amplitudes the fast pass leaves to the per-sample form
    (1e-21, 250.0, 0.004, 0.3, 0.0),
    (1.0, 250.0, 0.0, 0.3, 0.0),         # tau = 0: NaN at the start sample, zeros after it
    (1.0, 250.0, -0.004, 0.3, 0.0),      # growing
    (1.0, np.nan, 0.004, 0.3, 0.0),
    (1.0, np.inf, 0.004, 0.3, 0.0),
    (np.inf, 250.0, 0.004, 0.3, 0.0),
    (1.0, 250.0, np.inf, 0.3, 0.0),
    (1.0, 250.0, 0.004, np.nan, 0.0),
    (1.0, 1e12, 0.004, 1e10, 0.0),       # phases beyond the vector reduction
    (1.0, 250.0, 0.004, 0.3, np.nan),    # a NaN start fills every sample
])
def test_special_values_as_the_array_expression(times, comp):
    t = times.copy()
    t[[700, 701]] = np.nan, np.inf
    h = wf.Damped_sinusoids(*groups(t=[comp, (0.5, 100.0, 0.01, 0.0, 0.001)])).waveform(t)
    with np.errstate(all="ignore"):
        S = kernel_sum([comp, (0.5, 100.0, 0.01, 0.0, 0.001)], t)
        r = np.array([np.zeros(len(t)), np.zeros(len(t)), np.zeros(len(t)), S.real, -S.imag])
    assert np.array_equal(np.isnan(h), np.isnan(r)) and np.array_equal(np.isinf(h), np.isinf(r))
    finite = np.isfinite(r)
    scale = np.max(np.abs(r[finite])) if finite.any() else 1.0
    assert np.max(np.abs(h[finite] - r[finite]), initial=0.0) <= 1e-14 * scale


def test_sequence_types_give_identical_results(times):
    comps = [(1, 250, 0.004, 0, 0), (2, 300, 0.01, -1, 0)]
    as_floats = groups(t=[tuple(map(float, c)) for c in comps], s=[tuple(map(float, comps[0]))])
    as_ints = groups(t=comps, s=comps[:1])
    kinds = {
        "integers": as_ints,
        "tuples": tuple({k: tuple(v) for k, v in d.items()} for d in as_ints),
        "arrays": tuple({k: np.array(v) for k, v in d.items()} for d in as_ints),   # int64 where all are ints
        "numpy scalars": tuple({k: [np.float32(x) if x == int(x) else np.float64(x) for x in v]
                                for k, v in d.items()} for d in as_ints),
    }
    expected = wf.Damped_sinusoids(*as_floats).waveform(times)
    for name, dicts in kinds.items():
        assert np.array_equal(wf.Damped_sinusoids(*dicts).waveform(times), expected), name


# ---- Shared by both templates: construction and attributes --------------------------------


@CLASSES
def test_constructor_keeps_the_callers_dicts_and_counts_A(cls):
    A, f = {"t": [1.0, 2.0], "x": (), "s": np.zeros(3)}, {"t": [1.0]}
    m = cls(A, f, {}, None, t0={})
    assert m.A is A and m.f is f and m.tau == {} and m.phi is None and m.t0 == {}
    assert m.N == {"t": 2, "x": 0, "s": 3} and list(m.N) == ["t", "x", "s"]
    assert all(type(v) is int for v in m.N.values())
    assert cls(tau={}, t0=None, phi=None, f=None, A={}).N == {}


@CLASSES
@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "__cinit__() takes exactly 5 positional arguments (0 given)"),
    (({},) * 4, {}, TypeError, "__cinit__() takes exactly 5 positional arguments (4 given)"),
    (({},) * 6, {}, TypeError, "__cinit__() takes exactly 5 positional arguments (6 given)"),
    (({}, {}), dict(tau={}, t0={}), TypeError, "__cinit__() takes exactly 5 positional arguments (3 given)"),
    (({},) * 5, {"N": {}}, TypeError, "__cinit__() got an unexpected keyword argument 'N'"),
    (({},) * 4, {"t0": {}, "A": {}}, TypeError, "__cinit__() got multiple values for keyword argument 'A'"),
    (({}, [], type("D", (dict,), {})(), {}, {}), {}, TypeError,
     "Argument 'f' has incorrect type (expected dict, got list)"),
    (({}, {}, {}, {}, type("D", (dict,), {})()), {}, TypeError,
     "Argument 't0' has incorrect type (expected dict, got D)"),
    ((None, {}, {}, {}, {}), {}, AttributeError, "'NoneType' object has no attribute 'keys'"),
    (({"t": 3}, {}, {}, {}, {}), {}, TypeError, "object of type 'int' has no len()"),
])
def test_constructor_errors(cls, args, kwargs, error, message):
    with pytest.raises(error) as info:
        cls(*args, **kwargs)
    assert str(info.value) == message
    assert f"Tavlin.waveform.{cls.__name__}.__cinit__" in frames(info)


@CLASSES
def test_attributes_take_exact_dicts_and_recompute_nothing(cls, times):
    m = cls(*groups(t=[(1.0, 250.0, 0.004, 0.0, 0.0)]))
    for name in NAMES + ("N",):
        value = {"t": [0.0]}
        setattr(m, name, value)
        assert getattr(m, name) is value
        with pytest.raises(TypeError, match="^Expected dict, got list$"):
            setattr(m, name, [])
        with pytest.raises(TypeError, match="^Expected dict, got D$"):
            setattr(m, name, type("D", (dict,), {})())
        delattr(m, name)
        assert getattr(m, name) is None
    m = cls(*groups(t=[(1.0, 250.0, 0.004, 0.0, 0.0)]))
    m.A = {"t": [1.0, 1.0], "s": [1.0]}
    assert m.N == {"t": 1}
    assert cls.waveform.__doc__.startswith(f"{cls.__name__}.waveform(self, ndarray t) -> ndarray\n")


def test_class_documentation():
    assert wf.Damped_sinusoids.__doc__ == \
        "Class implementing a superposition of Damped Sinusoids of arbitrary polarisation."
    assert wf.Morlet_Gabor_wavelets.__doc__ is None


@CLASSES
def test_pickling_is_refused(cls):
    m = cls({}, {}, {}, {}, {})
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__setstate__(None)):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            attempt(m)


@CLASSES
def test_garbage_collection_visits_the_six_dicts_and_breaks_cycles(cls):
    m = cls({"t": [1.0]}, {}, {}, {}, {})
    assert gc.get_referents(m) == [m.A, m.f, m.tau, m.phi, m.t0, m.N]

    def cycle(marker, field):
        m = cls({"t": [1.0]}, {}, {}, {}, {})
        getattr(m, field)["cycle"], getattr(m, field)["marker"] = m, marker

    for field in ("f", "N"):
        assert collects_cycle(lambda marker: cycle(marker, field)), field
    # Clearing and destruction are the same routines for both classes.
    for slot in ("tp_clear", "tp_dealloc", "tp_traverse"):
        assert type_slot(wf.Damped_sinusoids, slot) == type_slot(wf.Morlet_Gabor_wavelets, slot)


def type_slot(cls, name):
    """The function pointer in a slot of a static type object, read by the slot's offset."""
    offsets = {"tp_dealloc": 6, "tp_traverse": 23, "tp_clear": 24}   # in pointer-sized words, CPython 3.8+
    return ctypes.c_void_p.from_address(id(cls) + offsets[name] * ctypes.sizeof(ctypes.c_void_p)).value


# ---- Shared by both templates: the waveform loop --------------------------------------------


@CLASSES
@pytest.mark.parametrize("bad, error, message",
                         [(bad, error, message.replace("'times'", "'t'")) for bad, error, message in BAD_TIME_ARRAYS])
def test_time_array_checks(cls, bad, error, message):
    m = cls(*groups(t=[(1.0, 250.0, 0.004, 0.0, 0.0)]))
    with pytest.raises(error) as info:
        m.waveform(bad)
    assert str(info.value) == message
    assert f"Tavlin.waveform.{cls.__name__}.waveform" in frames(info)
    for call in (lambda: m.waveform(t=np.zeros(3)), lambda: m.waveform(), lambda: m.waveform(np.zeros(3), 1)):
        with pytest.raises(TypeError):
            call()


@CLASSES
@pytest.mark.parametrize("t", [np.zeros(0), np.zeros(1), np.array([0.0, 0.0]), np.array([1.0, 0.5, 2.0])])
def test_time_arrays_that_cannot_place_a_start(cls, t):
    for nothing in (cls({}, None, None, None, None), cls({"t": []}, None, None, None, None)):
        assert np.array_equal(nothing.waveform(t), np.zeros((5, len(t))))
    with pytest.raises(ValueError, match=f"^{KERNEL[cls]}: the time array") as info:
        cls(*groups(x=[(1.0, 250.0, 0.004, 0.0, 0.0)])).waveform(t)
    assert f"Tavlin.waveform.{KERNEL[cls]}" in frames(info)


@CLASSES
def test_the_loop_is_driven_by_N(cls, times):
    comps = [(1.0, 250.0, 0.004, 0.0, 0.0), (0.5, 100.0, 0.01, 1.0, 0.0)]
    m = cls(*groups(t=comps, s=comps))
    full = m.waveform(times)
    first_scalar = cls(*groups(s=comps[:1])).waveform(times)
    m.A["v"] = [1.0]
    assert np.array_equal(m.waveform(times), full)
    for N, expected in (({"s": 1}, first_scalar), ({"s": 1.9}, first_scalar), ({"s": 0, "t": -3}, 0 * full),
                        ({}, 0 * full), ({"t": 2, "s": 2}, full)):
        m.N = N
        assert np.array_equal(m.waveform(times), expected), N
    m.N = {"t": "2"}
    with pytest.raises(TypeError, match="^an integer is required$"):
        m.waveform(times)
    m.N = None
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'keys'$"):
        m.waveform(times)
    m.N = {"t": 2}
    del m.A["t"]
    with pytest.raises(KeyError) as info:
        m.waveform(times)
    assert info.value.args == ("t",)


class Recorder:
    """A sequence that records the reads made of it."""

    def __init__(self, name, log, value=0.5):
        self.name, self.log, self.value = name, log, value

    def __len__(self):
        return 1

    def __getitem__(self, i):
        self.log.append((self.name, i))
        return self.value


@CLASSES
def test_elements_are_read_in_order_also_for_unknown_keys(cls, times):
    log = []
    m = cls(*({"x": Recorder(name, log)} for name in NAMES))
    m.N = {"x": 2}
    assert np.array_equal(m.waveform(times), np.zeros((5, len(times))))
    assert log == [(name, i) for i in (0, 1) for name in NAMES]


@CLASSES
@pytest.mark.parametrize("change, error, message", [
    (dict(tau=None), TypeError, "^'NoneType' object is not subscriptable$"),
    (dict(phi={}), KeyError, "^'x'$"),
    (dict(f={"x": [1.0]}), IndexError, r"^{}: index 1 is out of range for f\['x'\], which holds 1 element$"),
    (dict(t0={"x": (0.0,)}), IndexError, r"^{}: index 1 is out of range for t0\['x'\], which holds 1 element$"),
    (dict(phi={"x": []}), IndexError, r"^{}: index 0 is out of range for phi\['x'\], which holds 0 elements$"),
    (dict(tau={"x": np.ones(1)}), IndexError, "^index 1 is out of bounds for axis 0 with size 1$"),
    (dict(A={"x": [1.0, 1j]}), TypeError, "complex"),
    (dict(A={"x": [1.0, "1"]}), TypeError, "must be real number, not str"),
    (dict(f={"x": [1.0, None]}, A={"x": [1.0, 1j]}), TypeError, "complex"),   # the first read decides
])
def test_read_errors(cls, times, change, error, message):
    dicts = dict(zip(NAMES, groups(x=[(1.0, 250.0, 0.004, 0.0, 0.0)] * 2)))
    m = cls(**dicts)
    for name, value in change.items():
        setattr(m, name, value)
    with pytest.raises(error, match=message.format(cls.__name__)):
        m.waveform(times)
    m.N = {"x": 0}
    assert np.array_equal(m.waveform(times), np.zeros((5, len(times))))


@CLASSES
def test_a_list_shortened_while_reading_is_never_read_past(cls, times):
    class Shrinking:
        def __float__(self):
            m.f["t"].clear()
            return 1.0

    m = cls(*groups(t=[(Shrinking(), 250.0, 0.004, 0.0, 0.0)] * 2))
    with pytest.raises(IndexError, match=r"index 0 is out of range for f\['t'\], which holds 0 elements"):
        m.waveform(times)


@CLASSES
def test_native_waveform_honours_python_overrides(cls, times):
    dicts = groups(t=[(1.0, 250.0, 0.004, 0.3, 0.0)], v=[(0.5, 100.0, 0.01, 0.0, 0.001)])
    check_native_waveform(cls, dicts, {}, times)
    native = native_method(cls, 0, ctypes.py_object, ctypes.py_object)
    with pytest.raises(TypeError, match="^Argument 't' has incorrect type"):
        native(cls(*dicts), [0.0], 0)


@CLASSES
def test_results_are_new_arrays(cls, times):
    m = cls(*groups(t=[(1.0, 250.0, 0.004, 0.3, 0.0)]))
    a, b = m.waveform(times), m.waveform(times)
    assert a is not b and np.array_equal(a, b) and a.flags.c_contiguous and a.flags.writeable
