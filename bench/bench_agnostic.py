"""Times Damped_sinusoids.waveform and Morlet_Gabor_wavelets.waveform (eight
tensor components each) against the whole-array NumPy baseline
(numpy_reference.py) and against a plain scalar C loop making one libm exp
and one sincos (wavelets: one exp and one cos) per sample per component, all
in one run.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_agnostic.py [--quick]

The time array covers 0.25 s from 10 ms before the earliest start, whatever N
is; damping times and widths are long enough that no sample after a start
underflows to zero (which the native passes would skip).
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

# Eight components: amplitude, frequency (Hz), damping time or width (s), phase, start time (s).
SINUSOIDS = [(1.0, 250.0, 0.004, 0.3, 0.0), (0.5, 242.0, 0.0013, -1.0, 0.0), (0.3, 380.0, 0.003, 2.0, 0.001),
             (0.2, 170.0, 0.0035, 0.5, 0.0), (0.1, 520.0, 0.002, -2.5, 0.002), (0.08, 610.0, 0.0025, 1.2, 0.0),
             (0.05, 300.0, 0.01, 0.0, 0.003), (0.03, 700.0, 0.0018, -0.7, 0.0)]
WAVELETS = [(1.0, 250.0, 0.1, 0.3, 0.0), (0.5, 242.0, 0.05, -1.0, 0.0), (0.3, 380.0, 0.08, 2.0, 0.001),
            (0.2, 170.0, 0.2, 0.5, 0.0), (0.1, 520.0, 0.06, -2.5, 0.002), (0.08, 610.0, 0.12, 1.2, 0.0),
            (0.05, 300.0, 0.07, 0.0, 0.003), (0.03, 700.0, 0.15, -0.7, 0.0)]


def tensor_model(cls, comps):
    return cls(*({"t": [c[j] for c in comps]} for j in range(5)))


def sinusoid_parameters(comps):
    """The mode loop's numbers: P = A e^(i phi) alone, so U = V = P."""
    rows = []
    for A, f, tau, phi, t0 in comps:
        P = A * np.exp(1j * phi)
        rows.append([t0, -1.0 / tau, 2 * np.pi * f, P.real, P.imag, P.real, P.imag])
    return np.ascontiguousarray(rows, dtype=np.float64)


def wavelet_parameters(comps):
    return np.ascontiguousarray([[t0, A, 2 * np.pi * f, phi, 1.0 / tau] for A, f, tau, phi, t0 in comps],
                                dtype=np.float64)


def case(label, model, kernel, n, loop, budget):
    t = times_of(n)
    native, baseline, deviation = against_baseline(
        model, lambda m, times: ref.agnostic_waveform(m, times, kernel), t, budget)
    assert deviation < 1e-14, deviation
    line = (f"{label:<10} N={n:<7d} native {native * 1e6:10.1f} us "
            f"({native / (n * 8) * 1e9:6.2f} ns/sample/component)  numpy {baseline * 1e6:10.1f} us  "
            f"numpy/native {baseline / native:6.1f}x  dev {deviation:.1e}")
    if loop is not None:
        scalar = best_time(loop(t), budget)
        line += f"  scalar loop {scalar * 1e6:10.1f} us  loop/native {scalar / native:5.2f}x"
    print(line, flush=True)


def main():
    budget = budget_from_command_line(__doc__.splitlines()[0])
    sinusoids = tensor_model(wf.Damped_sinusoids, SINUSOIDS)
    wavelets = tensor_model(wf.Morlet_Gabor_wavelets, WAVELETS)
    with tempfile.TemporaryDirectory() as directory:
        loops = build(directory)
        if loops is None:
            print("no C compiler found: the scalar loops are not timed")

        def sinusoid_loop(t):
            params, re, im = sinusoid_parameters(SINUSOIDS), np.zeros(len(t)), np.zeros(len(t))
            return lambda: loops.modes(t, len(t), len(params), params, re, im)

        def wavelet_loop(t):
            params, row = wavelet_parameters(WAVELETS), np.zeros(len(t))
            return lambda: loops.wavelets(t, len(t), len(params), params, row)

        for n in (1024, 16384, 262144):
            case("sinusoids", sinusoids, ref.damped_sinusoid, n, sinusoid_loop if loops else None, budget)
        for n in (1024, 16384, 262144):
            case("wavelets", wavelets, ref.morlet_gabor_wavelet, n, wavelet_loop if loops else None, budget)


if __name__ == "__main__":
    main()
