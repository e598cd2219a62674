"""Times the per-call cost of the calibrated models and TEOBPM on a short time
array (N = 205), where the fixed cost of a call (amplitude fit, providers,
harmonics, scale) weighs most: MMRDNS with its 8 modes against the plain scalar
C loop of its 16 terms (bench/scalar_loop.py, timed inside C), and MMRDNP,
KHS_2012 and TEOBPM in microseconds per call, all in one run.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_fixed_cost.py [--quick]

To compare two builds, run it against each; every line's ratio is measured
within its own run.
"""

import os

# OpenBLAS worker threads, started by the imports, spin after use and take
# processor time from the single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import math  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402

import Tavlin.waveform as wf  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import scalar_loop  # noqa: E402
from timing import best_time, budget_from_command_line, times_of  # noqa: E402

N = 205
T0, MF, AF, R, IOTA, PHI = 0.0, 67.0, 0.68, 410.0, 0.6, 0.3


def models():
    return [
        ("MMRDNS", wf.MMRDNS(T0, MF, AF, 0.2, R, IOTA, PHI, None)),
        ("MMRDNP", wf.MMRDNP(T0, MF, AF, 70.0, 0.2222, 0.3, 0.1, R, IOTA, PHI, None)),
        ("KHS_2012", wf.KHS_2012(T0, MF, AF, 0.2222, 0.1, R, IOTA, PHI, None)),
        ("TEOBPM", wf.TEOBPM(T0, 36.0, 29.0, 0.3, -0.2, {(2, 2): 0.4}, R, IOTA, PHI, None, single_mode=1)),
    ]


def scalar_terms(model):
    """The scalar loop's parameters of MMRDNS's 16 terms: each mode at +f and -f,
    with unit complex factors (the cost does not depend on their values)."""
    rows = []
    for (l, m, n) in model.multipoles:
        q = wf.QNM_fit(l, m, n)
        f, tau = q.f(model.Mf, model.af), q.tau(model.Mf, model.af)
        for sign in (1.0, -1.0):
            rows.append([model.t0, -1.0 / tau, sign * 2.0 * math.pi * f, 1.0, 0.0, 1.0, 0.0])
    return np.array(rows)


def scalar_time(lib, model, t, budget):
    par = scalar_terms(model)
    re, im = np.zeros(len(t)), np.zeros(len(t))
    once = lib.modes_timed(t, len(t), len(par), par, re, im, 1, 1)
    reps = max(1, int(budget / 5 / max(once, 1e-9)))
    return lib.modes_timed(t, len(t), len(par), par, re, im, reps, 5), len(par)


def main():
    budget = budget_from_command_line(__doc__.splitlines()[0])
    t = times_of(N)
    with tempfile.TemporaryDirectory() as directory:
        lib = scalar_loop.build(directory)
        for label, model in models():
            native = best_time(lambda: model.waveform(t), budget)
            line = f"{label:<9} N={N}  native {native * 1e6:7.2f} us per call"
            if label == "MMRDNS" and lib is not None:
                scalar, terms = scalar_time(lib, model, t, budget)
                line += (f"   scalar C loop of its {terms} terms {scalar * 1e6:7.2f} us   "
                         f"scalar/native {scalar / native:5.2f}x")
            print(line, flush=True)


if __name__ == "__main__":
    main()
