"""The coefficient files that Tavlin.waveform reads at import."""

from pathlib import Path

import numpy as np
import pytest
from numpy.polynomial.polynomial import polyval


def _data_dir():
    try:
        import Tavlin
    except ImportError:
        return Path(__file__).resolve().parent.parent / "src" / "Tavlin" / "data" / "NR_data"
    return Path(Tavlin.__file__).resolve().parent / "data" / "NR_data"


DATA = _data_dir()
BERTI = "berti_qnm_fits.txt"
PARSPEC = "ParSpec_coefficients.txt"
HIGH_SPIN = "ParSpec_coefficients_high_spin.txt"


def _names(f_order, tau_order):
    return (("l", "m", "n") + tuple(f"w{j}" for j in range(f_order + 1))
            + tuple(f"t{j}" for j in range(tau_order + 1)))


COLUMNS = {
    BERTI: ("l", "m", "n", "f1", "f2", "f3", "q1", "q2", "q3"),
    PARSPEC: _names(4, 4),
    HIGH_SPIN: _names(5, 9),
}

# name: (spin range upper end, frequency order, damping-time order)
PARSPEC_FITS = {PARSPEC: (0.9, 4, 4), HIGH_SPIN: (0.99, 5, 9)}

# Largest relative errors of the fits against pykerr over their range, as
# tools/fit_parspec.py printed them, rounded up: (M*omega_R, tau/M) for the
# co-rotating (m > 0) and the counter-rotating (m < 0) rows.
PARSPEC_BOUNDS = {
    PARSPEC: {+1: (9.0e-3, 2.5e-2), -1: (5.0e-5, 1.1e-4)},
    HIGH_SPIN: {+1: (4.8e-2, 1.5e-1), -1: (2.0e-5, 6.0e-5)},
}

PROGRADE = [(2, 2, 0), (2, 2, 1), (3, 3, 0), (3, 3, 1), (4, 4, 0),
            (2, 1, 0), (3, 2, 0), (4, 3, 0), (5, 5, 0)]
PARSPEC_MODES = set(PROGRADE) | {(l, -m, n) for (l, m, n) in PROGRADE}


def _read(name):
    return np.genfromtxt(DATA / name, names=True)


def _key(row):
    return int(row["l"]), int(row["m"]), int(row["n"])


def _rows(table):
    return {_key(r): r for r in table}


def _kerr(spins, l, m, n):
    """pykerr's M*omega_R and tau/M; m < 0 is the counter-rotating branch with
    omega_R > 0, which pykerr keeps at negative spin of the |m| mode."""
    qnmomega = pytest.importorskip("pykerr.qnm").qnmomega
    sign = 1.0 if m >= 0 else -1.0
    omega = np.array([complex(qnmomega(sign * float(a), l, abs(m), n)) for a in spins])
    return omega.real, -1.0 / omega.imag


def _parspec(row, spins, f_order, tau_order):
    w = [row[f"w{j}"] for j in range(f_order + 1)]
    t = [row[f"t{j}"] for j in range(tau_order + 1)]
    return polyval(spins, w), polyval(spins, t)


@pytest.mark.parametrize("name", sorted(COLUMNS))
def test_file_parses_with_required_columns(name):
    # the header has to be the very first line: genfromtxt takes it as the names
    assert (DATA / name).read_text().split("\n", 1)[0].split() == list(COLUMNS[name])
    table = _read(name)
    assert table.dtype.names == COLUMNS[name]
    cells = np.array([list(r) for r in table], dtype=float)
    assert np.all(np.isfinite(cells))
    lmn = cells[:, :3]
    assert np.array_equal(lmn, np.trunc(lmn))
    # one row per mode: a repeated key would silently replace an earlier row
    assert len({_key(r) for r in table}) == table.shape[0]


def test_berti_rows():
    table = _read(BERTI)
    assert table.shape[0] == 63
    assert set(_rows(table)) == {(l, m, n) for l in (2, 3, 4)
                                 for m in range(-l, l + 1) for n in (0, 1, 2)}
    row = _rows(table)[(2, 2, 0)]
    assert [row[c] for c in COLUMNS[BERTI][3:]] == [
        1.5251, -1.1568, 0.1292, 0.7000, 1.4187, -0.4990]


