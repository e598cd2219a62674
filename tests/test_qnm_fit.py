"""QNM_fit: the spectrum provider from the three-coefficient fits in (1 - a)."""

import copy
import ctypes
import gc
import pickle
import sys
import types
import weakref

import lal
import numpy as np
import pykerr
import pytest

import Tavlin.waveform as wf
from conftest import native_method

OPTIMISED = bool(sys.flags.optimize)
D = ctypes.c_double


def prefactor_freq(M):
    """K(M)/(2 pi) in the providers' order of operations."""
    return (lal.C_SI * lal.C_SI * lal.C_SI) / (2.0 * np.pi * lal.G_SI * M * lal.MSUN_SI)


def table_rows(l, m, n):
    """[f1, f2, f3] and [q1, q2, q3] of the mode, read from the Kerr table itself."""
    T = wf.Kerr_Berti_coeffs
    (i,) = np.flatnonzero((T["l"] == l) & (T["m"] == m) & (T["n"] == n))
    return [T["f1"][i], T["f2"][i], T["f3"][i]], [T["q1"][i], T["q2"][i], T["q3"][i]]


def reported(unraisable):
    return [(u.object.rsplit(".", 1)[1], u.exc_type) for u in unraisable]


@pytest.fixture
def p():
    return wf.QNM_fit(2, 2, 0)


# ---- Values ------------------------------------------------------------------

@pytest.mark.parametrize("mode", [(2, 2, 0), (2, -2, 0), (3, 3, 1), (4, -1, 2), (2, 0, 0)])
@pytest.mark.parametrize("M, a", [(60.0, 0.7), (8.5, 0.0), (300.0, 0.99), (60.0, -0.4)])
def test_values_follow_the_fits_in_one_minus_a(mode, M, a):
    (f1, f2, f3), (q1, q2, q3) = table_rows(*mode)
    p = wf.QNM_fit(*mode)
    f = prefactor_freq(M) * (f1 + f2 * (1.0 - a) ** f3)
    q = q1 + q2 * (1.0 - a) ** q3
    assert p.f(M, a) == f
    assert p.q(a) == q
    assert p.tau(M, a) == q / (np.pi * f)


@pytest.mark.parametrize("mode", [(2, 2, 0), (2, 2, 1), (3, 3, 0), (4, 4, 0)])
@pytest.mark.parametrize("a", [0.1, 0.7, 0.95])
def test_frequencies_and_damping_times_are_physical(mode, a):
    # The fits agree with the Kerr spectrum to a few per cent: a fault of units
    # (a lost 2 pi, a mass in the wrong place) shows up at once.
    p = wf.QNM_fit(*mode)
    assert p.f(60.0, a) == pytest.approx(pykerr.qnmfreq(60.0, a, *mode), rel=0.05)
    assert p.tau(60.0, a) == pytest.approx(pykerr.qnmtau(60.0, a, *mode), rel=0.05)


def test_charged_family_gives_the_kerr_values_whatever_the_charge():
    kerr, charged = wf.QNM_fit(2, 2, 0), wf.QNM_fit(2, 2, 0, 2)
    assert charged.f_coeff == kerr.f_coeff and charged.f_coeff is not kerr.f_coeff
    assert charged.q_coeff == kerr.q_coeff and charged.q_coeff is not kerr.q_coeff
    M, a = 60.0, 0.7
    for Q in (0.0, 0.3, -5.0):
        for p in (kerr, charged):
            assert p.f_KN(M, a, Q) == kerr.f(M, a)
            assert p.q_KN(a, Q) == kerr.q(a)
            assert p.tau_KN(M, a, Q) == kerr.tau(M, a)
    assert (charged.f(M, a), charged.q(a), charged.tau(M, a)) == (kerr.f(M, a), kerr.q(a), kerr.tau(M, a))


def test_rows_are_the_dictionaries_own_lists(p):
    other = wf.QNM_fit(2, 2, 0)
    assert p.f_coeff is other.f_coeff and p.q_coeff is other.q_coeff
    f1 = p.f_coeff[0]
    try:
        p.f_coeff[0] = f1 + 1.0
        assert wf.QNM_fit(2, 2, 0).f_coeff[0] == f1 + 1.0
    finally:
        p.f_coeff[0] = f1


