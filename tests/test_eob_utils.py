"""Tavlin.eob_utils: the C export table and the values of the EOB post-merger fits."""

import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import lal
import pytest

import Tavlin.eob_utils as eob_utils
from conftest import capi_function, capsule_name

SIGNATURES = [
    ("_JimenezFortezaRemnantSpin", "double (double, double, double)"),
    ("_JimenezFortezaRemnantMass", "double (double, double, double, double)"),
    ("_omega_peak", "double (double, double, double, double, int, int)"),
    ("_amplitude_peak", "double (double, double, double, double, double, double, double, int, int)"),
    ("_dOmega", "double (double, double, double)"),
    ("_c4_phi", "double (double, double, double, int, int)"),
    ("_c3_phi", "double (double, double, double, int, int)"),
    ("_c3_A", "double (double, double, double, double, int, int)"),
    ("_omega1", "double (double, int, int)"),
    ("_alpha21", "double (double, int, int)"),
    ("_alpha1", "double (double, int, int)"),
    ("_a_K", "double (double, double, double, double)"),
    ("_a_12", "double (double, double, double, double)"),
    ("_S_bar", "double (double, double, double, double)"),
    ("_S_hat", "double (double, double, double, double)"),
    ("_X_12", "double (double, double)"),
    ("_sym_mass_ratio", "double (double, double)"),
    ("_DeltaT", "double (double, double, double, double, unsigned int, int)"),
]

MODES = [(2, 1), (2, 2), (3, 1), (3, 2), (3, 3), (4, 1), (4, 2), (4, 3), (4, 4), (5, 5)]
ODD_MODES = [lm for lm in MODES if lm[1] % 2]
# The last two sit at the ends of the 32-bit ranges, where a signed l * 2^32 + m
# would overflow: (-2^31, -1) with the int l of the fits, (2^31, 2) with the
# unsigned l of DeltaT. ctypes wraps each l into the other type's range.
UNTABULATED = [(2, 0), (2, -2), (3, -3), (5, 4), (6, 6), (-2**31, -1), (2**31, 2)]

# Reference values worked out from the published formulas independently of this
# code (the notes eob-fits.md, section 11, and a second transcription for the
# modes those leave out). They are printed to 6 decimals, time shifts to 4:
# anything beyond that rounding is a fault.
TOL = 6e-7
TOL_DT = 6e-5


@pytest.fixture(scope="module")
def eob():
    """The 18 functions as ctypes callables, named without the leading underscore."""
    return SimpleNamespace(**{name[1:]: capi_function(eob_utils, name) for name, _ in SIGNATURES})


def binary(eob, m1, m2, chi1, chi2):
    """What the EOB model derives from a binary before it calls the mode fits."""
    b = SimpleNamespace(m1=m1, m2=m2, chi1=chi1, chi2=chi2)
    b.nu = eob.sym_mass_ratio(m1, m2)
    b.X12 = eob.X_12(m1, m2)
    b.Shat = eob.S_hat(m1, m2, chi1, chi2)
    b.Sbar = eob.S_bar(m1, m2, chi1, chi2)
    b.a12 = eob.a_12(m1, m2, chi1, chi2)
    b.aK = eob.a_K(m1, m2, chi1, chi2)
    b.af = eob.JimenezFortezaRemnantSpin(b.nu, chi1, chi2)
    b.MfM = eob.JimenezFortezaRemnantMass(m1, m2, chi1, chi2) / (m1 + m2)
    return b


def mode_values(eob, b, l, m):
    w = eob.omega_peak(b.nu, b.X12, b.Shat, b.aK, l, m)
    omega1 = eob.omega1(b.af, l, m)
    return {
        "omega_pk": w,
        "A": eob.amplitude_peak(b.nu, b.X12, b.Shat, b.a12, b.Sbar, b.aK, w, l, m),
        "c3A": eob.c3_A(b.nu, b.X12, b.Shat, b.a12, l, m),
        "c3phi": eob.c3_phi(b.nu, b.X12, b.Shat, l, m),
        "c4phi": eob.c4_phi(b.nu, b.X12, b.Shat, l, m),
        "omega1": omega1,
        "alpha1": eob.alpha1(b.af, l, m),
        "alpha21": eob.alpha21(b.af, l, m),
        "Domega": eob.dOmega(omega1, b.MfM, w),
    }


