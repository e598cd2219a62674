"""Times KerrBH.waveform against the whole-array NumPy baseline
(numpy_reference.py) and against a plain scalar C loop that makes one libm exp
and one sincos per sample per mode, all in one run.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_kerrbh.py [--quick]

The time array covers 0.25 s from 10 ms before the start time, whatever N is,
so that every sample after the start carries signal (no sample underflows to
zero, which the native pass would skip).
"""

import os

# OpenBLAS worker threads, started by the imports, spin after use and take
# processor time from the single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pathlib  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402

import Tavlin.waveform as wf  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import numpy_reference as ref  # noqa: E402
from scalar_loop import build  # noqa: E402
from timing import against_baseline, best_time, budget_from_command_line, times_of  # noqa: E402

T0, MF, AF, R, IOTA, PHI = 0.0, 67.0, 0.68, 410.0, 0.6, 0.3
MODES = [(2, 2, 2, 0), (2, 2, 2, 1), (2, 3, 3, 0), (2, 2, 1, 0), (2, 3, 3, 1), (2, 4, 4, 0), (2, 3, 2, 0),
         (2, 4, 3, 0)]
AMPLITUDES = [(1.0 + 0.5j, 0.3 - 0.2j), (0.5, 0.1j), (0.2, -0.1), (0.1 - 0.1j, 0.05), (0.1j, 0.3),
              (0.05, 0.02 + 0.01j), (0.03, -0.02j), (0.02 + 0.02j, 0.01)]

def scalar_parameters(model):
    """The scalar loop's per-mode numbers, from the model's providers and factors."""
    rows = []
    for (s, l, m, n), (a1, a2) in model.amps.items():
        fit = model.qnms[(s, l, m, n)]
        f, tau = fit.f(model.Mf, model.af), fit.tau(model.Mf, model.af)
        P = model.swshs[(s, l, m, n)] * a1
        Q = model.swshs[(s, l, -m, n)] * a2
        U, V = P + Q, P - Q
        rows.append([model.t0, -1.0 / tau, 2 * np.pi * f, U.real, U.imag, V.real, V.imag])
    return np.ascontiguousarray(rows, dtype=np.float64)


def case(label, model, n, n_modes, scalar, budget):
    t = times_of(n)
    native, baseline, deviation = against_baseline(model, ref.kerrbh_waveform, t, budget)
    line = (f"{label:<22} N={n:<7d} modes={n_modes}  native {native * 1e6:10.1f} us "
            f"({native / (n * n_modes) * 1e9:6.2f} ns/sample/mode)  numpy {baseline * 1e6:10.1f} us  "
            f"numpy/native {baseline / native:6.1f}x  dev {deviation:.1e}")
    if scalar is not None:
        params = scalar_parameters(model)
        re, im = np.zeros(n), np.zeros(n)
        loop = best_time(lambda: scalar(t, n, len(params), params, re, im), budget)
        line += f"  scalar loop {loop * 1e6:10.1f} us  loop/native {loop / native:5.2f}x"
    print(line, flush=True)
    return native, baseline


def main():
    budget = budget_from_command_line(__doc__.splitlines()[0])
    with tempfile.TemporaryDirectory() as directory:
        loops = build(directory)
        scalar = loops.modes if loops else None
        if scalar is None:
            print("no C compiler found: the scalar loop is not timed")
        for n_modes in (1, 3, 8):
            amps = dict(zip(MODES[:n_modes], AMPLITUDES[:n_modes]))
            model = wf.KerrBH(T0, MF, AF, amps, R, IOTA, PHI, None)
            for n in (1024, 16384, 262144):
                case("fits, spherical", model, n, n_modes, scalar, budget)
        amps = dict(zip(MODES[:3], AMPLITUDES[:3]))
        parspec = wf.KerrBH(T0, MF, AF, amps, R, IOTA, PHI,
                            {"gamma": 0.3, "domega_220": np.array([0.1, 0.0, -0.2, 0.0, 0.0, 0.0])}, ParSpec=1)
        case("ParSpec", parspec, 16384, 3, None, budget)
        quantised = wf.KerrBH(T0, MF, AF, amps, R, IOTA, PHI, {"alpha": 0.4}, AreaQuantization=1)
        case("area quantisation", quantised, 16384, 3, None, budget)


if __name__ == "__main__":
    main()