@pytest.mark.filterwarnings("ignore:.*encountered in scalar power:RuntimeWarning")
@pytest.mark.parametrize("row, a, expected", [
    # a = 1: a zero base; NumPy floats give 0 for a positive exponent, +inf for a negative one.
    ([np.float64(1.5), np.float64(-1.0), np.float64(0.5)], 1.0, 1.5),
    ([np.float64(1.5), np.float64(-1.0), np.float64(-0.5)], 1.0, -np.inf),
    # a > 1: a negative base to a non-integral power is NaN for NumPy floats.
    ([np.float64(1.5), np.float64(-1.0), np.float64(0.5)], 1.5, np.nan),
    # Any numeric items are combined by the interpreter.
    ([1, 2, 2], 0.5, 1.5),
    ({0: 1.0, 1: 0.0, 2: 1.0}, 0.3, 1.0),
])
def test_rows_may_hold_any_numbers(p, row, a, expected):
    p.f_coeff = row
    p.q_coeff = row
    np.testing.assert_equal(p.q(a), expected)
    np.testing.assert_equal(p.f(60.0, a), prefactor_freq(60.0) * expected)


def test_negative_mass_gives_negative_frequency_and_damping_time(p):
    assert p.f(-60.0, 0.7) == -p.f(60.0, 0.7)
    assert p.tau(-60.0, 0.7) == -p.tau(60.0, 0.7)


def test_constants_are_looked_up_in_the_namespace_at_every_call(p, monkeypatch):
    f = p.f(60.0, 0.7)
    fake = types.SimpleNamespace(C_SI=lal.C_SI, G_SI=lal.G_SI / 2, MSUN_SI=lal.MSUN_SI)
    monkeypatch.setattr(wf, "lal", fake)
    assert p.f(60.0, 0.7) == pytest.approx(2 * f, rel=1e-15)
    monkeypatch.setattr(wf, "np", types.SimpleNamespace(pi=np.pi / 2, abs=np.abs))
    assert p.f(60.0, 0.7) == pytest.approx(4 * f, rel=1e-15)


# ---- Ignored exceptions --------------------------------------------------------

def _set(attr, value):
    return lambda p: setattr(p, attr, value)


@pytest.mark.parametrize("prepare, call, result, reports", [
    (None, lambda p: p.f(0.0, 0.5), 0.0, [("f", ZeroDivisionError)]),
    # tau goes on with the failed frequency 0.0 and then fails itself.
    (None, lambda p: p.tau(0.0, 0.5), 0.0, [("f", ZeroDivisionError), ("tau", ZeroDivisionError)]),
    (None, lambda p: p.tau_KN(0.0, 0.5, 0.1), 0.0,
     [("f_KN", ZeroDivisionError), ("tau_KN", ZeroDivisionError)]),
    (_set("f_coeff", None), lambda p: p.f(60.0, 0.5), 0.0, [("f", TypeError)]),
    (_set("f_coeff", [1.0, 2.0]), lambda p: p.f(60.0, 0.5), 0.0, [("f", IndexError)]),
    (_set("f_coeff", (1.0,)), lambda p: p.f_KN(60.0, 0.5, 0.0), 0.0, [("f_KN", IndexError)]),
    (_set("q_coeff", 3.0), lambda p: p.q(0.5), 0.0, [("q", TypeError)]),
    (_set("q_coeff", ["x", "y", "z"]), lambda p: p.q_KN(0.5, 0.0), 0.0, [("q_KN", TypeError)]),
    # A complex power of plain floats does not convert to a float.
    (_set("f_coeff", [1.0, 1.0, 0.5]), lambda p: p.f(60.0, 1.5), 0.0, [("f", TypeError)]),
    # A failing quality factor is 0.0, and so is the damping time, without an error of its own.
    (_set("q_coeff", None), lambda p: p.tau(60.0, 0.5), 0.0, [("q", TypeError)]),
    # q is asked first, then f.
    (_set("q_coeff", None), lambda p: p.tau(0.0, 0.5), 0.0,
     [("q", TypeError), ("f", ZeroDivisionError), ("tau", ZeroDivisionError)]),
    (_set("q_coeff", None), lambda p: p.tau_KN(0.0, 0.5, 0.0), 0.0,
     [("q_KN", TypeError), ("f_KN", ZeroDivisionError), ("tau_KN", ZeroDivisionError)]),
    (_set("f_coeff", [1.0, 0.0, 1.0]), lambda p: p.f(60.0, 0.5), prefactor_freq(60.0), []),
])
def test_errors_inside_the_methods_are_ignored(p, unraisable, prepare, call, result, reports):
    if prepare:
        prepare(p)
    assert call(p) == result
    assert reported(unraisable) == reports
    if reports:
        assert sys.last_value is unraisable[-1].exc_value


