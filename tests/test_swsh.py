"""SWSH, the spin-weighted spherical harmonic -sY_lm: values against independent
evaluations, the initialiser and its failures, attributes, ignored exceptions and
Python-subclass overrides."""

import cmath
import math

import lal
import numpy as np
import pytest
import scipy.special

import Tavlin.waveform as wf
from Tavlin.waveform import SWSH

ANGLES = [(0.0, 0.0), (0.3, 0.7), (math.pi / 2, 0.0), (1.1, 2.5), (2.1, -1.2), (math.pi - 1e-3, 4.0),
          (math.pi, 1.0)]
N22 = math.sqrt(5 / (4 * math.pi))
N11 = math.sqrt(3 / (4 * math.pi))


def wigner_d(l, beta):
    """d^l_{m'm}(beta) = <l m'| exp(-i beta J_y) |l m>, indexed [l - m', l - m].

    Built from the eigenvectors of J_y, whose eigenvalues are the integers -l..l,
    so it shares nothing with the factorial sum under test.
    """
    ms = np.arange(l, -l - 1, -1)
    raising = np.zeros((2 * l + 1, 2 * l + 1))
    for i in range(1, 2 * l + 1):
        raising[i - 1, i] = math.sqrt(l * (l + 1) - ms[i] * (ms[i] + 1))
    values, vectors = np.linalg.eigh((raising - raising.T) / 2j)
    return (vectors @ np.diag(np.exp(-1j * beta * values)) @ vectors.conj().T).real


def reference(s, l, m, theta, phi):
    """-sY_lm = (-1)^s sqrt((2l+1)/(4 pi)) d^l_{m,s}(theta) e^{i m phi}."""
    return (-1) ** s * math.sqrt((2 * l + 1) / (4 * math.pi)) * wigner_d(l, theta)[l - m, l - s] * cmath.exp(
        1j * m * phi)


def modes(s, lmax=8):
    return [(l, m) for l in range(abs(s), lmax + 1) for m in range(-l, l + 1)]


# ---- Values -------------------------------------------------------------------

@pytest.mark.parametrize("s", [0, 1, 2, -2])
def test_agrees_with_wigner_d_for_all_modes_up_to_l_8(s):
    for l, m in modes(s):
        harmonic = SWSH(s, l, m)
        for theta, phi in ANGLES:
            assert abs(harmonic(theta, phi) - reference(s, l, m, theta, phi)) < 1e-12, (l, m, theta, phi)


def test_tensor_harmonics_agree_with_lal():
    # lal gives spin weight -2, which SWSH(2, l, m) returns.
    for l, m in modes(2):
        harmonic = SWSH(2, l, m)
        for theta, phi in ANGLES:
            expected = lal.SpinWeightedSphericalHarmonic(theta, phi, -2, l, m)
            assert abs(harmonic(theta, phi) - expected) < 1e-12, (l, m, theta, phi)


def test_scalar_harmonics_agree_with_scipy():
    for l, m in modes(0):
        harmonic = SWSH(0, l, m)
        for theta, phi in ANGLES:
            assert abs(harmonic(theta, phi) - scipy.special.sph_harm_y(l, m, theta, phi)) < 1e-12


@pytest.mark.parametrize("s, l, m, prefactor, value", [
    (2, 2, 2, 24 * N22, lambda t, p: N22 * math.cos(t / 2) ** 4 * cmath.exp(2j * p)),
    (2, 2, -2, 24 * N22, lambda t, p: N22 * math.sin(t / 2) ** 4 * cmath.exp(-2j * p)),
    (0, 0, 0, 1 / math.sqrt(4 * math.pi), lambda t, p: 1 / math.sqrt(4 * math.pi)),
    (1, 1, 1, -2 * N11, lambda t, p: -N11 * math.cos(t / 2) ** 2 * cmath.exp(1j * p)),
    (-2, 2, 2, 24 * N22, lambda t, p: N22 * math.sin(t / 2) ** 4 * cmath.exp(2j * p)),
])
def test_closed_forms_of_the_lowest_modes(s, l, m, prefactor, value):
    harmonic = SWSH(s, l, m)
    assert (harmonic.s, harmonic.l, harmonic.m) == (s, l, m)
    assert harmonic.swsh_prefactor == pytest.approx(prefactor, rel=1e-15)
    for theta, phi in ANGLES:
        assert harmonic(theta, phi) == pytest.approx(value(theta, phi), rel=1e-14, abs=1e-16)
        assert harmonic.evaluate(theta, phi) == harmonic(theta, phi)


