"""TEOBPM: construction and fit coefficients, the multipole model, waveform and
the fit-function methods, checked against the fits of Tavlin.eob_utils called
directly and against NumPy evaluations of the template written here."""

import ctypes
import gc
import math
import mmap
import pickle
import sys
from fractions import Fraction

import lal
import numpy as np
import pytest

import Tavlin.eob_utils as eob_utils
import Tavlin.waveform as wf
from conftest import capi_function, check_raises, collects_cycle, native_method, run_python

ASSERTS = sys.flags.optimize == 0
UNITS = lal.MSUN_SI * lal.G_SI / (lal.PC_SI * 1e6 * lal.C_SI ** 2)
FIT = {name: capi_function(eob_utils, name) for name in eob_utils.__pyx_capi__}
PHASES = {(2, 2): 0.4}

# (m1, m2, chi1, chi2): equal mass non-spinning, q = 3 aligned, a negative spin.
BINARIES = [(30.0, 30.0, 0.0, 0.0), (45.0, 15.0, 0.6, 0.4), (36.0, 29.0, -0.7, 0.2)]


def model(m1=36.0, m2=29.0, chi1=0.3, chi2=-0.2, tgr=None, **kw):
    kw.setdefault("single_mode", 1)
    return wf.TEOBPM(kw.pop("t0", 0.0), m1, m2, chi1, chi2, kw.pop("phases", PHASES), kw.pop("r", 400.0),
                     kw.pop("iota", 0.6), kw.pop("phi", 0.3), tgr, **kw)


@pytest.fixture
def times():
    """4096 Hz samples from 10 ms before t0 on."""
    return np.arange(1024) / 4096.0 - 0.01


def multipole_reference(m, t, tlm, philm, key=(2, 2)):
    """nu A e^(i Phi) from the coefficient dictionary, as whole-array NumPy."""
    c = m.fit_coefficients[key]
    tau = (t - tlm) / (m.Mf * lal.MTSUN_SI)
    on = t >= tlm
    tau = np.where(on, tau, 0.0)
    decay = np.exp(-c["alpha1"] * tau)
    envelope = c["a1"] * np.tanh(c["a2"] * tau + c["a3"]) + c["a4"]
    bracket = (1 + c["p3"] * np.exp(-c["p2"] * tau) + c["p4"] * np.exp(-2 * c["p2"] * tau)) / (1 + c["p3"] + c["p4"])
    phase = -(philm + c["omega1"] * tau + c["p1"] * np.log(bracket))
    return np.where(on, m.nu * decay * envelope * np.exp(1j * phase), 0)


def relative_error(h, r):
    """Largest per-sample deviation relative to the envelope, max |r| (zero samples must match exactly)."""
    assert np.array_equal(h == 0, r == 0)
    return np.max(np.abs(h - r), initial=0.0) / np.max(np.abs(r), initial=1.0)


class DoubleView(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_ssize_t), ("stride", ctypes.c_ssize_t),
                ("owner", ctypes.c_void_p)]


def view(t, stride=8, size=None):
    return DoubleView(t.ctypes.data, len(t) if size is None else size, stride)


NATIVE_SETUP = native_method(wf.TEOBPM, 0, ctypes.py_object, ctypes.c_int, ctypes.c_int, dispatch_flag=False)
NATIVE_MULTIPOLE = native_method(wf.TEOBPM, 3, ctypes.py_object, DoubleView, ctypes.c_double, ctypes.c_double,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_int, dispatch_flag=False)
NATIVE_WAVEFORM = native_method(wf.TEOBPM, 4, ctypes.py_object, DoubleView, dispatch_flag=False)


# ---- Construction ---------------------------------------------------------------------


def expected_coefficients(m, l=2, mm=2, domega=0.0, dtau=0.0):
    """The coefficient dictionary from the fits, written out independently."""
    omg1 = FIT["_omega1"](m.af, l, mm) * (1 + domega)
    alph1 = FIT["_alpha1"](m.af, l, mm) / (1 + dtau)
    alph21 = FIT["_alpha21"](m.af, l, mm)
    omg_peak = FIT["_omega_peak"](m.nu, m.X12, m.Shat, m.aK, l, mm)
    A_peak = FIT["_amplitude_peak"](m.nu, m.X12, m.Shat, m.a12, m.Sbar, m.aK, omg_peak, l, mm)
    Domg = FIT["_dOmega"](omg1, m.Mf / m.M, omg_peak)
    c3A = FIT["_c3_A"](m.nu, m.X12, m.Shat, m.a12, l, mm)
    c1A = A_peak * alph1 * math.cosh(c3A) ** 2 / (0.5 * alph21)
    c3p, c4p = FIT["_c3_phi"](m.nu, m.X12, m.Shat, l, mm), FIT["_c4_phi"](m.nu, m.X12, m.Shat, l, mm)
    return {"a1": c1A, "a2": 0.5 * alph21, "a3": c3A, "a4": A_peak - c1A * math.tanh(c3A),
            "p1": Domg * (1 + c3p + c4p) / (alph21 * (c3p + 2 * c4p)), "p2": alph21, "p3": c3p, "p4": c4p,
            "omega1": omg1, "alpha1": alph1}


def close(d, e, rel=1e-14):
    assert list(d) == list(e)
    for k in e:
        assert d[k] == pytest.approx(e[k], rel=rel, abs=0), k