def test_export_table_holds_the_18_functions_in_binding_order():
    table = eob_utils.__pyx_capi__
    assert type(table) is dict
    assert all(type(c).__name__ == "PyCapsule" for c in table.values())
    assert [(name, capsule_name(c)) for name, c in table.items()] == SIGNATURES


def test_module_offers_nothing_else_to_python():
    public = {n for n in vars(eob_utils) if not n.startswith("__")}
    assert public == set()
    assert "arXiv:2001.09082" in eob_utils.__doc__


# (2,2) multipole.
REFERENCE_22 = {
    "q=1, chi=0": ((20.0, 20.0, 0.0, 0.0), dict(
        nu=0.25, Shat=0, af=0.686479, MfM=0.951589, omega_pk=0.359814, A=1.579325,
        c3A=-0.355510, c3phi=4.022512, c4phi=2.032025, omega1=0.526893, alpha1=0.081295,
        alpha21=0.164504, Domega=0.184498)),
    "30+10, chi=0": ((30.0, 10.0, 0.0, 0.0), dict(
        nu=0.1875, Shat=0, af=0.540643, MfM=0.971250, omega_pk=0.332762, A=1.519760,
        c3A=-0.406257, c3phi=3.977784, c4phi=1.892419, omega1=0.475149, alpha1=0.085005,
        alpha21=0.173148, Domega=0.151954)),
    "30+10, chi=(0.5,-0.3)": ((30.0, 10.0, 0.5, -0.3), dict(
        nu=0.1875, Shat=0.2625, af=0.746788, MfM=0.961618, omega_pk=0.373631, A=1.527413,
        c3A=-0.486519, c3phi=5.627772, c4phi=5.140852, omega1=0.555587, alpha1=0.078751,
        alpha21=0.158925, Domega=0.196297)),
    "36+29, chi=(0.3,0.1)": ((36.0, 29.0, 0.3, 0.1), dict(
        nu=0.247101, Shat=0.111929, af=0.749350, MfM=0.945944, omega_pk=0.375978, A=1.575272,
        c3A=-0.398702, c3phi=4.688749, c4phi=3.137955, omega1=0.556942, alpha1=0.078622,
        alpha21=0.158648, Domega=0.201287)),
}


@pytest.mark.parametrize("params, expected", REFERENCE_22.values(), ids=REFERENCE_22.keys())
def test_reference_values_22(eob, params, expected):
    b = binary(eob, *params)
    got = {"nu": b.nu, "Shat": b.Shat, "af": b.af, "MfM": b.MfM, **mode_values(eob, b, 2, 2)}
    assert got == pytest.approx(expected, abs=TOL)


def test_reference_spin_variables(eob):
    b = binary(eob, 30.0, 10.0, 0.5, -0.3)
    got = dict(nu=b.nu, X12=b.X12, Shat=b.Shat, Sbar=b.Sbar, a12=b.a12, aK=b.aK)
    assert got == pytest.approx(dict(nu=0.1875, X12=0.5, Shat=0.2625, Sbar=0.3, a12=0.45, aK=0.3),
                                abs=1e-15)


# Higher multipoles of the 30+10, chi=(0.5,-0.3) binary.
REFERENCE_HM = {
    (2, 1): dict(omega_pk=0.285451, A=0.117306, c3A=0.016548, c3phi=1.703694, c4phi=0.325883,
                 omega1=0.465963, alpha1=0.080471, alpha21=0.163420),
    (3, 3): dict(omega_pk=0.672875, A=0.355024, c3A=-0.141961, c3phi=1.906156, c4phi=0.726175,
                 omega1=0.876632, alpha1=0.080550, alpha21=0.161722),
    (4, 4): dict(omega_pk=0.820716, A=0.127425, c3A=1.294909, c3phi=2.133826, c4phi=4.568950,
                 omega1=1.187313, alpha1=0.081797, alpha21=0.163939),
    (5, 5): dict(omega_pk=1.096705, A=0.063614, c3A=-0.550515, c3phi=5.762954, c4phi=5.021106,
                 omega1=1.492491, alpha1=0.082604, alpha21=0.165295),
}