def test_special_points():
    value = SWSH(2, 2, 2)(0.0, 0.0)
    assert value.real == pytest.approx(N22, rel=1e-15) and value.imag == 0.0
    assert SWSH(2, 2, 2)(math.pi / 2, 0.0) == pytest.approx(N22 / 4, rel=1e-15)
    assert SWSH(2, 2, -2)(0.0, 0.3) == 0j


def test_exact_factorials_reach_l_57():
    # At theta = 0 only the k = 0 term survives; (l!)^4 is far beyond 2^53.
    assert SWSH(0, 57, 0)(0.0, 0.0) == pytest.approx(math.sqrt(115 / (4 * math.pi)), rel=1e-14)
    with pytest.raises(OverflowError):
        SWSH(0, 58, 0)


# ---- Initialiser ----------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((2, 2), {}, TypeError, "__init__() takes exactly 3 positional arguments (2 given)"),
    ((2, 2, 2, 2), {}, TypeError, "__init__() takes exactly 3 positional arguments (4 given)"),
    ((), {"s": 2, "m": 2}, TypeError, "__init__() takes exactly 3 positional arguments (1 given)"),
    ((2,), {"l": 2, "m": 2, "n": 0}, TypeError, "__init__() got an unexpected keyword argument 'n'"),
    ((2, 2), {"m": 2, "s": 2}, TypeError, "__init__() got multiple values for keyword argument 's'"),
    ((2, 2, "2"), {}, TypeError, "an integer is required"),
    ((2, 2 ** 31, 2), {}, OverflowError, "value too large to convert to int"),
    ((2, 2, 3), {}, ValueError, None),
    ((3, 2, 0), {}, ValueError, None),
])
def test_initialiser_refuses(args, kwargs, error, message):
    with pytest.raises(error) as info:
        SWSH(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_initialiser_converts_and_takes_keywords():
    expected = SWSH(2, 2, 2)
    for harmonic in (SWSH(2.9, 2, 2), SWSH(m=2, l=2, s=2), SWSH(True + 1, 2, np.int64(2))):
        assert (harmonic.s, harmonic.l, harmonic.m, harmonic.swsh_prefactor) == (2, 2, 2, expected.swsh_prefactor)


def test_factorials_come_from_the_module_fact_in_order(monkeypatch):
    calls = []

    def fact(n):
        calls.append(n)
        return math.factorial(n)

    monkeypatch.setattr(wf, "fact", fact)
    harmonic = SWSH(1, 3, 2)
    assert calls == [5, 1, 4, 2]  # l+m, l-m, l+s, l-s
    calls.clear()
    harmonic(0.4, 0.1)
    assert calls == [1, 4, 1, 0, 2, 3, 0, 1]  # k, l+m-k, l-s-k, s-m+k for k = 1, 2
    calls.clear()
    with pytest.raises(ValueError):
        SWSH(3, 2, 0)
    assert calls == [2, 2, 5, -1]  # the first negative argument raises


OVERFLOW = "int too large to convert to float"
NEGATIVE = "factorial() not defined for negative values"


@pytest.mark.parametrize("s, l, m, error, message", [
    (0, 3 * 10 ** 5, 0, OverflowError, OVERFLOW),
    (0, 2 ** 31 - 1, 0, OverflowError, OVERFLOW),
    (0, 10 ** 9, 10 ** 9 + 1, ValueError, NEGATIVE),          # l-m < 0 after a huge l+m
    (2 ** 31 - 1, 2 ** 31 - 1, 0, ValueError, NEGATIVE),      # l+s wraps, after two huge ones
])
def test_huge_indices_fail_without_computing_their_factorials(s, l, m, error, message):
    with pytest.raises(error) as info:
        SWSH(s, l, m)
    assert str(info.value) == message


def test_near_the_largest_double_the_exact_product_decides():
    # Around l = 57 the products straddle the largest double, some within a
    # factor e of it.
    for s in (0, 2):
        for l in range(50, 66):
            for m in range(-l, l + 1):
                F = math.prod(math.factorial(n) for n in (l + m, l - m, l + s, l - s))
                try:
                    expected = (math.sqrt((2 * l + 1) / (4.0 * math.pi)) * (-1) ** s) * math.sqrt(float(F))
                except OverflowError:
                    with pytest.raises(OverflowError, match=OVERFLOW):
                        SWSH(s, l, m)
                else:
                    assert SWSH(s, l, m).swsh_prefactor == expected, (s, l, m)


def test_a_rebound_fact_is_called_for_huge_indices_too(monkeypatch):
    calls = []
    monkeypatch.setattr(wf, "fact", lambda n: calls.append(n) or 1)
    l = 3 * 10 ** 5
    assert SWSH(0, l, 0).swsh_prefactor == math.sqrt((2 * l + 1) / (4.0 * math.pi))
    assert calls == [l] * 4


def test_failed_prefactor_keeps_the_new_indices_and_the_old_prefactor():
    harmonic = SWSH(2, 2, 2)
    with pytest.raises(ValueError):
        harmonic.__init__(2, 2, 3)
    assert (harmonic.s, harmonic.l, harmonic.m, harmonic.swsh_prefactor) == (2, 2, 3, 24 * N22)
    harmonic.__init__(0, 0, 0)
    assert harmonic.swsh_prefactor == 1 / math.sqrt(4 * math.pi)

    fresh = SWSH.__new__(SWSH)
    with pytest.raises(OverflowError):
        fresh.__init__(0, 58, 0)
    assert (fresh.l, fresh.swsh_prefactor) == (58, 0.0)


def test_failed_lookups_pass_out_of_the_initialiser(monkeypatch):
    monkeypatch.delattr(wf, "np")
    with pytest.raises(NameError, match="'np'"):
        SWSH(2, 2, 2)


# ---- Creation and attributes ------------------------------------------------------

def test_new_objects_are_zero_and_evaluate_to_zero(unraisable):
    harmonic = SWSH.__new__(SWSH, 1, 2, extra=3)
    assert (harmonic.l, harmonic.m, harmonic.s, harmonic.swsh_prefactor) == (0, 0, 0, 0.0)
    assert all(harmonic(theta, phi) == 0j for theta, phi in ANGLES)
    assert unraisable == []


def test_attribute_writes_recompute_nothing(unraisable):
    harmonic = SWSH(2, 2, 2)
    harmonic.l = 3
    assert harmonic.swsh_prefactor == 24 * N22
    # The l = 3 sum with the l = 2 normalisation.
    scale = harmonic.swsh_prefactor / SWSH(2, 3, 2).swsh_prefactor
    assert harmonic(0.7, 0.4) == pytest.approx(scale * reference(2, 3, 2, 0.7, 0.4), rel=1e-13)

    harmonic = SWSH(2, 2, 2)
    harmonic.m = 5  # ki = 3 > kf = 0: an empty sum
    assert harmonic(0.7, 0.4) == 0j
    assert unraisable == []


@pytest.mark.parametrize("name", ["l", "m", "s", "swsh_prefactor"])
def test_attributes_refuse_deletion_and_bad_values(name):
    harmonic = SWSH(2, 2, 2)
    before = getattr(harmonic, name)
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(harmonic, name)
    with pytest.raises(TypeError):
        setattr(harmonic, name, "1")
    assert getattr(harmonic, name) == before
    setattr(harmonic, name, 1)
    assert getattr(harmonic, name) == 1


# ---- Calling -------------------------------------------------------------------------

@pytest.mark.parametrize("method, name", [(lambda h: h, "__call__"), (lambda h: h.evaluate, "evaluate")])
def test_call_and_evaluate_arguments(method, name):
    f = method(SWSH(2, 2, 1))
    assert f(theta=0.3, phi=0.2) == f(phi=0.2, theta=0.3) == f(0.3, 0.2)
    assert f(1, np.float32(2)) == f(1.0, 2.0)
    with pytest.raises(TypeError) as info:
        f(0.3)
    assert str(info.value) == f"{name}() takes exactly 2 positional arguments (1 given)"
    with pytest.raises(TypeError):
        f("0.3", 0.2)


@pytest.mark.parametrize("break_it, error", [
    (lambda mp, h: mp.delattr(wf, "np"), NameError),
    (lambda mp, h: mp.delattr(wf, "fact"), NameError),
    (lambda mp, h: setattr(h, "l", 200), OverflowError),  # 200!^2 is no double
    (lambda mp, h: setattr(h, "l", 2 ** 31 - 1), OverflowError),
])
def test_errors_inside_evaluate_are_ignored(monkeypatch, unraisable, break_it, error):
    import sys

    harmonic = SWSH(0, 0, 0)
    break_it(monkeypatch, harmonic)
    assert harmonic(0.3, 0.2) == 0j
    assert harmonic.evaluate(0.3, 0.2) == 0j
    assert len(unraisable) == 2
    assert all(isinstance(u.exc_value, error) and u.object == "Tavlin.waveform.SWSH.evaluate" for u in unraisable)
    assert sys.last_value is unraisable[-1].exc_value


# ---- Python subclasses ----------------------------------------------------------------

def test_overrides_are_reached_by_the_instance_call():
    seen = []

    class Shifted(SWSH):
        def evaluate(self, theta, phi):
            seen.append((theta, phi))
            return SWSH.evaluate(self, theta, phi) + 1

    harmonic = Shifted(2, 2, 2)
    base = SWSH(2, 2, 2)(0.3, 0.2)
    assert harmonic(0.3, 0.2) == base + 1
    assert SWSH.evaluate(harmonic, 0.3, 0.2) == base
    harmonic(1, 2)
    assert seen == [(0.3, 0.2), (1.0, 2.0)] and all(type(a) is float for pair in seen for a in pair)


@pytest.mark.parametrize("override, expected, error", [
    (lambda self, t, p: 0.5, 0.5 + 0j, None),
    (lambda self, t, p: np.complex128(1 - 2j), 1 - 2j, None),
    (lambda self, t, p: 1 / 0, 0j, ZeroDivisionError),
    (lambda self, t, p: "1j", 0j, TypeError),
])
def test_override_results_are_converted_or_ignored(unraisable, override, expected, error):
    Overridden = type("Overridden", (SWSH,), {"evaluate": override})
    assert Overridden(2, 2, 2)(0.3, 0.2) == expected
    assert [type(u.exc_value) for u in unraisable] == ([error] if error else [])


def test_overrides_added_later_are_found():
    class Plain(SWSH):
        pass

    first, second = Plain(2, 2, 2), Plain(2, 2, 2)
    base = SWSH(2, 2, 2)(0.3, 0.2)
    assert first(0.3, 0.2) == base and second(0.3, 0.2) == base
    second.evaluate = lambda theta, phi: 3j  # the instance dictionary changes
    assert second(0.3, 0.2) == 3j and first(0.3, 0.2) == base
    Plain.evaluate = lambda self, theta, phi: 7  # the class dictionary changes
    assert first(0.3, 0.2) == 7


def test_class_shape():
    Py_TPFLAGS_HAVE_GC = 1 << 14
    assert not SWSH.__flags__ & Py_TPFLAGS_HAVE_GC
    assert not hasattr(SWSH(2, 2, 2), "__dict__")
    assert "for gravitational perturbation s=2 must be passed" in SWSH.__doc__
    assert SWSH.evaluate.__doc__ == "SWSH for angles theta [0,pi] and phi [0,2pi]"

    finalised = []

    class Finalised(SWSH):
        def __init__(self, tag):
            super().__init__(2, 2, 2)
            self.tag = tag

        def __del__(self):
            finalised.append(self.tag)

    obj = Finalised("a")
    assert obj.l == 2
    del obj
    assert finalised == ["a"]


@pytest.mark.parametrize("s, l, m", [(2, 2, 2), (2, 3, -1), (-2, 5, 4), (0, 10, 0), (2, 11, 9), (1, 16, -16),
                                     (0, 20, 0), (2, 21, 3), (0, 40, 7)])
def test_the_standard_factorial_gives_what_its_calls_give(monkeypatch, s, l, m):
    # Products on both sides of 2^64 and 2^128, arguments on both sides of 20.
    standard = SWSH(s, l, m)
    values = [standard(theta, 0.7) for theta in (0.3, 1.9)]
    monkeypatch.setattr(wf, "fact", lambda n: math.factorial(n))
    called = SWSH(s, l, m)
    assert called.swsh_prefactor == standard.swsh_prefactor
    assert [called(theta, 0.7) for theta in (0.3, 1.9)] == values
