"""QNM, the spectrum provider from caller-supplied interpolants: construction and
its failures, the four methods against the frequency scale of lal's constants,
interpreter arithmetic, ignored exceptions, attributes and Python-subclass
overrides on the native path."""

import copy
import ctypes
import gc
import pickle
import sys
import types

import lal
import numpy as np
import pytest

import Tavlin.waveform as wf
from conftest import native_method
from Tavlin.waveform import QNM

KEY = (2, 2, 2, 0)
M, A, Q = 62.0, 0.69, 0.3


def F(a):
    return 0.37 + 0.11 * a


def T(a):
    return -0.089 + 0.01 * a


def F_KN(a, q):
    return 0.37 + 0.11 * a + 0.02 * q


def T_KN(a, q):
    return -0.089 + 0.01 * a - 0.003 * q


@pytest.fixture
def interpolants():
    return {KEY: {"freq": F, "tau": T}}


@pytest.fixture
def charged():
    return QNM(*KEY, {KEY: {"freq": F_KN, "tau": T_KN}})


def prefactor_freq(M):
    return lal.C_SI * lal.C_SI * lal.C_SI / (2.0 * np.pi * lal.G_SI * M * lal.MSUN_SI)


def prefactor_tau(M):
    return lal.C_SI * lal.C_SI * lal.C_SI / (lal.G_SI * M * lal.MSUN_SI)


def expected(method, M, a, Q=None):
    args = (a,) if Q is None else (a, Q)
    if method.startswith("f"):
        return prefactor_freq(M) * (F(*args) if Q is None else F_KN(*args))
    return -1.0 / ((T(*args) if Q is None else T_KN(*args)) * prefactor_tau(M))


NATIVE = {name: native_method(QNM, slot, ctypes.c_double, *[ctypes.c_double] * nargs)
          for slot, (name, nargs) in enumerate([("f", 2), ("tau", 2), ("f_KN", 3), ("tau_KN", 3)])}


# ---- Construction ---------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, key", [
    ((2, 2, 2, 0), {}, (2, 2, 2, 0)),
    ((), dict(s=2, l=2, m=2, n=0), (2, 2, 2, 0)),
    ((2, 2), dict(n=0, m=2), (2, 2, 2, 0)),
    ((2.7, 2, 2, 0), {}, (2, 2, 2, 0)),
    ((True, 3, -2, -0.5), {}, (1, 3, -2, 0)),
])
def test_construction_keeps_the_callables_found_under_the_mode_key(args, kwargs, key):
    interpolants = {key: {"freq": F, "tau": T}}
    if len(args) == 4:
        q = QNM(*args, interpolants)
    else:
        q = QNM(*args, **kwargs, interpolants=interpolants)
    assert (q.s, q.l, q.m, q.n) == key
    assert q.omegar_interp is F and q.omegai_interp is T


def test_any_mapping_serves_as_the_value_of_a_mode():
    class Mapping:
        def __getitem__(self, entry):
            return {"freq": F, "tau": T}[entry]

    q = QNM(*KEY, {KEY: Mapping()})
    assert q.omegar_interp is F and q.omegai_interp is T