@pytest.mark.parametrize("name, reports", [
    ("lal", [("f", NameError), ("tau", ZeroDivisionError)]),
    ("np", [("tau", NameError)]),  # tau reads pi itself, after q and before f
])
def test_a_missing_module_name_is_an_ignored_error(p, unraisable, monkeypatch, name, reports):
    monkeypatch.delattr(wf, name)
    assert p.tau(60.0, 0.5) == 0.0
    assert reported(unraisable) == reports


def test_module_constants_changed_between_calls_are_read_anew(p, unraisable, monkeypatch):
    # lal and np as real module objects: a change of their contents, or of the
    # binding itself, counts at the next call.
    fake_lal, fake_np = types.ModuleType("lal"), types.ModuleType("numpy")
    fake_lal.C_SI, fake_lal.G_SI, fake_lal.MSUN_SI, fake_np.pi = lal.C_SI, lal.G_SI, lal.MSUN_SI, np.pi
    monkeypatch.setattr(wf, "lal", fake_lal)
    monkeypatch.setattr(wf, "np", fake_np)
    f, tau = p.f(60.0, 0.5), p.tau(60.0, 0.5)
    assert (f, tau) == (wf.QNM_fit.f(p, 60.0, 0.5), wf.QNM_fit.tau(p, 60.0, 0.5))
    fake_lal.C_SI = 2 * lal.C_SI
    assert p.f(60.0, 0.5) == 8 * f
    fake_np.pi = np.pi / 2
    assert p.f(60.0, 0.5) == 16 * f and p.tau(60.0, 0.5) == tau / 8
    del fake_lal.G_SI
    assert p.f(60.0, 0.5) == 0.0 and reported(unraisable) == [("f", AttributeError)]
    monkeypatch.setattr(wf, "lal", lal)
    fake_np.pi = np.pi
    assert (p.f(60.0, 0.5), p.tau(60.0, 0.5)) == (f, tau)


# ---- Construction ----------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, attrs", [
    ((2, 2, 0), {}, (2, 2, 0, 0)),
    ((2, -2, 0), {}, (2, -2, 0, 0)),
    ((), dict(l=2, m=2, n=0, charge=0), (2, 2, 0, 0)),
    ((3, 3), dict(n=1), (3, 3, 1, 0)),
    ((2.9, 2.0, 0), {}, (2, 2, 0, 0)),
    ((2, 2, np.int64(1), 7), {}, (2, 2, 1, 7)),
    ((2, 2, 0, False), {}, (2, 2, 0, 0)),
])
def test_construction(args, kwargs, attrs):
    p = wf.QNM_fit(*args, **kwargs)
    assert (p.l, p.m, p.n, p.charge) == attrs
    f, q = table_rows(*attrs[:3])
    assert p.f_coeff == f and p.q_coeff == q


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((2, 2), {}, TypeError, "__cinit__() takes at least 3 positional arguments (2 given)"),
    ((2, 2, 0, 0, 0), {}, TypeError, "__cinit__() takes at most 4 positional arguments (5 given)"),
    ((2,), dict(n=0), TypeError, "__cinit__() takes at least 3 positional arguments (1 given)"),
    ((2, 2, 0), dict(Q=0), TypeError, "__cinit__() got an unexpected keyword argument 'Q'"),
    ((2, 2, 0), dict(l=2), TypeError, "__cinit__() got multiple values for keyword argument 'l'"),
    # Conversions come before the mode checks.
    ((-1, 5, 0), {}, OverflowError, "can't convert negative value to unsigned int"),
    ((2, 2, 0, -1), {}, OverflowError, "can't convert negative value to unsigned int"),
    ((2**32, 2, 0), {}, OverflowError, "value too large to convert to unsigned int"),
    ((2, 2**31, 0), {}, OverflowError, "value too large to convert to int"),
    ((2, "2", 0), {}, TypeError, "an integer is required"),
    ((2, 2, None), {}, TypeError, "an integer is required"),
])
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        wf.QNM_fit(*args, **kwargs)
    assert str(e.value) == message