def test_construction_orders_the_bodies_and_computes_the_binary():
    m = wf.TEOBPM(0.5, 10, 30, 0.1, 0.5, PHASES, 400, 0.6, 0.3, None, single_mode=1)
    assert (m.t0, m.m1, m.m2, m.s1z, m.s2z, m.M, m.r, m.iota, m.phi) == (0.5, 30, 10, 0.5, 0.1, 40, 400, 0.6, 0.3)
    assert (m.single_l, m.single_m, m.single_mode, m.geom) == (2, 2, 1, 0)
    assert m.phases is PHASES and m.TGR_params is None
    assert m.multipoles == [(2, 2)] and all(type(x) is int for x in m.multipoles[0])
    args = (30.0, 10.0, 0.5, 0.1)
    assert (m.nu, m.X12) == (FIT["_sym_mass_ratio"](30.0, 10.0), FIT["_X_12"](30.0, 10.0))
    assert (m.Shat, m.a12, m.Sbar, m.aK, m.Mf) == tuple(
        FIT[f](*args) for f in ("_S_hat", "_a_12", "_S_bar", "_a_K", "_JimenezFortezaRemnantMass"))
    assert m.af == FIT["_JimenezFortezaRemnantSpin"](m.nu, 0.5, 0.1)
    assert list(m.fit_coefficients) == [(2, 2)]
    close(m.fit_coefficients[(2, 2)], expected_coefficients(m))
    # Equal masses keep their order, spins included.
    e = model(30.0, 30.0, 0.1, 0.7)
    assert (e.s1z, e.s2z) == (0.1, 0.7)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "__cinit__() takes at least 10 positional arguments (0 given)"),
    ((0,) * 15, {}, TypeError, "__cinit__() takes at most 14 positional arguments (15 given)"),
    ((0.0, 30, 20), dict(chi1=0, chi2=0, phases={}, r=1, iota=0, TGR_params=None), TypeError,
     "__cinit__() takes at least 10 positional arguments (8 given)"),
    ((0.0, 30, 20, 0, 0, {}, 1, 0, 0, None), {"spin": 1}, TypeError,
     "__cinit__() got an unexpected keyword argument 'spin'"),
    ((0.0, 30, 20, 0, 0, {}, 1, 0, 0, None), {"m1": 1}, TypeError,
     "__cinit__() got multiple values for keyword argument 'm1'"),
    ((0.0, 30, 20, 0, 0, {}, 1, 0, 0, None), {1: 1}, TypeError, "__cinit__() keywords must be strings"),
    # Floats, then the integers, then the dicts, whatever their positions.
    (("x", 30, 20, 0, 0, [], 1, 0, 0, []), {"single_l": -1}, TypeError, "must be real number, not str"),
    ((0.0, 30, 20, 0, 0, [], 1, 0, 0, []), {"single_l": -1}, OverflowError,
     "can't convert negative value to unsigned int"),
    ((0.0, 30, 20, 0, 0, [], 1, 0, 0, []), {"single_m": 2 ** 31}, OverflowError,
     "value too large to convert to int"),
    ((0.0, 30, 20, 0, 0, [], 1, 0, 0, []), {"geom": 2 ** 32}, OverflowError,
     "value too large to convert to unsigned int"),
    ((0.0, 30, 20, 0, 0, [], 1, 0, 0, []), {"single_mode": "1"}, TypeError, "an integer is required"),
    ((0.0, 30, 20, 0, 0, type("D", (dict,), {})(), 1, 0, 0, []), {}, TypeError,
     "Argument 'phases' has incorrect type (expected dict, got D)"),
    ((0.0, 30, 20, 0, 0, {}, 1, 0, 0, []), {}, TypeError,
     "Argument 'TGR_params' has incorrect type (expected dict, got list)"),
])
def test_argument_errors(args, kwargs, error, message):
    check_raises(error, message, "Tavlin.waveform.TEOBPM.__cinit__", wf.TEOBPM, args, kwargs)


HM_MESSAGE = ("Only l=m=2 mode is currently supported. HMs need to be checked against the C code and the relative "
              "start times of the modes are broken.")


@pytest.mark.parametrize("kwargs", [{"single_mode": 0}, dict(single_mode=1, single_l=3),
                                    dict(single_mode=1, single_m=-2), dict(single_mode=1, single_l=2 ** 32 - 1)])
def test_only_the_single_22_multipole_is_built(kwargs):
    # Raised before the assertions, also for an invalid distance.
    with pytest.raises(ValueError) as info:
        model(r=0.0, **kwargs)
    assert str(info.value) == HM_MESSAGE


@pytest.mark.parametrize("kwargs, message", [
    (dict(r=0.0, m1=-1.0), "TEOBPM: Distance cannot be negative or 0."),
    (dict(r=-1.0), "TEOBPM: Distance cannot be negative or 0."),
    (dict(m2=0.0), "TEOBPM: Masses cannot be negative."),
    (dict(m1=-5.0, m2=-6.0), "TEOBPM: Masses cannot be negative."),
    (dict(chi1=1.01), "TEOBPM: Please do not invoke a naked singularity."),
    (dict(chi2=-1.01), "TEOBPM: Please do not invoke a naked singularity."),
])
def test_assertions(kwargs, message):
    if ASSERTS:
        with pytest.raises(AssertionError) as info:
            model(**kwargs)
        assert str(info.value) == message
    else:
        assert model(**kwargs).fit_coefficients


