"""Times the calibrated ringdown models' waveform against the whole-array NumPy
baseline (numpy_reference.py) that follows each model step by step, in one run,
and checks that the two agree.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_calibrated.py [--quick]

The time array covers 0.25 s from 10 ms before the start time, whatever N is.
At N = 1024 the per-call work outside the samples is split up: the spectrum
providers, the harmonics and the amplitude fit, each timed from Python with the
calls the model makes, and the samples as what a call at N takes beyond one at
N = 2; the calls at N = 2 of both show the per-call overhead.
"""

import os

# OpenBLAS worker threads, started by the imports, spin after use and take
# processor time from the single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pathlib  # noqa: E402
import sys  # noqa: E402

import Tavlin.waveform as wf  # noqa: E402
from Tavlin import NR_amp  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import numpy_reference as ref  # noqa: E402
from timing import against_baseline, best_time, budget_from_command_line, times_of  # noqa: E402

T0, MF, AF, R, IOTA, PHI = 0.0, 67.0, 0.68, 410.0, 0.6, 0.3


# ---- The models: each a constructed object, its baseline and its per-call parts ----


def mmrdns():
    model = wf.MMRDNS(T0, MF, AF, 0.2, R, IOTA, PHI, None)
    modes = list(model.multipoles)

    def providers():
        for (l, m, n) in modes:
            q = wf.QNM_fit(l, m, n)
            q.f(MF, AF), q.tau(MF, AF)

    def harmonics():
        for (l, m, n) in modes:
            wf.SWSH(2, l, m)(model.iota, PHI), wf.SWSH(2, l, -m)(model.iota, PHI)

    parts = {"providers": providers, "harmonics": harmonics, "amplitude fit": lambda: NR_amp.Amp_MMRDNS(0.2)}
    return "MMRDNS", model, ref.mmrdns_waveform, len(modes), parts


MODELS = [mmrdns]


def case(label, model, baseline, n, n_modes, budget):
    native, numpy, deviation = against_baseline(model, baseline, times_of(n), budget)
    print(f"{label:<8} N={n:<7d} modes={n_modes}  native {native * 1e6:10.1f} us  numpy {numpy * 1e6:10.1f} us  "
          f"numpy/native {numpy / native:6.1f}x  dev {deviation:.1e}", flush=True)
    return native


def breakdown(label, model, baseline, parts, native, budget):
    t = times_of(2)
    fixed = best_time(lambda: model.waveform(t), budget)
    numpy_fixed = best_time(lambda: baseline(model, t), budget)
    shares = {name: best_time(f, budget) for name, f in parts.items()}
    shares["samples"] = native - fixed
    text = ", ".join(f"{name} {value * 1e6:.1f} us" for name, value in shares.items())
    print(f"{label:<8} N=1024 per call {native * 1e6:.1f} us: {text}; at N=2 native {fixed * 1e6:.1f} us, "
          f"numpy {numpy_fixed * 1e6:.1f} us", flush=True)


def main():
    budget = budget_from_command_line(__doc__.splitlines()[0])
    for make in MODELS:
        label, model, baseline, n_modes, parts = make()
        at_1024 = None
        for n in (1024, 16384, 262144):
            native = case(label, model, baseline, n, n_modes, budget)
            at_1024 = at_1024 or native
        breakdown(label, model, baseline, parts, at_1024, budget)


if __name__ == "__main__":
    main()