M_MESSAGE = "QNM: m cannot be greater than l in modulus."
N_MESSAGE = ("Berti fits are not available for n>2. Please unselect the 'qnm-fit' option in order to obtain a "
             "direct interpolation from NR data.")
CHARGE_MESSAGE = "KN QNMs still do not support fits. Please set the qnm-fit=0"


@pytest.mark.parametrize("args, message", [
    ((2, 3, 0), M_MESSAGE),
    ((2, -3, 0), M_MESSAGE),
    ((2, 3, 3, 1), M_MESSAGE),   # the checks run in order: m, n, charge
    ((2, 2, 3), N_MESSAGE),
    ((2, 2, 3, 1), N_MESSAGE),
    ((2, 2, 0, 1), CHARGE_MESSAGE),
    ((2, 2, 0, True), CHARGE_MESSAGE),
])
def test_mode_checks_are_assertions(args, message):
    if OPTIMISED:
        # Skipped: the dictionaries decide. Charge 1 selects the Kerr-Newman rows.
        if args[:3] == (2, 2, 0):
            assert wf.QNM_fit(*args).charge == 1
        else:
            with pytest.raises(KeyError):
                wf.QNM_fit(*args)
        return
    with pytest.raises(AssertionError) as e:
        wf.QNM_fit(*args)
    assert str(e.value) == message


def test_a_mode_without_fits_is_a_key_error():
    for charge in (0, 2):
        with pytest.raises(KeyError) as e:
            wf.QNM_fit(5, 5, 0, charge)
        assert e.value.args == ((5, 5, 0),)


# ---- Python-visible methods --------------------------------------------------------

@pytest.mark.parametrize("method, doc", [
    ("f", "QNM_fit.f(self, double M, double a) -> double"),
    ("q", "QNM_fit.q(self, double a) -> double"),
    ("tau", "QNM_fit.tau(self, double M, double a) -> double"),
    ("f_KN", "QNM_fit.f_KN(self, double M, double a, double Q) -> double"),
    ("q_KN", "QNM_fit.q_KN(self, double a, double Q) -> double"),
    ("tau_KN", "QNM_fit.tau_KN(self, double M, double a, double Q) -> double"),
])
def test_docstrings(method, doc):
    assert getattr(wf.QNM_fit, method).__doc__ == doc


def test_keywords_and_conversions(p):
    assert p.f(M=60.0, a=0.7) == p.f(60, 0.7) == p.f(np.float32(60.0), a=0.7)
    assert p.q_KN(a=0.5, Q=0.1) == p.q(0.5)
    assert p.tau_KN(60.0, Q=0.2, a=0.7) == p.tau(60.0, 0.7)