@pytest.mark.parametrize("lm, expected", REFERENCE_HM.items(), ids=[str(lm) for lm in REFERENCE_HM])
def test_reference_values_higher_modes(eob, lm, expected):
    got = mode_values(eob, binary(eob, 30.0, 10.0, 0.5, -0.3), *lm)
    del got["Domega"]
    assert got == pytest.approx(expected, abs=TOL)


# Delta t_lm in units of M.
DT_MODES = [(2, 1), (3, 2), (3, 3), (4, 2), (4, 3), (4, 4), (5, 5)]
REFERENCE_DT = {
    "q=1, chi=0": ((20.0, 20.0, 0.0, 0.0), [6.6264, 12.2137, 4.4873, -8.1112, 10.8448, 3.7964, 4.8180]),
    "30+10, chi=0": ((30.0, 10.0, 0.0, 0.0), [6.3726, 1.9299, 4.0524, -1.7757, 5.9456, 1.8967, 4.3387]),
    "30+10, chi=(0.5,-0.3)": ((30.0, 10.0, 0.5, -0.3),
                              [5.0811, 3.8908, 5.2179, -1.5580, 8.5890, 2.2934, 4.3387]),
}


@pytest.mark.parametrize("params, expected", REFERENCE_DT.values(), ids=REFERENCE_DT.keys())
def test_reference_time_shifts(eob, params, expected):
    m1, m2, chi1, chi2 = params
    seconds_per_M = (m1 + m2) * lal.MTSUN_SI
    got = [eob.DeltaT(m1, m2, chi1, chi2, l, m) / seconds_per_M for l, m in DT_MODES]
    assert got == pytest.approx(expected, abs=TOL_DT)


# The other multipoles, from the second transcription, on both sides of the
# fits' branch points in nu (0.08271, 10/121, 0.2, 2.5/12.25, 6/25).
OTHER_MODES = [(3, 1), (3, 2), (4, 1), (4, 2), (4, 3)]
REFERENCE_OTHER = {
    (30.0, 10.0, 0.5, -0.3): [
        (0.283163, 0.011052, 0.387259, 11.707692, 4.671050, 0.7397),
        (0.380628, 0.081879, 0.043165, 12.104987, 4.267052, 3.8908),
        (0.0, 0.0, 13.520500, 2.714900, 3.818588, 10.6085),
        (0.327587, 0.004604, 0.105571, 5.530178, 16.317635, -1.5580),
        (0.734701, 0.031135, 0.134081, 9.020394, 1.938049, 8.5890)],
    (36.0, 29.0, 0.3, 0.1): [
        (0.224818, 0.002082, 0.500265, 26.948006, 4.996088, -3.2946),
        (0.493647, 0.099479, 0.510048, 10.066338, 3.990010, 11.5877),
        (0.0, 0.0, 14.172292, 5.494195, 4.503816, 12.0985),
        (0.441607, 0.000699, -0.203712, 123.835950, 12.797180, -12.9293),
        (0.835515, 0.010949, 0.193936, 4.054900, 16.400194, 10.2172)],
    (60.0, 5.0, 0.6, 0.2): [
        (0.427906, 0.035111, 6.920299, -2.273245, 4.035738, 9.8354),
        (0.456838, 0.121550, 0.083698, 1.692933, 1.911423, 1.4247),
        (0.0, 0.0, 12.246521, -2.174700, 2.479255, 10.9834),
        (0.398438, 0.011238, 0.252407, 1.896923, 0.850037, 5.0630),
        (0.709853, 0.062393, 0.147191, 2.499575, 2.069339, 5.2622)],
}