class Sub(dict):
    pass


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((2, 2, 2), {}, TypeError, "__cinit__() takes exactly 5 positional arguments (3 given)"),
    ((2, 2, 2, 0, {}, 1), {}, TypeError, "__cinit__() takes exactly 5 positional arguments (6 given)"),
    ((2, 2), dict(m=2, n=0), TypeError, "__cinit__() takes exactly 5 positional arguments (4 given)"),
    ((2, 2, 2, 0, {}), dict(charge=1), TypeError, "__cinit__() got an unexpected keyword argument 'charge'"),
    ((2, 2, 2, 0, {}), dict(n=0), TypeError, "__cinit__() got multiple values for keyword argument 'n'"),
    ((-1, 2, 2, 0, []), {}, OverflowError, "can't convert negative value to unsigned int"),
    ((2, 2 ** 32, 2, 0, {}), {}, OverflowError, "value too large to convert to unsigned int"),
    ((2, 2, 2 ** 31, 0, {}), {}, OverflowError, "value too large to convert to int"),
    ((2, 2, 2, "0", {}), {}, TypeError, "an integer is required"),
    ((2, 2, 2, 0, []), {}, TypeError, "Argument 'interpolants' has incorrect type (expected dict, got list)"),
    ((2, 2, 2, 0, Sub()), {}, TypeError, "Argument 'interpolants' has incorrect type (expected dict, got Sub)"),
    ((2, 2, 2, 0, None), {}, TypeError, "'NoneType' object is not subscriptable"),
])
def test_construction_failures(args, kwargs, error, message):
    with pytest.raises(error) as info:
        QNM(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("interpolants, missing", [
    ({(2, 2, 2, 1): {"freq": F, "tau": T}}, KEY),
    ({(2, 2, -2, 0): {"freq": F, "tau": T}}, KEY),
    ({KEY: {"tau": T}}, "freq"),
    ({KEY: {"freq": F}}, "tau"),
])
def test_absent_mode_or_entry_raises_key_error_with_that_key(interpolants, missing):
    with pytest.raises(KeyError) as info:
        QNM(*KEY, interpolants)
    assert info.value.args == (missing,)


def test_value_that_cannot_be_subscripted_by_text_raises_type_error():
    with pytest.raises(TypeError):
        QNM(*KEY, {KEY: [F, T]})


# ---- Values -------------------------------------------------------------------

@pytest.mark.parametrize("method", ["f", "tau"])
@pytest.mark.parametrize("mass", [M, 5.0, -M])
def test_kerr_values_follow_the_frequency_scale(interpolants, method, mass):
    q = QNM(*KEY, interpolants)
    value = expected(method, mass, A)
    assert getattr(q, method)(mass, A) == value
    assert getattr(q, method)(M=mass, a=A) == value
    assert NATIVE[method](q, mass, A, 0) == value
    assert (value > 0) == (mass > 0)


@pytest.mark.parametrize("method", ["f_KN", "tau_KN"])
def test_charged_values_pass_spin_and_charge(charged, method):
    value = expected(method, M, A, Q)
    assert getattr(charged, method)(M, A, Q) == value
    assert NATIVE[method](charged, M, A, Q, 0) == value


def test_positive_imaginary_part_gives_a_negative_damping_time():
    q = QNM(*KEY, {KEY: {"freq": F, "tau": lambda a: 0.05}})
    assert q.tau(M, A) == -1.0 / (0.05 * prefactor_tau(M)) < 0


def test_constants_are_read_from_lal_in_the_namespace_at_every_call(interpolants, monkeypatch):
    q = QNM(*KEY, interpolants)
    before = q.f(M, A)
    monkeypatch.setattr(lal, "C_SI", lal.C_SI * 2)
    assert q.f(M, A) == expected("f", M, A) == pytest.approx(8 * before, rel=1e-15)
    fake = types.SimpleNamespace(C_SI=1.0, G_SI=1.0, MSUN_SI=1.0)
    monkeypatch.setattr(wf, "lal", fake)
    assert q.tau(2.0, A) == -1.0 / (T(A) * (1.0 / 2.0))
    monkeypatch.setattr(wf, "np", types.SimpleNamespace(pi=0.5))
    assert q.f(2.0, A) == 1.0 / 2.0 * F(A)


def test_results_are_interpreter_arithmetic_with_the_stated_operands():
    class Right:
        """Only a right operand: float · Right comes here."""

        def __rmul__(self, prefactor):
            assert prefactor == prefactor_freq(M)
            return 4.0

    class Left:
        """Only a left operand: Left · float comes here."""

        def __mul__(self, prefactor):
            assert prefactor == prefactor_tau(M)
            return -0.5

    q = QNM(*KEY, {KEY: {"freq": lambda a: Right(), "tau": lambda a: Left()}})
    assert q.f(M, A) == 4.0
    assert q.tau(M, A) == 2.0


@pytest.mark.parametrize("wrap", [np.float64, np.array, lambda x: np.array([x])])
def test_array_results_go_through_the_float_protocol(unraisable, wrap):
    q = QNM(*KEY, {KEY: {"freq": lambda a: wrap(F(a)), "tau": T}})
    try:
        value = float(prefactor_freq(M) * wrap(F(A)))
    except TypeError:  # NumPy 2 gives no float of a one-element 1-d array
        value = 0.0
    assert q.f(M, A) == value
    assert len(unraisable) == (value == 0.0)


# ---- Ignored exceptions ---------------------------------------------------------

def _raise(*args):
    raise RuntimeError("interpolant failed")


def _exit(*args):
    raise SystemExit(3)


@pytest.mark.parametrize("freq, tau, method, args, error, message", [
    (F, T, "f", (0.0, A), ZeroDivisionError, "float division by zero"),
    (F, T, "tau", (0.0, A), ZeroDivisionError, "float division by zero"),
    (F, T, "f_KN", (0.0, A, Q), ZeroDivisionError, "float division by zero"),
    (F, T, "tau_KN", (0.0, A, Q), ZeroDivisionError, "float division by zero"),
    (F, lambda a: 0.0, "tau", (M, A), ZeroDivisionError, "float division by zero"),
    (F, lambda a: 0, "tau", (M, A), ZeroDivisionError, "float division by zero"),
    (F, T, "f_KN", (M, A, Q), TypeError, None),
    (_raise, T, "f", (M, A), RuntimeError, "interpolant failed"),
    (F, _exit, "tau", (M, A), SystemExit, "3"),
    (None, T, "f", (M, A), TypeError, "'NoneType' object is not callable"),
    (lambda a: "0.4", T, "f", (M, A), TypeError, None),
    (lambda a: np.array([0.4, 0.5]), T, "f", (M, A), TypeError, None),
])
def test_errors_inside_a_method_are_ignored_and_give_zero(unraisable, freq, tau, method, args, error, message):
    q = QNM(*KEY, {KEY: {"freq": freq, "tau": tau}})
    for call in (getattr(q, method), lambda *a: NATIVE[method](q, *a, 0)):
        assert call(*args) == 0.0
        report = unraisable.pop()
        assert report.exc_type is error and report.object == f"Tavlin.waveform.QNM.{method}"
        if message is not None:
            assert str(report.exc_value) == message
        assert sys.last_value is report.exc_value
    assert unraisable == []


def test_missing_lal_is_an_ignored_name_error(interpolants, unraisable, monkeypatch):
    q = QNM(*KEY, interpolants)
    monkeypatch.delattr(wf, "lal")
    assert q.tau(M, A) == 0.0
    assert unraisable[0].exc_type is NameError and str(unraisable[0].exc_value) == "name 'lal' is not defined"


@pytest.mark.parametrize("method, args, message", [
    ("f", (1.0,), "f() takes exactly 2 positional arguments (1 given)"),
    ("tau", (1.0, 2.0, 3.0), "tau() takes exactly 2 positional arguments (3 given)"),
    ("f_KN", (), "f_KN() takes exactly 3 positional arguments (0 given)"),
    ("tau_KN", (1.0,), "tau_KN() takes exactly 3 positional arguments (1 given)"),
])
def test_python_methods_raise_for_their_arguments_only(interpolants, unraisable, method, args, message):
    q = QNM(*KEY, interpolants)
    with pytest.raises(TypeError) as info:
        getattr(q, method)(*args)
    assert str(info.value) == message
    with pytest.raises(TypeError, match="must be real number"):
        q.f("60", A)
    with pytest.raises(TypeError, match=f"^{method}\\(\\) got an unexpected keyword argument 'b'$"):
        getattr(q, method)(1.0, 2.0, 3.0, b=2.0) if "KN" in method else getattr(q, method)(1.0, 2.0, b=2.0)
    with pytest.raises(TypeError, match=r"^f_KN\(\) takes exactly 3 positional arguments \(2 given\)$"):
        q.f_KN(M=1.0, a=2.0)
    assert unraisable == []


# ---- Attributes, pickling, collection --------------------------------------------

def test_attributes_store_without_recomputing(interpolants, unraisable):
    q = QNM(*KEY, interpolants)
    q.s, q.m = 3, -7
    assert (q.s, q.m) == (3, -7) and q.omegar_interp is F and q.omegai_interp is T
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        q.l = -1
    assert q.l == 2
    with pytest.raises(NotImplementedError, match="__del__"):
        del q.n
    q.omegar_interp = F_KN
    assert q.f_KN(M, A, Q) == expected("f_KN", M, A, Q)
    del q.omegai_interp
    assert q.omegai_interp is None
    assert q.tau(M, A) == 0.0 and unraisable[0].object == "Tavlin.waveform.QNM.tau"


def test_docstrings():
    assert QNM.__doc__ is None
    assert QNM.f.__doc__ == "QNM.f(self, double M, double a) -> double"
    assert QNM.tau_KN.__doc__ == "QNM.tau_KN(self, double M, double a, double Q) -> double"
    assert [QNM.__dict__[n].__doc__ for n in ("s", "m", "omegai_interp")] == [
        "s: 'unsigned int'", "m: 'int'", "omegai_interp: object"]


def test_pickling_and_copying_are_refused(interpolants):
    q = QNM(*KEY, interpolants)
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__setstate__({})):
        with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
            attempt(q)