@pytest.mark.parametrize("call, message", [
    (lambda p: p.f(1.0), "f() takes exactly 2 positional arguments (1 given)"),
    (lambda p: p.f(a=0.5), "f() takes exactly 2 positional arguments (0 given)"),
    (lambda p: p.tau(1.0, 0.5, 0.1), "tau() takes exactly 2 positional arguments (3 given)"),
    (lambda p: p.tau_KN(1.0, 0.5), "tau_KN() takes exactly 3 positional arguments (2 given)"),
    (lambda p: p.f_KN(1.0, 0.5, Z=1), "f_KN() takes exactly 3 positional arguments (2 given)"),
    (lambda p: p.q_KN(0.5, 0.1, a=1), "q_KN() got multiple values for keyword argument 'a'"),
    (lambda p: p.f(1.0, 0.5, M=1), "f() got multiple values for keyword argument 'M'"),
    (lambda p: p.tau(M=1.0, a=0.5, b=1), "tau() got an unexpected keyword argument 'b'"),
    (lambda p: p.f(**{"M": 1.0, "a": 0.5, 1: 2}), "f() keywords must be strings"),
    (lambda p: p.f("60", 0.5), "must be real number, not str"),
    (lambda p: p.q_KN(0.5, None), "must be real number, not NoneType"),
])
def test_argument_errors_raise(p, call, message):
    with pytest.raises(TypeError) as e:
        call(p)
    assert str(e.value) == message


def test_q_takes_one_positional_argument_only(p):
    for call in (lambda: p.q(a=0.5), lambda: p.q(), lambda: p.q(0.5, 0.1)):
        with pytest.raises(TypeError):
            call()


# ---- Overrides and native calls ----------------------------------------------------

SLOTS = {"f": (0, D, D), "q": (1, D), "tau": (2, D, D), "f_KN": (3, D, D, D), "q_KN": (4, D, D),
         "tau_KN": (5, D, D, D)}


def native(name):
    slot, *argtypes = SLOTS[name]
    return native_method(wf.QNM_fit, slot, D, *argtypes)


def test_native_calls_of_the_class_itself(p):
    assert native("f")(p, 60.0, 0.7, 0) == p.f(60.0, 0.7)
    assert native("q")(p, 0.7, 0) == p.q(0.7)
    assert native("tau_KN")(p, 60.0, 0.7, 0.1, 0) == p.tau(60.0, 0.7)


class DoubleQ(wf.QNM_fit):
    def q(self, a):
        return 2 * super().q(a)


class HalfF(wf.QNM_fit):
    def f(self, M, a):
        return super().f(M, a) / 2


def test_override_of_q_changes_tau_from_python_and_natively():
    base, sub = wf.QNM_fit(2, 2, 0), DoubleQ(2, 2, 0)
    assert sub.q(0.7) == 2 * base.q(0.7)
    assert sub.tau(60.0, 0.7) == 2 * base.tau(60.0, 0.7)
    assert native("tau")(sub, 60.0, 0.7, 0) == 2 * base.tau(60.0, 0.7)
    assert native("q")(sub, 0.7, 0) == 2 * base.q(0.7)
    assert native("q")(sub, 0.7, 1) == base.q(0.7)   # the flag skips the check
    assert sub.tau_KN(60.0, 0.7, 0.0) == base.tau(60.0, 0.7)  # q_KN does not go through q


def test_override_of_f_changes_tau_but_not_the_charged_family():
    base, sub = wf.QNM_fit(2, 2, 0), HalfF(2, 2, 0)
    assert sub.f(60.0, 0.7) == base.f(60.0, 0.7) / 2   # the base method, without recursion
    assert sub.tau(60.0, 0.7) == pytest.approx(2 * base.tau(60.0, 0.7), rel=1e-15)
    assert sub.f_KN(60.0, 0.7, 0.0) == base.f(60.0, 0.7)
    assert sub.tau_KN(60.0, 0.7, 0.0) == base.tau(60.0, 0.7)


def test_overrides_added_later_are_seen():
    class Sub(wf.QNM_fit):
        pass

    p = Sub(2, 2, 0)
    tau = p.tau(60.0, 0.7)
    assert native("tau")(p, 60.0, 0.7, 0) == tau     # no override found: remembered
    Sub.q = lambda self, a: 0.0
    assert p.tau(60.0, 0.7) == 0.0
    del Sub.q
    assert p.tau(60.0, 0.7) == tau
    p.q = lambda a: 10.0                               # the instance dictionary counts too
    assert native("tau")(p, 60.0, 0.7, 0) == 10.0 / (np.pi * p.f(60.0, 0.7))