@pytest.mark.parametrize("kwargs", [dict(chi1=1.0, chi2=-1.0), dict(r=math.nan), dict(m1=math.nan),
                                    dict(chi2=math.nan)])
def test_boundary_and_nan_values_pass_the_checks(kwargs):
    model(**kwargs)


@pytest.mark.parametrize("tgr, domega, dtau", [
    (None, 0.0, 0.0), ({}, 0.0, 0.0), ({"domega_220": "x", "dtau_220": None}, 0.0, 0.0),
    ({"domega_220": 0.1}, 0.1, 0.0), ({"dtau_220": 1.0}, 0.0, 1.0),
    # 1.0 / 0.0 raises in the interpreter's arithmetic: no deviation.
    ({"dtau_220": -1.0}, 0.0, 0.0),
    ({"domega_220": Fraction(1, 10), "dtau_220": np.float64(1.0)}, 0.1, 1.0),
    ({"domega_221": 0.3, "dtau_330": 0.3}, 0.0, 0.0),
])
def test_deviations(tgr, domega, dtau):
    m = model(tgr=tgr)
    close(m.fit_coefficients[(2, 2)], expected_coefficients(m, domega=domega, dtau=dtau))


def test_deviation_effects():
    base = model().fit_coefficients[(2, 2)]
    w = model(tgr={"domega_220": 0.1}).fit_coefficients[(2, 2)]
    assert w["omega1"] == base["omega1"] * 1.1 and w["p1"] != base["p1"]
    assert {k for k in base if w[k] != base[k]} == {"omega1", "p1"}
    d = model(tgr={"dtau_220": 1.0}).fit_coefficients[(2, 2)]
    assert d["alpha1"] == base["alpha1"] * 0.5 and d["a1"] == pytest.approx(base["a1"] / 2, rel=1e-15)
    assert {k for k in base if d[k] != base[k]} == {"alpha1", "a1", "a4"}


def test_setup_reads_the_current_fields_and_stores_nothing():
    tgr = {}
    m = model(tgr=tgr)
    stored = m.fit_coefficients[(2, 2)]
    assert m.EOBPM_SetupFitCoefficients(2, 2) == stored and m.EOBPM_SetupFitCoefficients(l=2, m=2) == stored
    tgr["domega_220"] = 0.2
    close(m.EOBPM_SetupFitCoefficients(3, 3), expected_coefficients(m, 3, 3, domega=0.2))
    assert m.fit_coefficients == {(2, 2): stored} and m.fit_coefficients[(2, 2)] is stored
    m.af, m.M = 0.1, 0.0
    shifted = m.EOBPM_SetupFitCoefficients(2, 2)
    # Mf / M with M = 0 is an infinity, not an error.
    assert shifted["omega1"] == FIT["_omega1"](0.1, 2, 2) * 1.2 and math.isinf(shifted["p1"])
    assert NATIVE_SETUP(m, 2, 2) == shifted


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((2,), {}, TypeError, "EOBPM_SetupFitCoefficients() takes exactly 2 positional arguments (1 given)"),
    ((2, 2), {"l": 2}, TypeError, "EOBPM_SetupFitCoefficients() got multiple values for keyword argument 'l'"),
    ((2 ** 31, 2), {}, OverflowError, "value too large to convert to int"),
])
def test_setup_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        model().EOBPM_SetupFitCoefficients(*args, **kwargs)
    assert str(info.value) == message


def test_attributes_recompute_nothing():
    m = model()
    M, nu, coefficients = m.M, m.nu, m.fit_coefficients
    m.m1 = 80.0
    assert (m.M, m.nu, m.fit_coefficients) == (M, nu, coefficients)
    with pytest.raises(TypeError, match="Expected dict, got list"):
        m.phases = []
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        m.multipoles = ()
    del m.fit_coefficients
    assert m.fit_coefficients is None
    with pytest.raises(NotImplementedError, match="__del__"):
        del m.r
    m.single_l = -3
    assert m.single_l == -3


def test_pickling_is_refused_and_the_object_is_collected():
    m = model()
    for call in (lambda: pickle.dumps(m), m.__reduce__, lambda: m.__setstate__({})):
        with pytest.raises(TypeError, match=r"no default __reduce__ due to non-trivial __cinit__"):
            call()
    assert gc.is_tracked(m)

    def cycle(marker):
        m = model()
        m.phases = {"self": m, "marker": marker}
        m.multipoles = [m]
        m.TGR_params = {"self": m}

    assert collects_cycle(cycle)


# ---- Multipole model ----------------------------------------------------------------------