def test_an_interpolant_may_drop_its_own_attribute_while_it_runs(unraisable):
    def make():
        def freq(a):
            q.omegar_interp = None
            return F(a)
        return freq

    q = QNM(*KEY, {KEY: {"freq": make(), "tau": T}})
    assert q.f(M, A) == expected("f", M, A)
    assert q.f(M, A) == 0.0 and unraisable[0].exc_type is TypeError


def test_cycles_through_the_interpolants_are_collected():
    collected = []

    class Interp:
        def __call__(self, a):
            return F(a)

        def __del__(self):
            collected.append(True)

    interp = Interp()
    q = QNM(*KEY, {KEY: {"freq": interp, "tau": T}})
    interp.owner = q
    assert gc.is_tracked(q) and interp in gc.get_referents(q)
    del q, interp
    gc.collect()
    assert collected == [True]


# ---- Overrides ----------------------------------------------------------------

class Overriding(QNM):
    def f(self, M, a):
        return 2 * super().f(M, a)

    def tau_KN(self, M, a, Q):
        return np.float64(M + a + Q)


def test_native_callers_get_a_subclass_override(interpolants):
    q = Overriding(*KEY, interpolants)
    assert NATIVE["f"](q, M, A, 0) == 2 * expected("f", M, A)
    assert NATIVE["f"](q, M, A, 1) == QNM.f(q, M, A) == expected("f", M, A)
    assert NATIVE["tau_KN"](q, M, A, Q, 0) == M + A + Q
    assert NATIVE["tau"](q, M, A, 0) == expected("tau", M, A)