@pytest.mark.parametrize("params, lm, expected", [
    pytest.param(params, lm, row, id=f"{params[0]:g}+{params[1]:g}-{lm}")
    for params, rows in REFERENCE_OTHER.items() for lm, row in zip(OTHER_MODES, rows)
])
def test_reference_values_other_modes(eob, params, lm, expected):
    b = binary(eob, *params)
    v = mode_values(eob, b, *lm)
    dt = eob.DeltaT(*params, *lm) / ((b.m1 + b.m2) * lal.MTSUN_SI)
    got = (v["omega_pk"], v["A"], v["c3A"], v["c3phi"], v["c4phi"])
    assert got == pytest.approx(expected[:5], abs=TOL)
    assert dt == pytest.approx(expected[5], abs=TOL_DT)


# ---------------------------------------------------------------------------
# Properties.

@pytest.mark.parametrize("m", [1.4, 10.0, 36.3, 1e5])
def test_equal_masses(eob, m):
    assert eob.sym_mass_ratio(m, m) == 0.25
    assert eob.X_12(m, m) == 0.0


@pytest.mark.parametrize("name, parity", [
    ("a_K", 1), ("S_hat", 1), ("a_12", -1), ("S_bar", -1),
])
def test_spin_variables_under_exchange_of_the_bodies(eob, name, parity):
    f = getattr(eob, name)
    assert f(10.0, 30.0, -0.3, 0.5) == pytest.approx(parity * f(30.0, 10.0, 0.5, -0.3), rel=1e-15)


def test_mass_variables_under_exchange_of_the_bodies(eob):
    assert eob.sym_mass_ratio(10.0, 30.0) == eob.sym_mass_ratio(30.0, 10.0)
    assert eob.X_12(10.0, 30.0) == -eob.X_12(30.0, 10.0)


@pytest.mark.parametrize("chi1, chi2", [(0.0, 0.0), (0.5, -0.3), (-0.9, 0.99)])
def test_remnant_mass_is_in_solar_masses(eob, chi1, chi2):
    # Returning M_f/M instead of M_f would break the scaling.
    mf = eob.JimenezFortezaRemnantMass(30.0, 10.0, chi1, chi2)
    assert eob.JimenezFortezaRemnantMass(300.0, 100.0, chi1, chi2) == pytest.approx(10 * mf, rel=1e-14)
    assert 0.85 * 40 < mf < 40


def test_remnant_of_equal_masses_does_not_depend_on_labels(eob):
    assert eob.JimenezFortezaRemnantSpin(0.25, 0.7, -0.2) == pytest.approx(
        eob.JimenezFortezaRemnantSpin(0.25, -0.2, 0.7), rel=1e-15)
    assert eob.JimenezFortezaRemnantMass(20.0, 20.0, 0.7, -0.2) == pytest.approx(
        eob.JimenezFortezaRemnantMass(20.0, 20.0, -0.2, 0.7), rel=1e-15)


def test_nu_rounded_above_a_quarter_is_still_equal_mass(eob):
    nu = math.nextafter(0.25, 1.0)
    assert eob.JimenezFortezaRemnantSpin(nu, 0.0, 0.0) == pytest.approx(0.686479, abs=TOL)
    assert math.isfinite(eob.amplitude_peak(nu, 0.0, 0.1, 0.1, 0.05, 0.2, 0.6, 5, 5))
    assert eob.omega_peak(nu, 0.0, 0.0, 0.0, 3, 1) == 0.0


# Test-particle limit (nu -> 0, no spin): the peak fits reduce to the values
# they are normalised to; (4,1) is not part of the spinning fits, and the
# (5,5) amplitude fit does not reach its test-particle value.
TEST_PARTICLE = {
    (2, 1): (0.2906425497, 0.5238781992, 11.75925),
    (2, 2): (0.273356, 1.44959, 0.0),
    (3, 1): (0.411755, 0.0623783, 12.9338),
    (3, 2): (0.4516072248, 0.1990192432, 9.16665),
    (3, 3): (0.4541278937, 0.5660165890, 3.42593),
    (4, 1): (0.0, 0.0, 13.1116),
    (4, 2): (0.6175331548, 0.0314363901, 11.66665),
    (4, 3): (0.6361300619, 0.0941569508, 9.53705),
    (4, 4): (0.6356586393, 0.2766182761, 5.27778),
    (5, 5): (0.818117, None, 6.561811),
}