@pytest.mark.parametrize("binary", BINARIES)
def test_closed_forms_at_the_start(binary):
    m = model(*binary)
    c = m.fit_coefficients[(2, 2)]
    omg_peak = FIT["_omega_peak"](m.nu, m.X12, m.Shat, m.aK, 2, 2)
    A_peak = FIT["_amplitude_peak"](m.nu, m.X12, m.Shat, m.a12, m.Sbar, m.aK, omg_peak, 2, 2)
    Domg = FIT["_dOmega"](c["omega1"], m.Mf / m.M, omg_peak)
    t = np.array([0.25, 0.5])
    h = m.TEOBPM_single_multipole(t, 0.25, 0.7, 2, 2, 2)
    assert h[0] == pytest.approx(m.nu * (c["a1"] * math.tanh(c["a3"]) + c["a4"]) * np.exp(-0.7j), rel=1e-15)
    amplitude = lambda tau: m.TEOBPM_Amplitude(tau, c["alpha1"], c["a1"], c["a2"], c["a3"], c["a4"])  # noqa: E731
    phase = lambda tau: m.TEOBPM_Phase(tau, c["omega1"], 0.7, c["p1"], c["p2"], c["p3"], c["p4"])  # noqa: E731
    assert amplitude(0.0) == pytest.approx(A_peak, rel=1e-14) and phase(0.0) == -0.7
    e = 1e-5
    assert (amplitude(e) - amplitude(-e)) / (2 * e) == pytest.approx(0.0, abs=1e-9)
    assert (phase(e) - phase(-e)) / (2 * e) == pytest.approx(-(c["omega1"] - Domg), rel=1e-8)


@pytest.mark.parametrize("binary", BINARIES)
def test_multipole_against_numpy(binary, times):
    m = model(*binary, phases={(2, 2): -1.3})
    # Over a hundred samples before the start: whole blocks of the loop stay 0.
    h = m.TEOBPM_single_multipole(times, 0.02, -1.3, 2, 2, len(times))
    assert h.dtype == np.complex128
    r = multipole_reference(m, times, 0.02, -1.3)
    assert relative_error(h, r) < 1e-14
    # Strided and unaligned times, through the native method.
    spread = np.zeros(3 * len(times))
    spread[1::3] = times
    assert np.array_equal(NATIVE_MULTIPOLE(m, view(spread[1:], 24, len(times)), 0.02, -1.3, 2, 2, len(times)), h)
    raw = np.zeros(8 * len(times) + 1, dtype=np.uint8)
    odd = raw[1:].view(np.float64)
    odd[:] = times
    assert odd.ctypes.data % 8 == 1
    assert np.array_equal(m.TEOBPM_single_multipole(odd, 0.02, -1.3, 2, 2, len(times)), h)


def exact_pass(m, t, tlm, philm):
    """The multipole evaluated sample by sample: eight samples a call are too few to step along."""
    return np.concatenate([m.TEOBPM_single_multipole(t[i:i + 8], tlm, philm, 2, 2, len(t[i:i + 8]))
                           for i in range(0, len(t), 8)])


def laid_out(m, t, layout, tlm, philm):
    """The multipole on the times t stored as `layout` says."""
    if layout == "strided":
        spread = np.zeros(3 * len(t))
        spread[1::3] = t
        return NATIVE_MULTIPOLE(m, view(spread[1:], 24, len(t)), tlm, philm, 2, 2, len(t))
    if layout == "unaligned":
        raw = np.zeros(8 * len(t) + 5, dtype=np.uint8)
        odd = raw[5:].view(np.float64)
        odd[:] = t
        t = odd
    return m.TEOBPM_single_multipole(t, tlm, philm, 2, 2, len(t))