@pytest.mark.parametrize("override, reports", [
    (lambda self, M, a: 1 / 0, [("f", ZeroDivisionError), ("tau", ZeroDivisionError)]),
    (lambda self, M, a: "fast", [("f", TypeError), ("tau", ZeroDivisionError)]),
    (lambda self, M, a: np.float32(100.0), []),
])
def test_a_failing_override_is_an_ignored_error_of_its_method(unraisable, override, reports):
    Sub = type("Sub", (wf.QNM_fit,), {"f": override})
    p = Sub(2, 2, 0)
    tau = p.tau(60.0, 0.7)
    assert reported(unraisable) == reports
    assert tau == (0.0 if reports else p.q(0.7) / (np.pi * 100.0))


# ---- Attributes, collection, pickling ------------------------------------------------

def test_attributes_store_without_recomputing(p):
    f_coeff, q_coeff, f = p.f_coeff, p.q_coeff, p.f(60.0, 0.7)
    p.charge, p.l, p.m, p.n = 5, 4, -3, 2.7
    assert (p.l, p.m, p.n, p.charge) == (4, -3, 2, 5)
    assert p.f_coeff is f_coeff and p.q_coeff is q_coeff and p.f(60.0, 0.7) == f
    p.f_coeff = "anything"
    assert p.f_coeff == "anything"
    del p.f_coeff
    assert p.f_coeff is None


@pytest.mark.parametrize("attr, value, error, message", [
    ("l", -1, OverflowError, "can't convert negative value to unsigned int"),
    ("charge", 2**32, OverflowError, "value too large to convert to unsigned int"),
    ("m", 2**31, OverflowError, "value too large to convert to int"),
    ("n", "1", TypeError, "an integer is required"),
    ("l", None, TypeError, "an integer is required"),
])
def test_attribute_errors_keep_the_old_value(p, attr, value, error, message):
    old = getattr(p, attr)
    with pytest.raises(error) as e:
        setattr(p, attr, value)
    assert str(e.value) == message and getattr(p, attr) == old


@pytest.mark.parametrize("attr", ["l", "m", "n", "charge"])
def test_numeric_attributes_cannot_be_deleted(p, attr):
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(p, attr)


def test_cycles_through_the_rows_are_collected():
    class Token:
        pass

    p, token = wf.QNM_fit(2, 2, 0), Token()
    alive = weakref.ref(token)
    p.f_coeff, p.q_coeff = [p, token], [p]
    assert any(r is p.f_coeff for r in gc.get_referents(p))
    del p, token
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, copy.deepcopy, lambda p: p.__reduce__(),
                                    lambda p: p.__setstate__({})])
def test_pickling_and_copying_are_refused(p, copier):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        copier(p)


class Float64(np.float64):
    """A float64 whose arithmetic is NumPy's own scalar arithmetic, step by step."""


@pytest.mark.parametrize("a", [0.0, 0.3, 0.68, 0.99, 1.0, 1.2])
@pytest.mark.parametrize("errors", ["ignore", "raise"])
def test_float64_rows_compute_as_numpys_scalars(unraisable, a, errors):
    # The rows' float64 items give what NumPy's scalar operations give, and the
    # floating-point errors of those operations as the error state says.
    rows = [([np.float64(1.5), np.float64(-1.2), np.float64(0.7)], [np.float64(0.7), np.float64(1.4), np.float64(-0.5)]),
            ([np.float64(1e300), np.float64(1e300), np.float64(2.0)], [np.float64(1e-300), np.float64(1e-300), np.float64(9.0)])]
    for f_row, q_row in rows:
        results = []
        for cast in (np.float64, Float64):
            p = wf.QNM_fit(2, 2, 0)
            p.f_coeff, p.q_coeff = [cast(x) for x in f_row], [cast(x) for x in q_row]
            with np.errstate(all=errors):
                values = (p.f(60.0, a), p.q(a), p.tau(60.0, a))
            reports = [(u.object, u.exc_type, str(u.exc_value)) for u in unraisable]
            unraisable.clear()
            results.append((np.array(values), reports))
        np.testing.assert_array_equal(results[0][0], results[1][0])
        assert results[0][1] == results[1][1]
