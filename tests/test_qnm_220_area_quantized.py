"""QNM_220_area_quantized: the (2, 2, 0) spectrum under quantisation of the horizon area."""

import copy
import ctypes
import gc
import pickle
import sys
import types
import weakref

import lal
import numpy as np
import pytest

import Tavlin.waveform as wf
from conftest import native_method

OPTIMISED = bool(sys.flags.optimize)
D = ctypes.c_double
QA = wf.QNM_220_area_quantized


def prefactor_freq(M):
    """K(M)/(2 pi) in the providers' order of operations."""
    return (lal.C_SI * lal.C_SI * lal.C_SI) / (2.0 * np.pi * lal.G_SI * M * lal.MSUN_SI)


def f_QA(M, a, alpha):
    s = 1.0 - a * a
    return prefactor_freq(M) * (alpha * np.sqrt(s) + 8 * np.pi * a * 2.0) / (16 * np.pi * (1 + np.sqrt(s)))


def reported(unraisable):
    return [(u.object.rsplit(".", 1)[1], u.exc_type) for u in unraisable]


@pytest.fixture
def p():
    return QA(2, 2, 0)


# ---- Values ------------------------------------------------------------------

@pytest.mark.parametrize("M, a, alpha", [(60.0, 0.7, 0.1), (10.0, 0.0, 4.0 * np.log(3)), (150.0, 0.99, 8.0),
                                         (60.0, -0.3, 1.0)])
def test_values_follow_the_area_quantised_formulas(p, M, a, alpha):
    q1, q2, q3 = wf.QNM_fit(2, 2, 0).q_coeff
    assert p.f_QA(M, a, alpha) == f_QA(M, a, alpha)
    assert p.q_GR(a) == q1 + q2 * (1.0 - a) ** q3
    assert p.tau_QA(M, a, alpha) == p.q_GR(a) / (np.pi * f_QA(M, a, alpha))


@pytest.mark.parametrize("a, alpha, expected", [
    (0.0, 0.3, lambda pf, a, alpha: pf * alpha / (32 * np.pi)),
    (1.0, 0.3, lambda pf, a, alpha: pf),
    (1.0, 50.0, lambda pf, a, alpha: pf),
    (0.6, 0.0, lambda pf, a, alpha: pf * a / (1 + np.sqrt(1 - a * a))),
])
def test_limits_of_the_frequency(p, a, alpha, expected):
    assert p.f_QA(60.0, a, alpha) == pytest.approx(expected(prefactor_freq(60.0), a, alpha), rel=1e-14)


def test_the_mode_index_does_not_enter_the_frequency():
    if not OPTIMISED:
        pytest.skip("other modes are refused unless assertions are off")
    other, p = QA(3, 3, 0), QA(2, 2, 0)
    assert other.q_coeff_GR == wf.QNM_fit(3, 3, 0).q_coeff
    assert other.f_QA(60.0, 0.7, 0.1) == p.f_QA(60.0, 0.7, 0.1)
    assert other.q_GR(0.7) == wf.QNM_fit(3, 3, 0).q(0.7)


@pytest.mark.filterwarnings("ignore:divide by zero encountered in scalar power:RuntimeWarning")
def test_q_GR_reads_the_shared_kerr_row(p):
    assert p.q_coeff_GR is wf.QNM_fit(2, 2, 0).q_coeff
    assert p.q_GR(1.0) == np.inf   # q3 < 0 in the Kerr fits: a zero base gives +inf
    p.q_coeff_GR = [2.0, 5.0, 1.0]
    assert p.q_GR(1.0) == 2.0
    assert p.tau_QA(60.0, 0.7, 0.1) == p.q_GR(0.7) / (np.pi * p.f_QA(60.0, 0.7, 0.1))


def test_negative_mass_gives_negative_values(p):
    assert p.f_QA(-60.0, 0.7, 0.1) == -p.f_QA(60.0, 0.7, 0.1)
    assert p.tau_QA(-60.0, 0.7, 0.1) == -p.tau_QA(60.0, 0.7, 0.1)