@pytest.mark.parametrize("binary, n, layout", [
    ((30.0, 30.0, 0.0, 0.0), 16384, "contiguous"),
    ((45.0, 15.0, 0.9, -0.9), 205, "contiguous"),
    ((45.0, 15.0, -0.9, 0.9), 262144, "contiguous"),
    ((80.0, 10.0, 0.9, 0.9), 262144, "strided"),
    ((80.0, 10.0, -0.9, -0.9), 16384, "unaligned"),
    ((36.0, 29.0, 0.3, -0.2), 100000, "jittered"),
    ((36.0, 29.0, 0.5, 0.5), 65536, "nan"),
])
def test_stepping_along_the_grid_keeps_to_the_exact_pass(binary, n, layout):
    m = model(*binary)
    # 0.25 s from 10 ms before the start, as the waveform is usually sampled.
    t = -0.01 + np.arange(n) * (0.25 / n)
    if layout == "jittered":
        # GPS times: the spacing varies in the last bits, the grid is not uniform.
        t = t + 1.2e9
    if layout == "nan":
        t[n // 2 + 3] = math.nan
    tlm = 1.2e9 if layout == "jittered" else 0.0
    h = laid_out(m, t, layout if layout in ("strided", "unaligned") else "contiguous", tlm, -1.1)
    r = exact_pass(m, t, tlm, -1.1)
    assert np.array_equal(h == 0, r == 0)
    assert np.max(np.abs(h - r)) <= 1e-14 * np.max(np.abs(r))
    if layout == "jittered":
        assert np.array_equal(h, r)
    if layout == "nan":
        assert h[n // 2 + 3] == 0 and np.array_equal(h[n // 2 + 8:], r[n // 2 + 8:])


BASE = dict(a1=1.2, a2=0.1, a3=0.3, a4=0.5, p1=0.2, p2=0.2, p3=0.1, p4=0.05, omega1=0.5, alpha1=0.08)


@pytest.mark.parametrize("changes, tau_end", [
    ({}, 800.0),
    # tanh of small arguments (its series), and exactly 0.
    (dict(a2=1e-3, a3=0.0), 50.0),
    # growing amplitudes that overflow, and an exponent of -2 p2 tau beyond the subnormal range
    (dict(alpha1=-1.0, p2=2.0), 1000.0),
    # a negative argument of the logarithm at early times
    (dict(p3=-3.0), 100.0),
    # phases beyond 2^32
    (dict(omega1=1e7, alpha1=0.0), 1000.0),
])
def test_extreme_coefficients_come_out_as_numpy_gives_them(changes, tau_end):
    m = model()
    m.fit_coefficients = {(2, 2): dict(BASE, **changes)}
    tM = m.Mf * lal.MTSUN_SI
    t = np.linspace(-0.1, tau_end, 1001) * tM
    h = m.TEOBPM_single_multipole(t, 0.0, 0.3, 2, 2, len(t))
    with np.errstate(all="ignore"):
        r = multipole_reference(m, t, 0.0, 0.3)
    for part, ref in ((h.real, r.real), (h.imag, r.imag)):
        assert np.array_equal(np.isnan(part), np.isnan(ref)) and np.array_equal(part[np.isinf(ref)],
                                                                                  ref[np.isinf(ref)])
    finite = np.isfinite(r)
    assert relative_error(h[finite], r[finite]) < 1e-13


def test_samples_before_the_start_and_nan():
    m = model()
    t = np.array([-1.0, 0.0, math.nan, 1e-3, -1e-300])
    h = m.TEOBPM_single_multipole(t, 0.0, 0.2, 2, 2, 5)
    assert h[0] == 0 and h[2] == 0 and h[4] == 0 and h[1] != 0 and h[3] != 0
    assert not np.any(m.TEOBPM_single_multipole(t, math.nan, 0.2, 2, 2, 5))
    assert np.array_equal(m.TEOBPM_single_multipole(t, 0.0, 0.2, 2, 2, 2), h[:2])
    empty = m.TEOBPM_single_multipole(t, 0.0, 0.2, 2, 2, 0)
    assert empty.shape == (0,) and empty.dtype == np.complex128


def test_amplitude_and_phase_values():
    m = model()
    assert m.TEOBPM_Amplitude(0, 1, 1, 1, 0, 0) == 0.0 and m.TEOBPM_Amplitude(0, 5, 0, 0, 0, 2) == 2.0
    assert m.TEOBPM_Phase(3.0, 0.5, 0.2, 0, 0, 0, 0) == -(0.2 + 0.5 * 3.0)
    assert m.TEOBPM_Amplitude(tau=1, sigma_real=0, a1=1, a2=1, a3=0, a4=0) == math.tanh(1)
    # Late times: (a1 + a4) e^(-sigma tau) and a constant logarithm.
    assert m.TEOBPM_Amplitude(400, 0.01, 2, 1, 0.5, 3) == pytest.approx(5 * math.exp(-4), rel=1e-15)
    assert m.TEOBPM_Phase(400, 0.5, 0.2, 2, 1, 0.5, 3) == pytest.approx(-(0.2 + 200 - 2 * math.log(4.5)),
                                                                       rel=1e-15)


@pytest.mark.parametrize("fit_coefficients, error, message", [
    (None, TypeError, "'NoneType' object is not subscriptable"),
    ({}, KeyError, "(2, 2)"),
    ({(2, 2): None}, TypeError, "'NoneType' object is not subscriptable"),
    ({(2, 2): [1.0]}, TypeError, "Expected dict, got list"),
    ({(2, 2): {"a2": 1.0}}, KeyError, "'a1'"),
    # omega1 is read last: the bad alpha1 before it is what fails.
    ({(2, 2): dict.fromkeys(["a1", "a2", "a3", "a4", "p1", "p2", "p3", "p4"], 1.0) | {"alpha1": "x"}},
     TypeError, "must be real number, not str"),
    ({(2, 2): dict.fromkeys(["a1", "a2", "a3", "a4", "p1", "p2", "p3", "p4", "alpha1"], 1.0)}, KeyError,
     "'omega1'"),
])
def test_coefficient_lookup_errors(fit_coefficients, error, message):
    m = model()
    m.fit_coefficients = fit_coefficients
    t = np.array([-1.0])  # no sample is computed, yet the coefficients are read
    with pytest.raises(error) as info:
        m.TEOBPM_single_multipole(t, 0.0, 0.0, 2, 2, 1)
    assert str(info.value) == message


def test_fields_are_read_at_each_call(times):
    m = model()
    h = m.TEOBPM_single_multipole(times, 0.0, 0.0, 2, 2, len(times))
    m.nu *= 2
    assert np.array_equal(m.TEOBPM_single_multipole(times, 0.0, 0.0, 2, 2, len(times)), 2 * h)
    m.fit_coefficients = {(3, 1): m.fit_coefficients[(2, 2)]}
    assert np.array_equal(m.TEOBPM_single_multipole(times, 0.0, 0.0, 3, 1, len(times)), 2 * h)
    m.Mf = 0.0
    assert np.all(np.isnan(m.TEOBPM_single_multipole(times, 0.0, 0.0, 3, 1, len(times))[times > 0]))


@pytest.mark.parametrize("args, error, message", [
    ((np.zeros(3), 0.0, 0.0, 2, 2, 4), ValueError,
     "TEOBPM_single_multipole: N = 4 exceeds the 3 samples of the time array"),
    ((np.zeros(3), 0.0, 0.0, 2, 2, -1), ValueError, "negative dimensions are not allowed"),
    (([0.0], 0.0, 0.0, 2, 2, 1), TypeError, "Argument 'time' has incorrect type (expected numpy.ndarray, got list)"),
    ((None, 0.0, 0.0, 2, 2, 1), TypeError,
     "Argument 'time' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ((np.zeros((2, 2)), 0.0, 0.0, 2, 2, 1), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ((np.zeros(2, np.float32), 0.0, 0.0, 2, 2, 1), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'float'"),
    ((np.zeros(4)[::2], 0.0, 0.0, 2, 2, 1), ValueError, "ndarray is not C-contiguous"),
    ((np.zeros(2), 0.0, 0.0, 2, "2", 1), TypeError, "an integer is required"),
    ((np.zeros(2), 0.0, 0.0, 2, 2, 2 ** 31), OverflowError, "value too large to convert to int"),
    # Numbers are converted before the array is tested.
    (([0.0], "x", 0.0, 2, 2, 1), TypeError, "must be real number, not str"),
    ((np.zeros(2),) * 2, TypeError, "TEOBPM_single_multipole() takes exactly 6 positional arguments (2 given)"),
])
def test_single_multipole_argument_errors(args, error, message):
    # A negative N fails at the allocation, before the coefficients are read.
    m = model()
    m.fit_coefficients = None
    with pytest.raises(error) as info:
        m.TEOBPM_single_multipole(*args)
    assert str(info.value) == message


def test_single_multipole_arguments():
    m = model()
    t = np.linspace(0, 0.01, 5)
    h = m.TEOBPM_single_multipole(t, 0.0, 0.1, 2, 2, 5)
    assert np.array_equal(m.TEOBPM_single_multipole(time=t, tlm=0.0, philm=0.1, l=2.0, m=2.9, N=5.5), h)
    read_only = t.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        m.TEOBPM_single_multipole(read_only, 0.0, 0.1, 2, 2, 5)
    with pytest.raises(ValueError, match="exceeds the 5 samples"):
        NATIVE_MULTIPOLE(m, view(t), 0.0, 0.1, 2, 2, 6)


def test_native_methods_are_hidden_and_twins_can_be_overridden(times):
    for name in ("_EOBPM_SetupFitCoefficients", "_TEOBPM_Amplitude", "_TEOBPM_Phase", "_TEOBPM_single_multipole",
                 "_waveform"):
        assert not hasattr(wf.TEOBPM, name)

    class Sub(wf.TEOBPM):
        def TEOBPM_single_multipole(self, *args):
            return np.ones(len(times), complex)

        def EOBPM_SetupFitCoefficients(self, l, m):
            raise AssertionError("not called")

    s = Sub(0.0, 36.0, 29.0, 0.3, -0.2, PHASES, 400.0, 0.6, 0.3, None, single_mode=1)
    assert np.array_equal(s.waveform(times), model().waveform(times))


# ---- Waveform -----------------------------------------------------------------------------


def waveform_reference(m, t):
    h = multipole_reference(m, t, m.t0 + FIT["_DeltaT"](m.m1, m.m2, m.s1z, m.s2z, 2, 2), m.phases[(2, 2)])
    if m.geom:
        return h
    Y_p, Y_m = wf.SWSH(2, 2, 2)(m.iota, m.phi), wf.SWSH(2, 2, -2)(m.iota, m.phi)
    return m.M * UNITS / m.r * (Y_p * h + Y_m * np.conj(h))


@pytest.mark.parametrize("binary", BINARIES)
@pytest.mark.parametrize("geom", [0, 1])
def test_waveform_against_numpy(binary, geom, times):
    m = model(*binary, t0=0.002, geom=geom)
    result = m.waveform(times)
    assert result.shape == (5, len(times)) and result.dtype == np.float64
    assert not np.any(result[:3])
    assert relative_error(result[3] + 1j * result[4], waveform_reference(m, times)) < 1e-14
    again = m.waveform(times)
    assert again is not result and np.array_equal(again, result)


def test_geom_inclination_and_distance(times):
    m = model(iota=0.0, phi=0.4)
    h22 = m.TEOBPM_single_multipole(times, 0.0, PHASES[(2, 2)], 2, 2, len(times))
    assert wf.SWSH(2, 2, -2)(0.0, 0.4) == 0
    w = m.waveform(times)
    np.testing.assert_allclose(w[3] + 1j * w[4], m.M * UNITS / m.r * wf.SWSH(2, 2, 2)(0.0, 0.4) * h22,
                               rtol=1e-15, atol=0)
    m.r *= 2
    assert np.array_equal(m.waveform(times)[3:], w[3:] / 2)
    m.geom = 1
    g = m.waveform(times)
    assert np.array_equal(g[3] + 1j * g[4], h22)
    m.r /= 2
    assert np.array_equal(m.waveform(times), g)


def test_infinite_scale_comes_out_as_numpy_gives_it(times):
    m = model(r=1.0)
    m.r = 0.0
    w = m.waveform(times)
    with np.errstate(all="ignore"):
        r = m.M * UNITS / np.float64(0.0) * waveform_reference(model(r=1.0), times)
    assert np.array_equal(w[3], r.real, equal_nan=True) and np.array_equal(w[4], r.imag, equal_nan=True)
    assert np.isnan(w[3, 0]) and np.isinf(w[3, -1])


def test_multipole_list_edges(times):
    m = model()
    m.multipoles, m.phases = [], None
    assert np.array_equal(m.waveform(times), np.zeros((5, len(times))))
    m.multipoles, m.phases = [[2, 2]], PHASES
    assert np.array_equal(m.waveform(times), model().waveform(times))
    m.phases = {}
    with pytest.raises(KeyError, match=r"\(2, 2\)"):
        m.waveform(np.zeros(0))
    m.phases = PHASES
    assert m.waveform(np.zeros(0)).shape == (5, 0)
    assert not np.any(m.waveform(np.linspace(-2, -1, 10)))


class Pair:
    def __iter__(self):
        return iter((2.0, 2))


@pytest.mark.parametrize("multipoles, phases, error, message", [
    (None, PHASES, TypeError, "'NoneType' object is not iterable"),
    ([(2, 2, 0)], PHASES, ValueError, "too many values to unpack (expected 2)"),
    ([(2,)], PHASES, ValueError, "need more than 1 value to unpack"),
    ([3], PHASES, TypeError, "'int' object is not iterable"),
    ([(2 ** 31, 2)], PHASES, OverflowError, "value too large to convert to int"),
    ([(2, "2")], PHASES, TypeError, "an integer is required"),
    ([(2, 2)], None, TypeError, "'NoneType' object is not subscriptable"),
    ([(2, 2)], {}, KeyError, "(2, 2)"),
    ([(2, 2)], {(2, 2): "x"}, TypeError, "must be real number, not str"),
    # The factorial of l - m < 0 in the harmonic.
    ([(2, 3)], {(2, 3): 0.0}, ValueError, "factorial() not defined for negative values"),
    ([Pair(), (2, 1)], PHASES, KeyError, "(2, 1)"),
])
def test_waveform_multipole_errors(multipoles, phases, error, message, times):
    m = model()
    m.multipoles, m.phases = multipoles, phases
    m.fit_coefficients[(2, 3)] = m.fit_coefficients[(2, 2)]
    with pytest.raises(error) as info:
        m.waveform(times)
    assert str(info.value) == message


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.waveform(times=np.zeros(2)), TypeError, "TEOBPM.waveform() takes no keyword arguments"),
    (lambda m: m.waveform(None), TypeError,
     "Argument 'times' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda m: m.waveform([0.0]), TypeError,
     "Argument 'times' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda m: m.waveform(np.zeros(4)[::2]), ValueError, "ndarray is not C-contiguous"),
    (lambda m: m.waveform(np.zeros((2, 2))), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda m: m.waveform(np.zeros(2, np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'float'"),
])
def test_waveform_time_array_errors(call, error, message):
    with pytest.raises(error) as info:
        call(model())
    assert str(info.value) == message


def test_read_only_and_unaligned_times(times):
    m = model()
    read_only = times.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        m.waveform(read_only)
    raw = np.zeros(8 * len(times) + 3, dtype=np.uint8)
    odd = raw[3:].view(np.float64)
    odd[:] = times
    assert np.array_equal(m.waveform(odd), m.waveform(times))


def test_more_samples_than_a_32_bit_count_are_refused():
    m = model()
    m.multipoles = None  # would fail on any work
    with pytest.raises(ValueError, match="2147483648 samples, more than the 2147483647"):
        NATIVE_WAVEFORM(m, view(np.zeros(1), size=2 ** 31))
    # The same through the Python method, on an untouched anonymous mapping
    # (where the system lets a process map that much).
    try:
        buffer = mmap.mmap(-1, 8 * (2 ** 31 + 1))
    except OSError:
        pytest.skip("no room for a 16 GiB mapping")
    try:
        with pytest.raises(ValueError, match="2147483649 samples"):
            m.waveform(np.frombuffer(buffer, dtype=np.float64))
    finally:
        gc.collect()
        try:
            buffer.close()
        except BufferError:
            pass


# ---- Fit-function methods -------------------------------------------------------------------


def test_fit_methods_on_a_fresh_object_equal_the_attributes():
    m = model()
    assert (m.sym_mass_ratio(), m.X_12(), m.S_hat(), m.S_bar(), m.a_12(), m.a_K(), m.JimenezFortezaRemnantMass(),
            m.JimenezFortezaRemnantSpin()) == (m.nu, m.X12, m.Shat, m.Sbar, m.a12, m.aK, m.Mf, m.af)


def test_fit_methods_forward_the_current_fields():
    m = model(tgr={"domega_220": 0.1, "dtau_220": 0.25})
    c = m.fit_coefficients[(2, 2)]
    assert m.omega1(2, 2) == pytest.approx(c["omega1"] / 1.1, rel=1e-15)
    assert m.alpha1(2, 2) == pytest.approx(c["alpha1"] * 1.25, rel=1e-15)
    nu, af = m.nu, m.af
    m.m1, m.s1z = 50.0, 0.9
    args = (50.0, m.m2, 0.9, m.s2z)
    assert m.sym_mass_ratio() == FIT["_sym_mass_ratio"](50.0, m.m2) != nu and m.X_12() == FIT["_X_12"](50.0, m.m2)
    for method, fit in [("S_hat", "_S_hat"), ("S_bar", "_S_bar"), ("a_12", "_a_12"), ("a_K", "_a_K"),
                        ("JimenezFortezaRemnantMass", "_JimenezFortezaRemnantMass")]:
        assert getattr(m, method)() == FIT[fit](*args)
    assert m.nu == nu and m.af == af
    assert m.JimenezFortezaRemnantSpin() == FIT["_JimenezFortezaRemnantSpin"](nu, 0.9, m.s2z)
    m.Sbar, m.Mf, m.M, m.af, m.nu = 0.3, 55.0, 1.0, 0.2, 0.21
    assert m.amplitude_peak(0.3, 2, 2) == FIT["_amplitude_peak"](0.21, m.X12, m.Shat, m.a12, 0.3, m.aK, 0.3, 2, 2)
    assert m.dOmega(0.5, 0.3) == FIT["_dOmega"](0.5, 55.0, 0.3)
    assert m.dOmega(omega_peak=0.3, omega1=0.5) == m.dOmega(0.5, 0.3)
    assert m.omega_peak(2, 2) == FIT["_omega_peak"](0.21, m.X12, m.Shat, m.aK, 2, 2)
    for name, fields in [("alpha21", (0.2,)), ("omega1", (0.2,)), ("alpha1", (0.2,)),
                         ("c3_A", (0.21, m.X12, m.Shat, m.a12)), ("c3_phi", (0.21, m.X12, m.Shat)),
                         ("c4_phi", (0.21, m.X12, m.Shat))]:
        assert getattr(m, name)(3, 2) == FIT["_" + name](*fields, 3, 2)
        # A multipole the fits do not cover reaches them as well.
        assert math.isnan(getattr(m, name)(3, -2)) and math.isnan(FIT["_" + name](*fields, 3, -2))


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.omega1(2 ** 31, 2), OverflowError, "value too large to convert to int"),
    (lambda m: m.omega1("2", 2), TypeError, "an integer is required"),
    (lambda m: m.omega1(2, 2, l=2), TypeError, "omega1() got multiple values for keyword argument 'l'"),
    (lambda m: m.omega1(1, 2, 3), TypeError, "omega1() takes exactly 2 positional arguments (3 given)"),
    (lambda m: m.omega1(l=2), TypeError, "omega1() takes exactly 2 positional arguments (1 given)"),
    (lambda m: m.c3_A(2, 2, n=0), TypeError, "c3_A() got an unexpected keyword argument 'n'"),
    (lambda m: m.amplitude_peak(0.3, 2), TypeError,
     "amplitude_peak() takes exactly 3 positional arguments (2 given)"),
    (lambda m: m.dOmega("x", 0.3), TypeError, "must be real number, not str"),
    (lambda m: m.sym_mass_ratio(1), TypeError, "TEOBPM.sym_mass_ratio() takes no arguments (1 given)"),
])
def test_fit_method_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call(model())
    assert str(info.value) == message