@pytest.mark.parametrize("lm, expected", TEST_PARTICLE.items(), ids=[str(lm) for lm in TEST_PARTICLE])
def test_test_particle_limit(eob, lm, expected):
    omega_tp, a_tp, dt_tp = expected
    w = eob.omega_peak(0.0, 1.0, 0.0, 0.0, *lm)
    assert w == pytest.approx(omega_tp, rel=1e-12)
    if a_tp is not None:
        assert eob.amplitude_peak(0.0, 1.0, 0.0, 0.0, 0.0, 0.0, w, *lm) == pytest.approx(a_tp, rel=1e-12)
    m1, m2 = 1.0, 1e-9
    dt = eob.DeltaT(m1, m2, 0.0, 0.0, *lm) / ((m1 + m2) * lal.MTSUN_SI)
    assert dt == pytest.approx(dt_tp, rel=1e-7)


# Schwarzschild: M omega, 1/tau_0 and 1/tau_1 - 1/tau_0 of the fundamental
# modes depend on l only.
SCHWARZSCHILD = {2: (0.373672, 0.0889623, 0.184952), 3: (0.599443, 0.0927030, 0.188595),
                 4: (0.809178, 0.0941640, 0.190170), 5: (1.012295, 0.0948705, 0.190947)}


@pytest.mark.parametrize("lm", MODES, ids=str)
def test_qnm_fits_of_a_schwarzschild_remnant(eob, lm):
    got = (eob.omega1(0.0, *lm), eob.alpha1(0.0, *lm), eob.alpha21(0.0, *lm))
    assert got == pytest.approx(SCHWARZSCHILD[lm[0]], rel=3e-5)


@pytest.mark.parametrize("lm", MODES, ids=str)
def test_qnm_fits_against_kerr_values(eob, lm):
    pykerr = pytest.importorskip("pykerr")
    mass = 100.0
    unit = mass * lal.MTSUN_SI
    for af in (0.1, 0.3, 0.5, 0.7, 0.8, 0.9):
        omega = 2 * math.pi * pykerr.qnmfreq(mass, af, *lm, 0) * unit
        alpha0 = unit / pykerr.qnmtau(mass, af, *lm, 0)
        alpha1 = unit / pykerr.qnmtau(mass, af, *lm, 1)
        got = (eob.omega1(af, *lm), eob.alpha1(af, *lm), eob.alpha21(af, *lm))
        # The fits are good to about half a per cent up to a_f = 0.9.
        assert got == pytest.approx((omega, alpha0, alpha1 - alpha0), rel=1e-2), af


# The arguments before (l, m) of each mode fit, as names of binary() fields.
MODE_FIT_ARGS = {
    "omega_peak": ("nu", "X12", "Shat", "aK"),
    "amplitude_peak": ("nu", "X12", "Shat", "a12", "Sbar", "aK", "w"),
    "c3_A": ("nu", "X12", "Shat", "a12"),
    "c3_phi": ("nu", "X12", "Shat"),
    "c4_phi": ("nu", "X12", "Shat"),
    "omega1": ("af",),
    "alpha1": ("af",),
    "alpha21": ("af",),
}


@pytest.mark.parametrize("name, fields", MODE_FIT_ARGS.items(), ids=list(MODE_FIT_ARGS))
def test_modes_without_a_fit_give_nan(eob, name, fields):
    b = binary(eob, 30.0, 10.0, 0.5, -0.3)
    b.w = 0.4
    f = getattr(eob, name)
    args = [getattr(b, field) for field in fields]
    assert all(math.isfinite(f(*args, *lm)) for lm in MODES)
    assert all(math.isnan(f(*args, *lm)) for lm in UNTABULATED)


@pytest.mark.parametrize("lm", UNTABULATED + [(2, 2)], ids=str)
def test_modes_without_a_time_shift_peak_with_22(eob, lm):
    assert eob.DeltaT(30.0, 10.0, 0.5, -0.3, *lm) == 0.0


