#!/usr/bin/env python3
"""Fit the ParSpec-form Kerr QNM polynomials and write the two coefficient files.

For each mode (l, m, n) the dimensionless angular frequency M*omega_R and the
damping time tau/M (tau = 1/omega_I) of a Kerr black hole of spin a are fitted
by polynomials in a,

    M*omega_R ~ sum_j w_j a^j,        tau/M ~ sum_j t_j a^j,

by relative least squares: sum_k (p(a_k)/y_k - 1)^2 is minimised over a uniform
spin grid (step 0.0005) covering the fit range.  The Kerr values come from
``pykerr.qnm.qnmomega``.

Modes with m < 0 are the counter-rotating branch at a >= 0, with omega_R
positive.  pykerr keeps that branch at negative spin of the |m| mode: its
(l, -|m|, n) at a > 0 is the mirror -conj(omega) of the co-rotating mode, with a
negative real part.  So the counter-rotating (l, -|m|, n) value at spin a is
read as ``qnmomega(-a, l, |m|, n)``.

The least-squares problem is solved in a Chebyshev basis on the fit range and
the result converted to power coefficients in a.  The coefficients are written
with ``repr`` (shortest round-trip text), so the file holds exactly the fitted
float64 values and two runs give byte-identical files.

Output files (first line: column names, as ``numpy.genfromtxt(..., names=True)``
reads them):

  ParSpec_coefficients.txt            w0..w4, t0..t4, a in [0, 0.9]
  ParSpec_coefficients_high_spin.txt  w0..w5, t0..t9, a in [0, 0.99]

After writing, each file is read back and the largest relative error of every
row's two polynomials is printed, evaluated from the written coefficients on a
grid of step 1e-4 over the fit range.

Usage: python3 tools/fit_parspec.py [--outdir DIR]
"""

import argparse
import pathlib
import sys

import numpy as np
from numpy.polynomial import Chebyshev, Polynomial
from numpy.polynomial.chebyshev import chebvander
from numpy.polynomial.polynomial import polyval

import pykerr
from pykerr.qnm import qnmomega

REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUTDIR = REPO / "src" / "Tavlin" / "data" / "NR_data"

PROGRADE = [(2, 2, 0), (2, 2, 1), (3, 3, 0), (3, 3, 1), (4, 4, 0),
            (2, 1, 0), (3, 2, 0), (4, 3, 0), (5, 5, 0)]
MODES = PROGRADE + [(l, -m, n) for (l, m, n) in PROGRADE]

# (file name, spin range upper end, frequency order, damping-time order)
FITS = [
    ("ParSpec_coefficients.txt", 0.9, 4, 4),
    ("ParSpec_coefficients_high_spin.txt", 0.99, 5, 9),
]

FIT_STEP = 5e-4     # spacing of the fit grid
CHECK_STEP = 1e-4   # spacing of the grid the printed errors are taken on


def uniform_grid(amax, step):
    return np.linspace(0.0, amax, int(round(amax / step)) + 1)


def kerr_mode(spins, l, m, n):
    """M*omega_R and tau/M of mode (l, m, n) at spins a >= 0.

    m < 0 gives the counter-rotating branch with M*omega_R > 0.
    """
    # pykerr 0.2.0's array path uses numpy.complex, gone from NumPy >= 1.24;
    # call it one scalar at a time.
    if m >= 0:
        omega = np.array([complex(qnmomega(float(a), l, m, n)) for a in spins])
    else:
        omega = np.array([complex(qnmomega(-float(a), l, -m, n)) for a in spins])
    wr = omega.real
    tau = -1.0 / omega.imag
    if not (np.all(wr > 0) and np.all(tau > 0)):
        raise RuntimeError(f"unexpected sign of pykerr's omega for {(l, m, n)}")
    return wr, tau


def relative_lsq(spins, y, order, amax):
    """Power coefficients of the degree-`order` polynomial minimising
    sum (p(a)/y - 1)^2 over the sample points."""
    x = 2.0 * spins / amax - 1.0
    design = chebvander(x, order) / y[:, None]
    cheb, _, rank, _ = np.linalg.lstsq(design, np.ones_like(y), rcond=None)
    if rank < order + 1:
        raise RuntimeError("rank-deficient fit")
    power = Chebyshev(cheb, domain=[0.0, amax]).convert(kind=Polynomial).coef
    # convert() drops trailing zeros; keep the full length
    out = np.zeros(order + 1)
    out[:power.size] = power
    return out


def header(f_order, tau_order):
    return " ".join(["l", "m", "n"]
                    + [f"w{j}" for j in range(f_order + 1)]
                    + [f"t{j}" for j in range(tau_order + 1)])


def fit_file(path, amax, f_order, tau_order):
    spins = uniform_grid(amax, FIT_STEP)
    lines = [header(f_order, tau_order)]
    for (l, m, n) in MODES:
        wr, tau = kerr_mode(spins, l, m, n)
        w = relative_lsq(spins, wr, f_order, amax)
        t = relative_lsq(spins, tau, tau_order, amax)
        cells = [str(l), str(m), str(n)] + [repr(float(c)) for c in np.concatenate([w, t])]
        lines.append(" ".join(cells))
    path.write_text("\n".join(lines) + "\n")


def max_errors(path, amax, f_order, tau_order):
    """Largest relative errors of each written row against pykerr."""
    table = np.genfromtxt(path, names=True)
    spins = uniform_grid(amax, CHECK_STEP)
    result = []
    for row in table:
        l, m, n = int(row["l"]), int(row["m"]), int(row["n"])
        w = [row[f"w{j}"] for j in range(f_order + 1)]
        t = [row[f"t{j}"] for j in range(tau_order + 1)]
        wr, tau = kerr_mode(spins, l, m, n)
        ew = np.max(np.abs(polyval(spins, w) / wr - 1.0))
        et = np.max(np.abs(polyval(spins, t) / tau - 1.0))
        result.append(((l, m, n), ew, et))
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--outdir", type=pathlib.Path, default=DEFAULT_OUTDIR)
    args = parser.parse_args(argv)
    args.outdir.mkdir(parents=True, exist_ok=True)

    print(f"pykerr {pykerr.__version__}, numpy {np.__version__}")
    for name, amax, f_order, tau_order in FITS:
        path = args.outdir / name
        fit_file(path, amax, f_order, tau_order)
        print(f"\n{path}: orders {f_order}/{tau_order}, a in [0, {amax}]")
        print("max relative error over the range (from the written coefficients)")
        print("| l m n | M*omega_R | tau/M |")
        print("|---|---|---|")
        for (l, m, n), ew, et in max_errors(path, amax, f_order, tau_order):
            print(f"| {l} {m} {n} | {ew:.2e} | {et:.2e} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
