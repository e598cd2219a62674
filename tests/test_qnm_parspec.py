"""QNM_ParSpec, the parametrised spectrum provider: choice of the coefficient
tables, construction failures, the deviation polynomials against a reference
written from their definition, the deviation arrays' checks on the Python and
the native path, ignored exceptions, attributes and overrides."""

import copy
import ctypes
import decimal
import pickle
import sys
import types

import lal
import numpy as np
import pytest

import Tavlin.waveform as wf
from conftest import native_method
from Tavlin.waveform import QNM_ParSpec

M, A, GAMMA = 67.0, 0.68, 0.4
VEC = {"f": "dw_vec", "tau": "dt_vec"}

NATIVE = {name: native_method(QNM_ParSpec, slot, ctypes.c_double, ctypes.c_double, ctypes.c_double,
                              ctypes.c_double, ctypes.py_object)
          for slot, name in enumerate(["f", "tau"])}


def table_row(table, mode, prefix, order):
    rows = [i for i in range(table.shape[0]) if (table["l"][i], table["m"][i], table["n"][i]) == mode]
    assert len(rows) == 1
    return [table[f"{prefix}{j}"][rows[0]] for j in range(order + 1)]


def reference(coeff, deviations, method, M, a, gamma):
    """prefactor · Σ a^i · c_i · (1 + gamma · d_i), every product in the order of its definition."""
    c3 = lal.C_SI * lal.C_SI * lal.C_SI
    if method == "f":
        prefactor = c3 / (2.0 * np.pi * lal.G_SI * M * lal.MSUN_SI)
    else:
        prefactor = 1.0 / (c3 / (lal.G_SI * M * lal.MSUN_SI))
    total = 0.0
    for i in range(len(coeff)):
        x = a ** i * coeff[i]
        if i < len(deviations):
            x = x * (1 + gamma * deviations[i])
        total = total + x
    return float(prefactor * total)


@pytest.fixture(scope="module")
def p():
    return QNM_ParSpec(2, 2, 0)


def coeff(p, method):
    return p.f_coeff if method == "f" else p.tau_coeff


# ---- Construction ---------------------------------------------------------------

HIGH = "high_spin"


class Equal:
    def __eq__(self, other):
        return other == HIGH


@pytest.mark.parametrize("fit, high_spin", [
    ((), True),
    ((HIGH,), True),
    (("".join(["high", "_spin"]),), True),
    ((Equal(),), True),
    ((None,), False),
    ((0,), False),
    (("standard",), False),
    (("High_spin",), False),
])
def test_fit_chooses_the_tables_and_keeps_their_own_lists(fit, high_spin):
    mode = (3, -3, 1)
    provider = QNM_ParSpec(*mode, *fit)
    table = wf.ParSpec_coeffs_high_spin if high_spin else wf.ParSpec_coeffs
    orders = (5, 9) if high_spin else (4, 4)
    assert provider.f_coeff == table_row(table, mode, "w", orders[0])
    assert provider.tau_coeff == table_row(table, mode, "t", orders[1])
    again = QNM_ParSpec(*mode, *fit)
    assert again.f_coeff is provider.f_coeff and again.tau_coeff is provider.tau_coeff
    assert (provider.l, provider.m, provider.n) == mode


def test_keywords_and_truncated_float_indices_build_the_same_provider(p):
    for other in (QNM_ParSpec(l=2, m=2, n=0, fit=HIGH), QNM_ParSpec(2.0, 2.9, 0.5), QNM_ParSpec(2, n=0, m=2)):
        assert other.f_coeff is p.f_coeff and other.tau_coeff is p.tau_coeff


class Broken:
    def __eq__(self, other):
        raise RuntimeError("no comparison")