def test_time_shift_grows_with_the_total_mass(eob):
    for lm in DT_MODES:
        dt = eob.DeltaT(30.0, 10.0, 0.5, -0.3, *lm)
        assert eob.DeltaT(60.0, 20.0, 0.5, -0.3, *lm) == pytest.approx(2 * dt, rel=1e-14)


@pytest.mark.parametrize("lm", ODD_MODES, ids=str)
def test_odd_modes_of_identical_bodies_vanish(eob, lm):
    b = binary(eob, 30.0, 30.0, 0.4, 0.4)
    w = eob.omega_peak(b.nu, b.X12, b.Shat, b.aK, *lm)
    assert eob.amplitude_peak(b.nu, b.X12, b.Shat, b.a12, b.Sbar, b.aK, w, *lm) == 0.0


# For equal masses, naming the other body first flips a12 and Sbar. The (4,3)
# and (5,5) fits depend on the sign of a12 there and lack this symmetry.
@pytest.mark.parametrize("lm", [lm for lm in MODES if lm not in [(4, 3), (5, 5)]], ids=str)
def test_equal_mass_amplitude_does_not_depend_on_labels(eob, lm):
    def amplitude(chi1, chi2):
        b = binary(eob, 30.0, 30.0, chi1, chi2)
        w = eob.omega_peak(b.nu, b.X12, b.Shat, b.aK, *lm)
        return eob.amplitude_peak(b.nu, b.X12, b.Shat, b.a12, b.Sbar, b.aK, w, *lm)

    assert amplitude(0.6, -0.2) == pytest.approx(amplitude(-0.2, 0.6), rel=1e-14)


@pytest.mark.parametrize("nu", [0.25, 0.25 - 1e-10, 0.25 - 1e-8, 0.2499])
def test_42_amplitude_stays_finite_near_equal_mass(eob, nu):
    x12 = math.sqrt(1 - 4 * nu)
    w = eob.omega_peak(nu, x12, 0.3, 0.5, 4, 2)
    assert math.isfinite(eob.amplitude_peak(nu, x12, 0.3, 0.1, 0.2, 0.5, w, 4, 2))


# ---------------------------------------------------------------------------
# The solar mass in seconds comes from lal, once, when the module is executed.

def _import_with_fake_lal(tmp_path, lal_source, body):
    """Runs `body` in a fresh interpreter where `lal` is `lal_source` and E the module."""
    (tmp_path / "lal.py").write_text(lal_source)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), str(Path(__file__).parent)]))
    # An empty stand-in for the package, so that nothing else of it meets the fake lal.
    code = textwrap.dedent(f"""
        import sys, types
        package = types.ModuleType("Tavlin")
        package.__path__ = [{str(Path(eob_utils.__file__).parent)!r}]
        sys.modules["Tavlin"] = package
        import Tavlin.eob_utils as E
        from conftest import capi_function
    """) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_time_shift_uses_lal_solar_mass_read_at_import(tmp_path, eob):
    run = _import_with_fake_lal(tmp_path, "MTSUN_SI = 1.0\n", """
        import lal
        dt = capi_function(E, "_DeltaT")
        first = dt(30.0, 10.0, 0.5, -0.3, 3, 3)
        lal.MTSUN_SI = 2.0
        print(repr(first), repr(dt(30.0, 10.0, 0.5, -0.3, 3, 3)))
    """)
    assert run.returncode == 0, run.stderr
    first, after_change = map(float, run.stdout.split())
    assert first == after_change
    assert first == pytest.approx(eob.DeltaT(30.0, 10.0, 0.5, -0.3, 3, 3) / lal.MTSUN_SI, rel=1e-14)


@pytest.mark.parametrize("lal_source, error", [
    pytest.param("raise ImportError('no lal here')\n", "ImportError: no lal here", id="no lal"),
    pytest.param("", "AttributeError", id="no MTSUN_SI"),
    pytest.param("MTSUN_SI = 'soon'\n", "TypeError", id="not a number"),
])
def test_import_fails_without_a_usable_lal_constant(tmp_path, lal_source, error):
    run = _import_with_fake_lal(tmp_path, lal_source, "")
    assert run.returncode != 0
    assert error in run.stderr