def test_constants_are_looked_up_in_the_namespace_at_every_call(p, monkeypatch):
    f = p.f_QA(60.0, 0.7, 0.1)
    monkeypatch.setattr(wf, "lal", types.SimpleNamespace(C_SI=lal.C_SI, G_SI=lal.G_SI * 2, MSUN_SI=lal.MSUN_SI))
    assert p.f_QA(60.0, 0.7, 0.1) == pytest.approx(f / 2, rel=1e-15)
    fake_np = types.SimpleNamespace(pi=np.pi, sqrt=lambda s: np.sqrt(s) * 0)
    monkeypatch.setattr(wf, "np", fake_np)   # alpha term gone, denominator 16 pi
    assert p.f_QA(60.0, 0.7, 0.1) == pytest.approx(prefactor_freq(60.0) / 2 * 0.7, rel=1e-14)


# ---- Ignored exceptions --------------------------------------------------------

def _set(value):
    return lambda p: setattr(p, "q_coeff_GR", value)


@pytest.mark.parametrize("prepare, call, result, reports", [
    (None, lambda p: p.f_QA(0.0, 0.5, 0.1), 0.0, [("f_QA", ZeroDivisionError)]),
    (None, lambda p: p.tau_QA(0.0, 0.5, 0.1), 0.0, [("f_QA", ZeroDivisionError), ("tau_QA", ZeroDivisionError)]),
    (_set(None), lambda p: p.q_GR(0.5), 0.0, [("q_GR", TypeError)]),
    (_set([1.0, 2.0]), lambda p: p.q_GR(0.5), 0.0, [("q_GR", IndexError)]),
    # 0.0 divided by pi f_QA: no error of tau_QA's own.
    (_set(None), lambda p: p.tau_QA(60.0, 0.5, 0.1), 0.0, [("q_GR", TypeError)]),
    # f_QA is asked first, then q_GR.
    (_set(None), lambda p: p.tau_QA(0.0, 0.5, 0.1), 0.0,
     [("f_QA", ZeroDivisionError), ("q_GR", TypeError), ("tau_QA", ZeroDivisionError)]),
    (_set([1.0, 1.0, 0.5]), lambda p: p.q_GR(1.5), 0.0, [("q_GR", TypeError)]),   # complex power
    (_set(None), lambda p: p.f_QA(60.0, 0.5, 0.1), f_QA(60.0, 0.5, 0.1), []),
])
def test_errors_inside_the_methods_are_ignored(p, unraisable, prepare, call, result, reports):
    if prepare:
        prepare(p)
    assert call(p) == result
    assert reported(unraisable) == reports


@pytest.mark.parametrize("name, reports", [
    ("lal", [("f_QA", NameError), ("tau_QA", ZeroDivisionError)]),
    ("np", [("f_QA", NameError), ("tau_QA", NameError)]),
])
def test_a_missing_module_name_is_an_ignored_error(p, unraisable, monkeypatch, name, reports):
    monkeypatch.delattr(wf, name)
    assert p.tau_QA(60.0, 0.5, 0.1) == 0.0
    assert reported(unraisable) == reports


@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt:RuntimeWarning")
def test_spin_beyond_one_gives_nan(p):
    assert np.isnan(p.f_QA(60.0, 1.5, 0.1))


# ---- Construction ----------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [((2, 2, 0), {}), ((), dict(l_QA=2, m_QA=2, n_QA=0)),
                                          ((2.7, 2.0), dict(n_QA=0)), ((np.uint8(2), 2, False), {})])