class Untruthful:
    def __eq__(self, other):
        return np.array([True, False])


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((2, 2), {}, TypeError, "__cinit__() takes at least 3 positional arguments (2 given)"),
    ((2, 2, 0, HIGH, 1), {}, TypeError, "__cinit__() takes at most 4 positional arguments (5 given)"),
    ((2,), dict(m=2, fit=HIGH), TypeError, "__cinit__() takes at least 3 positional arguments (2 given)"),
    ((2, 2, 0), dict(charge=0), TypeError, "__cinit__() got an unexpected keyword argument 'charge'"),
    ((2, 2, 0), dict(m=2), TypeError, "__cinit__() got multiple values for keyword argument 'm'"),
    ((-1, 0, 0), {}, OverflowError, "can't convert negative value to unsigned int"),
    ((2, 2, 2 ** 32), {}, OverflowError, "value too large to convert to unsigned int"),
    ((2, -2 ** 31 - 1, 0), {}, OverflowError, "value too large to convert to int"),
    ((2, "2", 0), {}, TypeError, "an integer is required"),
    ((2, 2, 0, Broken()), {}, RuntimeError, "no comparison"),
    ((2, 2, 0, Untruthful()), {}, ValueError, None),
])
def test_construction_failures(args, kwargs, error, message):
    with pytest.raises(error) as info:
        QNM_ParSpec(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("mode, fit", [((2, 2, 2), HIGH), ((2, 0, 0), None), ((6, 6, 0), HIGH)])
def test_mode_absent_from_the_table_raises_key_error_with_the_key(mode, fit):
    with pytest.raises(KeyError) as info:
        QNM_ParSpec(*mode, fit)
    assert info.value.args == (mode,)


@pytest.mark.parametrize("m", [3, -3])
def test_m_beyond_l_is_an_assertion(m):
    if sys.flags.optimize:
        # Unchecked: looked up like any other mode, which the tables lack.
        with pytest.raises(KeyError) as info:
            QNM_ParSpec(2, m, 0)
        assert info.value.args == ((2, m, 0),)
    else:
        with pytest.raises(AssertionError) as info:
            QNM_ParSpec(2, m, 0)
        assert str(info.value) == "QNM: m cannot be greater than l in modulus."


def test_assertion_reads_numpy_abs_at_every_construction(monkeypatch):
    calls = []
    monkeypatch.setattr(wf, "np", types.SimpleNamespace(abs=lambda m: calls.append(m) or 0))
    with pytest.raises(KeyError):
        QNM_ParSpec(2, -7, 0)
    assert calls == ([] if sys.flags.optimize else [-7])


# ---- Values -------------------------------------------------------------------

DEVIATIONS = [
    np.zeros(0),
    np.array([0.1]),
    np.array([0.1, -0.2, 0.05]),
    np.linspace(-0.3, 0.3, 12),
    np.arange(24.0)[::2] / 50,
]


@pytest.mark.parametrize("method", ["f", "tau"])
@pytest.mark.parametrize("deviations", DEVIATIONS, ids=["empty", "one", "short", "long", "strided"])
@pytest.mark.parametrize("fit", [HIGH, None])
def test_values_follow_the_deviation_polynomial(method, deviations, fit):
    provider = QNM_ParSpec(2, 2, 0, fit)
    value = reference(coeff(provider, method), deviations, method, M, A, GAMMA)
    assert getattr(provider, method)(M, A, GAMMA, deviations) == value
    assert NATIVE[method](provider, M, A, GAMMA, deviations, 0) == value
    assert getattr(provider, method)(M=M, a=A, gamma=GAMMA, **{VEC[method]: deviations}) == value


@pytest.mark.parametrize("method", ["f", "tau"])
def test_general_relativity_limits(p, method):
    gr = getattr(p, method)(M, A, GAMMA, np.zeros(0))
    assert gr == reference(coeff(p, method), [], method, M, A, 0.0)
    assert getattr(p, method)(M, A, 0.0, np.array([0.3, -0.2, 0.9])) == gr
    # At a = 0 only the constant term is left, deviated by its own entry.
    zero_spin = getattr(p, method)(M, 0.0, GAMMA, np.array([0.25, 5.0]))
    assert zero_spin == pytest.approx(getattr(p, method)(M, 0.0, 0.0, np.zeros(0)) * (1 + GAMMA * 0.25), rel=1e-15)


@pytest.mark.parametrize("fit", [HIGH, None])
def test_values_agree_with_kerr_at_spin_0_7(fit):
    # Leaver-method values of the 220 mode: M omega_R = 0.53260024, tau / M = 12.377329.
    provider = QNM_ParSpec(2, 2, 0, fit)
    seconds = M * lal.G_SI * lal.MSUN_SI / lal.C_SI ** 3
    assert provider.f(M, 0.7, 0.0, np.zeros(0)) == pytest.approx(0.53260024 / (2 * np.pi * seconds), rel=1e-2)
    assert provider.tau(M, 0.7, 0.0, np.zeros(0)) == pytest.approx(12.377329 * seconds, rel=1e-2)


def test_items_enter_as_interpreter_numbers(unraisable):
    provider = QNM_ParSpec(2, 2, 0)
    # A deviation entry is the array's own scalar: NumPy warns where a float would not.
    with pytest.warns(RuntimeWarning, match="overflow"):
        provider.f(M, A, 1e300, np.array([1e300]))
    provider.f_coeff = [decimal.Decimal(1)]
    assert provider.f(M, A, 0.0, np.zeros(0)) == 0.0
    assert unraisable[0].exc_type is TypeError
    provider.f_coeff = [1, 2]
    assert provider.f(M, 0.5, GAMMA, np.array([0.5])) == reference([1, 2], [0.5], "f", M, 0.5, GAMMA)


def test_constants_are_read_at_every_call(p, monkeypatch):
    monkeypatch.setattr(lal, "G_SI", lal.G_SI / 2)
    for method in ("f", "tau"):
        assert getattr(p, method)(M, A, GAMMA, DEVIATIONS[2]) == reference(
            coeff(p, method), DEVIATIONS[2], method, M, A, GAMMA)


# ---- Deviation arrays and ignored exceptions ---------------------------------------

@pytest.mark.parametrize("vec, error, message", [
    ([0.1], TypeError, "Argument '{}' has incorrect type (expected numpy.ndarray, got list)"),
    (np.zeros((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(3, dtype=np.int64), ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
    (np.zeros(3, dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
])
@pytest.mark.parametrize("method", ["f", "tau"])
def test_invalid_deviation_arrays_raise_from_python_and_are_ignored_natively(p, unraisable, method, vec, error,
                                                                          message):
    with pytest.raises(error) as info:
        getattr(p, method)(M, A, GAMMA, vec)
    assert str(info.value) == message.format(VEC[method])
    assert unraisable == []
    assert NATIVE[method](p, M, A, GAMMA, vec, 0) == 0.0
    assert [(r.exc_type, r.object) for r in unraisable] == [(
        TypeError if isinstance(vec, list) else error, f"Tavlin.waveform.QNM_ParSpec.{method}")]


@pytest.mark.parametrize("method", ["f", "tau"])
@pytest.mark.parametrize("mass, vec, error, message", [
    (M, None, TypeError, "object of type 'NoneType' has no len()"),
    (0.0, np.zeros(2), ZeroDivisionError, "float division by zero"),
])
def test_none_array_or_zero_mass_give_zero_with_an_ignored_exception(p, unraisable, method, mass, vec, error,
                                                                    message):
    assert getattr(p, method)(mass, A, GAMMA, vec) == 0.0
    assert NATIVE[method](p, mass, A, GAMMA, vec, 0) == 0.0
    assert [(r.exc_type, str(r.exc_value), r.object) for r in unraisable] == [
        (error, message, f"Tavlin.waveform.QNM_ParSpec.{method}")] * 2
    assert sys.last_value is unraisable[-1].exc_value


def test_python_methods_check_their_arguments(p, unraisable):
    with pytest.raises(TypeError, match=r"^f\(\) takes exactly 4 positional arguments \(3 given\)$"):
        p.f(M, A, GAMMA)
    with pytest.raises(TypeError, match=r"^tau\(\) got an unexpected keyword argument 'dw_vec'$"):
        p.tau(M, A, GAMMA, dt_vec=None, dw_vec=None)
    with pytest.raises(TypeError, match="must be real number"):
        p.tau(M, A, "0.1", None)
    assert unraisable == []


def test_read_only_arrays_are_accepted(p):
    vec = np.array([0.1, 0.2])
    vec.flags.writeable = False
    assert p.f(M, A, GAMMA, vec) == reference(p.f_coeff, vec, "f", M, A, GAMMA)


# ---- Attributes, pickling -----------------------------------------------------------

def test_attributes_store_without_recomputing(unraisable):
    provider = QNM_ParSpec(2, 2, 0)
    before = provider.f(M, A, GAMMA, np.zeros(0))
    provider.l, provider.m, provider.n = 7, -1, 3
    assert provider.f(M, A, GAMMA, np.zeros(0)) == before
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del provider.l
    with pytest.raises(OverflowError):
        provider.n = -1
    assert provider.n == 3
    provider.f_coeff = [1.0]
    assert provider.f(M, A, GAMMA, np.array([0.5])) == reference([1.0], [0.5], "f", M, A, GAMMA)
    del provider.tau_coeff
    assert provider.tau_coeff is None
    assert provider.tau(M, A, GAMMA, np.zeros(0)) == 0.0
    assert unraisable[0].object == "Tavlin.waveform.QNM_ParSpec.tau"


def test_docstrings():
    assert QNM_ParSpec.f.__doc__ == "QNM_ParSpec.f(self, double M, double a, double gamma, ndarray dw_vec) -> double"
    assert QNM_ParSpec.tau.__doc__ == (
        "QNM_ParSpec.tau(self, double M, double a, double gamma, ndarray dt_vec) -> double")
    assert [QNM_ParSpec.__dict__[n].__doc__ for n in ("l", "m", "f_coeff")] == [
        "l: 'unsigned int'", "m: 'int'", "f_coeff: object"]


def test_pickling_and_copying_are_refused(p):
    for attempt in (pickle.dumps, copy.copy, lambda o: o.__setstate__(None)):
        with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
            attempt(p)


# ---- Overrides ----------------------------------------------------------------

def test_native_callers_get_a_subclass_override():
    seen = []

    class Deviating(QNM_ParSpec):
        def f(self, M, a, gamma, dw_vec):
            seen.append(dw_vec)
            return np.float64(2.0) * super().f(M, a, gamma, dw_vec)

    provider = Deviating(2, 2, 0)
    vec = DEVIATIONS[2]
    base = QNM_ParSpec.f(provider, M, A, GAMMA, vec)
    assert NATIVE["f"](provider, M, A, GAMMA, vec, 0) == 2.0 * base
    assert seen == [vec] and seen[0] is vec
    assert NATIVE["f"](provider, M, A, GAMMA, vec, 1) == base
    assert NATIVE["tau"](provider, M, A, GAMMA, vec, 0) == QNM_ParSpec(2, 2, 0).tau(M, A, GAMMA, vec)


def test_invalid_array_is_reported_before_any_override_runs(unraisable):
    called = []

    class Deviating(QNM_ParSpec):
        def tau(self, *args):
            called.append(args)
            return 1.0

    provider = Deviating(2, 2, 0)
    assert NATIVE["tau"](provider, M, A, GAMMA, np.zeros((1, 1)), 0) == 0.0
    assert called == [] and unraisable[0].exc_type is ValueError
    assert NATIVE["tau"](provider, M, A, GAMMA, None, 0) == 1.0
    assert called == [(M, A, GAMMA, None)]


def test_failing_override_is_an_ignored_exception_of_the_method(unraisable):
    class Failing(QNM_ParSpec):
        def f(self, M, a, gamma, dw_vec):
            return "fast"

    assert NATIVE["f"](Failing(2, 2, 0), M, A, GAMMA, np.zeros(0), 0) == 0.0
    assert [(r.exc_type, r.object) for r in unraisable] == [(TypeError, "Tavlin.waveform.QNM_ParSpec.f")]