def test_overrides_added_later_are_seen(interpolants):
    class Later(QNM):
        pass

    q = Later(*KEY, interpolants)
    assert NATIVE["tau"](q, M, A, 0) == expected("tau", M, A)
    assert NATIVE["tau"](q, M, A, 0) == expected("tau", M, A)
    Later.tau = lambda self, M, a: 1.5
    assert NATIVE["tau"](q, M, A, 0) == 1.5
    del Later.tau
    assert NATIVE["tau"](q, M, A, 0) == expected("tau", M, A)
    q.tau = lambda M, a: 2.5
    assert NATIVE["tau"](q, M, A, 0) == 2.5
    assert NATIVE["tau"](Later(*KEY, interpolants), M, A, 0) == expected("tau", M, A)


@pytest.mark.parametrize("override, error", [
    (lambda self, M, a: "fast", TypeError),
    (lambda self, M, a: 1 / 0, ZeroDivisionError),
    (lambda self: 1.0, TypeError),
])
def test_failing_override_is_an_ignored_exception_of_the_method(interpolants, unraisable, override, error):
    cls = type("Failing", (QNM,), {"f": override})
    q = cls(*KEY, interpolants)
    assert NATIVE["f"](q, M, A, 0) == 0.0
    assert [(r.exc_type, r.object) for r in unraisable] == [(error, "Tavlin.waveform.QNM.f")]