def test_berti_rows_reproduce_kerr_values():
    # BCW quote < 5% over [0, 0.99]; a misread digit in any leading place shows.
    # pykerr's m = 0 real part jumps sign across a = 0 in its tables, so its
    # spline is off for a below ~0.005: start the grid at 0.01.
    spins = np.linspace(0.01, 0.99, 50)
    worst = {}
    for (l, m, n), r in _rows(_read(BERTI)).items():
        wr, tau = _kerr(spins, l, m, n)
        q_kerr = 0.5 * wr * tau  # Q = omega_R / (2 omega_I)
        f = r["f1"] + r["f2"] * (1 - spins) ** r["f3"]
        q = r["q1"] + r["q2"] * (1 - spins) ** r["q3"]
        worst[l, m, n] = max(np.max(np.abs(f / wr - 1)), np.max(np.abs(q / q_kerr - 1)))
    assert {k: v for k, v in worst.items() if v > 0.05} == {}


@pytest.mark.parametrize("name", sorted(PARSPEC_FITS))
def test_parspec_modes(name):
    table = _read(name)
    assert table.shape[0] == len(PARSPEC_MODES)
    assert set(_rows(table)) == PARSPEC_MODES


@pytest.mark.parametrize("name", sorted(PARSPEC_FITS))
def test_parspec_reproduces_pykerr(name):
    amax, f_order, tau_order = PARSPEC_FITS[name]
    spins = np.append(np.arange(0.0, amax, 0.005), amax)
    bad = {}
    for key, row in _rows(_read(name)).items():
        wr, tau = _kerr(spins, *key)
        pw, pt = _parspec(row, spins, f_order, tau_order)
        err = (np.max(np.abs(pw / wr - 1)), np.max(np.abs(pt / tau - 1)))
        bound = PARSPEC_BOUNDS[name][np.sign(key[1])]
        if err[0] > bound[0] or err[1] > bound[1]:
            bad[key] = err
    assert bad == {}


def test_high_spin_interior_accuracy():
    # the high-spin error is largest at the top of the range; well inside it
    # the fit must still be good to a per cent
    row = _rows(_read(HIGH_SPIN))[(2, 2, 0)]
    wr, tau = _kerr([0.7], 2, 2, 0)
    pw, pt = _parspec(row, np.array([0.7]), 5, 9)
    np.testing.assert_allclose([pw[0], pt[0]], [wr[0], tau[0]], rtol=1e-2)


# Independent Kerr values (Leaver-method tables, not pykerr): l m n a M*omega_R tau/M
REFERENCE = [
    (2, 2, 0, 0.00, 0.37367168, 11.240715),
    (2, 2, 0, 0.70, 0.53260024, 12.377329),
    (2, 2, 0, 0.90, 0.67161427, 15.415628),
    (2, 2, 0, 0.99, 0.87089265, 34.024686),
    (2, 2, 1, 0.70, 0.52116077, 4.094362),
    (2, 2, 1, 0.99, 0.87064516, 11.341033),
    (3, 3, 0, 0.90, 1.04463709, 15.275827),
    (2, 1, 0, 0.70, 0.45512149, 12.182460),
    (4, 3, 0, 0.99, 1.43372131, 30.089466),
    (5, 5, 0, 0.50, 1.25928416, 10.974201),
    (2, -2, 0, 0.70, 0.30980813, 11.271773),
    (2, -2, 0, 0.99, 0.29210670, 11.356890),
    (3, -3, 0, 0.90, 0.47346533, 10.954492),
]


@pytest.mark.parametrize("name, l, m, n, a, wr, tau", [
    (name,) + ref for name in sorted(PARSPEC_FITS) for ref in REFERENCE
    if ref[3] <= PARSPEC_FITS[name][0]])
def test_parspec_matches_reference_values(name, l, m, n, a, wr, tau):
    amax, f_order, tau_order = PARSPEC_FITS[name]
    pw, pt = _parspec(_rows(_read(name))[(l, m, n)], np.array([a]), f_order, tau_order)
    # fit accuracy, plus 1e-4 for the difference between the two Kerr tables
    bw, bt = PARSPEC_BOUNDS[name][np.sign(m)]
    assert abs(pw[0] / wr - 1) <= bw + 1e-4
    assert abs(pt[0] / tau - 1) <= bt + 1e-4