def test_construction(args, kwargs):
    p = QA(*args, **kwargs)
    assert (p.l_QA, p.m_QA, p.n_QA) == (2, 2, 0)
    assert p.q_coeff_GR is wf.QNM_fit(2, 2, 0).q_coeff


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((2, 2), {}, TypeError, "__cinit__() takes exactly 3 positional arguments (2 given)"),
    ((2, 2, 0, 0), {}, TypeError, "__cinit__() takes exactly 3 positional arguments (4 given)"),
    ((2, 2, 0, 0), dict(l_QA=2), TypeError, "__cinit__() takes exactly 3 positional arguments (4 given)"),
    ((2,), dict(n_QA=0), TypeError, "__cinit__() takes exactly 3 positional arguments (1 given)"),
    ((2, 2, 0), dict(l=2), TypeError, "__cinit__() got an unexpected keyword argument 'l'"),
    ((2, 2, 0), dict(m_QA=2), TypeError, "__cinit__() got multiple values for keyword argument 'm_QA'"),
    ((2, 2), dict(m_QA=2), TypeError, "__cinit__() takes exactly 3 positional arguments (2 given)"),
    # Conversions come before the lookup and the mode check.
    ((-2, 2, 0), {}, OverflowError, "can't convert negative value to unsigned int"),
    ((2, 2, 2**32), {}, OverflowError, "value too large to convert to unsigned int"),
    ((2, -2**31 - 1, 0), {}, OverflowError, "value too large to convert to int"),
    ((2, 2, "0"), {}, TypeError, "an integer is required"),
])
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        QA(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("mode", [(3, 3, 0), (2, 2, 1), (2, -2, 0)])
def test_only_the_220_mode_is_accepted_unless_optimised(mode):
    if OPTIMISED:
        assert (QA(*mode).l_QA, QA(*mode).m_QA, QA(*mode).n_QA) == mode
        return
    with pytest.raises(AssertionError) as e:
        QA(*mode)
    assert str(e.value) == "The QNM coming from quantized are valid only for the 220 mode."


@pytest.mark.parametrize("mode", [(5, 5, 0), (2, 3, 0)])
def test_a_mode_without_fits_is_a_key_error_before_the_mode_check(mode):
    with pytest.raises(KeyError) as e:
        QA(*mode)
    assert e.value.args == (mode,)


# ---- Python-visible methods --------------------------------------------------------

@pytest.mark.parametrize("method, doc", [
    ("f_QA", "QNM_220_area_quantized.f_QA(self, double M, double a, double alpha) -> double"),
    ("q_GR", "QNM_220_area_quantized.q_GR(self, double a) -> double"),
    ("tau_QA", "QNM_220_area_quantized.tau_QA(self, double M, double a, double alpha) -> double"),
])
def test_docstrings(method, doc):
    assert getattr(QA, method).__doc__ == doc


@pytest.mark.parametrize("call, message", [
    (lambda p: p.f_QA(60.0, 0.7), "f_QA() takes exactly 3 positional arguments (2 given)"),
    (lambda p: p.tau_QA(60.0, alpha=0.7), "tau_QA() takes exactly 3 positional arguments (1 given)"),
    (lambda p: p.tau_QA(60.0, 0.7, 0.1, 1), "tau_QA() takes exactly 3 positional arguments (4 given)"),
    (lambda p: p.f_QA(60.0, 0.7, 0.1, M=1), "f_QA() got multiple values for keyword argument 'M'"),
    (lambda p: p.f_QA(60.0, 0.7, M=1), "f_QA() takes exactly 3 positional arguments (2 given)"),
    (lambda p: p.f_QA(60.0, 0.7, 0.1, Q=1), "f_QA() got an unexpected keyword argument 'Q'"),
    (lambda p: p.tau_QA(60.0, 0.7, []), "must be real number, not list"),
    (lambda p: p.q_GR(a=0.5), "QNM_220_area_quantized.q_GR() takes no keyword arguments"),
    (lambda p: p.q_GR("0.5"), "must be real number, not str"),
])
def test_argument_errors_raise(p, call, message):
    with pytest.raises(TypeError) as e:
        call(p)
    assert str(e.value) == message


def test_keywords(p):
    assert p.tau_QA(M=60.0, a=0.7, alpha=0.1) == p.tau_QA(60, 0.7, 0.1)
    assert p.f_QA(60.0, alpha=0.1, a=0.7) == p.f_QA(60.0, 0.7, 0.1)


# ---- Overrides and native calls ----------------------------------------------------

f_native = native_method(QA, 0, D, D, D, D)
q_native = native_method(QA, 1, D, D)
tau_native = native_method(QA, 2, D, D, D, D)


class TripleQ(QA):
    def q_GR(self, a):
        return 3 * super().q_GR(a)


class HalfF(QA):
    def f_QA(self, M, a, alpha):
        return super().f_QA(M, a, alpha) / 2


def test_overrides_change_tau_from_python_and_natively():
    base = QA(2, 2, 0)
    tau = base.tau_QA(60.0, 0.7, 0.1)
    for sub, factor in ((TripleQ(2, 2, 0), 3), (HalfF(2, 2, 0), 2)):
        assert sub.tau_QA(60.0, 0.7, 0.1) == pytest.approx(factor * tau, rel=1e-15)
        assert tau_native(sub, 60.0, 0.7, 0.1, 0) == pytest.approx(factor * tau, rel=1e-15)
    half = HalfF(2, 2, 0)
    assert half.f_QA(60.0, 0.7, 0.1) == base.f_QA(60.0, 0.7, 0.1) / 2   # no recursion
    assert f_native(half, 60.0, 0.7, 0.1, 0) == base.f_QA(60.0, 0.7, 0.1) / 2
    assert f_native(half, 60.0, 0.7, 0.1, 1) == base.f_QA(60.0, 0.7, 0.1)
    assert q_native(TripleQ(2, 2, 0), 0.7, 0) == 3 * base.q_GR(0.7)
    assert f_native(base, 60.0, 0.7, 0.1, 0) == base.f_QA(60.0, 0.7, 0.1)


def test_a_failing_override_is_an_ignored_error_of_its_method(unraisable):
    class Sub(QA):
        def f_QA(self, M, a, alpha):
            raise RuntimeError("no spectrum")

    assert Sub(2, 2, 0).tau_QA(60.0, 0.7, 0.1) == 0.0
    assert reported(unraisable) == [("f_QA", RuntimeError), ("tau_QA", ZeroDivisionError)]


def test_overrides_added_later_are_seen():
    class Sub(QA):
        pass

    p = Sub(2, 2, 0)
    tau = tau_native(p, 60.0, 0.7, 0.1, 0)
    Sub.q_GR = lambda self, a: 0.0
    assert tau_native(p, 60.0, 0.7, 0.1, 0) == 0.0
    del Sub.q_GR
    assert p.tau_QA(60.0, 0.7, 0.1) == tau


# ---- Attributes, collection, pickling ------------------------------------------------

def test_attributes_store_without_recomputing(p):
    values = p.f_QA(60.0, 0.7, 0.1), p.q_GR(0.7)
    p.m_QA, p.l_QA, p.n_QA = 3, 7, 1.9
    assert (p.l_QA, p.m_QA, p.n_QA) == (7, 3, 1)
    assert (p.f_QA(60.0, 0.7, 0.1), p.q_GR(0.7)) == values
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        p.n_QA = -1
    assert p.n_QA == 1
    del p.q_coeff_GR
    assert p.q_coeff_GR is None


@pytest.mark.parametrize("attr", ["l_QA", "m_QA", "n_QA"])
def test_numeric_attributes_cannot_be_deleted(p, attr):
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(p, attr)


def test_a_cycle_through_the_row_is_collected():
    class Token:
        pass

    p, token = QA(2, 2, 0), Token()
    alive = weakref.ref(token)
    p.q_coeff_GR = [p, token]
    assert any(r is p.q_coeff_GR for r in gc.get_referents(p))
    del p, token
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, lambda p: p.__setstate__(None)])
def test_pickling_and_copying_are_refused(p, copier):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        copier(p)