def test_fit_method_integer_conversion():
    m = model()
    assert m.omega1(2.9, 2) == m.omega1(2, 2) == m.omega1(l=2, m=2)


METHODS = [
    ("EOBPM_SetupFitCoefficients", "(self, int l, int m)"),
    ("TEOBPM_Amplitude", "(self, double tau, double sigma_real, double a1, double a2, double a3, double a4)"),
    ("TEOBPM_Phase", "(self, double tau, double sigma_imag, double phi_fundamental, double p1, double p2, "
                     "double p3, double p4)"),
    ("TEOBPM_single_multipole", "(self, ndarray time, double tlm, double philm, int l, int m, int N)"),
    ("waveform", "(self, ndarray times)"),
    ("sym_mass_ratio", "(self)"), ("X_12", "(self)"), ("S_hat", "(self)"), ("S_bar", "(self)"),
    ("a_12", "(self)"), ("a_K", "(self)"), ("alpha1", "(self, int l, int m)"), ("alpha21", "(self, int l, int m)"),
    ("omega1", "(self, int l, int m)"), ("c3_A", "(self, int l, int m)"), ("c3_phi", "(self, int l, int m)"),
    ("c4_phi", "(self, int l, int m)"), ("dOmega", "(self, double omega1, double omega_peak)"),
    ("amplitude_peak", "(self, double omega_peak, int l, int m)"), ("omega_peak", "(self, int l, int m)"),
    ("JimenezFortezaRemnantMass", "(self)"), ("JimenezFortezaRemnantSpin", "(self)"),
]


def test_method_table_and_documentation():
    names = [k for k, v in vars(wf.TEOBPM).items() if callable(v) and not k.startswith("__")]
    assert names == [name for name, _ in METHODS]
    assert [k for k in vars(wf.TEOBPM) if k in ("__reduce__", "__setstate__")] == ["__reduce__", "__setstate__"]
    for name, parameters in METHODS:
        assert getattr(wf.TEOBPM, name).__doc__ == f"TEOBPM.{name}{parameters}"
    assert "t0" in wf.TEOBPM.__doc__ and "orbital frequency" in wf.TEOBPM.__doc__


def test_optimised_interpreter_builds_invalid_binaries():
    done = run_python("""
        import Tavlin.waveform as wf
        m = wf.TEOBPM(0.0, -1.0, 20.0, 1.5, 0.0, {(2, 2): 0.0}, 0.0, 0.0, 0.0, None, single_mode=1)
        print(m.m1, m.s2z)
    """, "-O")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["20.0", "1.5"]
