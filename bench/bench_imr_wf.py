"""Times IMR_WF.waveform against one direct lalsimulation generation of the
same signal (the same approximant, values and start frequency), and the
interpolation onto the caller's times on its own: the same call with the
generation kept from the call before, less a call on as many times in the
segment but past the end of the signal (the same work but the interpolation),
per output sample.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_imr_wf.py [--quick]

The binary of the README, its peak at t = 0, the step 1/4096 s and a segment
from 0.2 s before the peak to 0.2 s after it, over which the N times are
spread evenly (the generation holds about 1500 samples).
"""

import os

# OpenBLAS worker threads, started by the imports, spin after use and take
# processor time from the single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import math  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402

import lal  # noqa: E402
import lalsimulation  # noqa: E402
import numpy as np  # noqa: E402

import Tavlin._imr as imr  # noqa: E402
import Tavlin.waveform as wf  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from timing import best_time, budget_from_command_line  # noqa: E402

VALUES = dict(m1=36.0, m2=29.0, s1z=0.3, s2z=-0.2, dist=400.0, cosiota=0.5, phi=0.3, t0=0.0, dt=1.0 / 4096,
              starttime=-0.2, signal_seglen=0.4)
FIELDS = list(VALUES)


def direct(m, f_min):
    """One generation by lalsimulation itself, with the values IMR_WF hands it."""
    return lalsimulation.SimInspiralChooseTDWaveform(
        m.m1 * lal.MSUN_SI, m.m2 * lal.MSUN_SI, 0.0, 0.0, m.s1z, 0.0, 0.0, m.s2z, m.dist * 1e6 * lal.PC_SI,
        math.acos(m.cosiota), m.phi, 0.0, 0.0, 0.0, m.dt, f_min, imr.F_REF, None, lalsimulation.IMRPhenomTHM)


def fresh(m, t):
    """waveform with nothing kept from the call before."""
    imr._last = None
    return m.waveform(t)


def main():
    budget = budget_from_command_line(__doc__.splitlines()[0])
    m = wf.IMR_WF(**VALUES)
    first, h_p, _, f_min = imr.generate(*VALUES.values())
    end = first + m.dt * len(h_p)
    print(f"{'N':>7}  {'direct':>10}  {'IMR_WF':>10}  {'IMR_WF/direct':>13}  {'kept':>10}  interpolation")
    for n in (1024, 16384, 262144):
        t = m.starttime + np.arange(n) * (m.signal_seglen / n)
        past = end + np.arange(n) * ((m.starttime + m.signal_seglen - end) / n)
        generation = best_time(lambda: direct(m, f_min), budget)
        whole = best_time(lambda: fresh(m, t), budget)
        kept = best_time(lambda: m.waveform(t), budget)
        nothing = best_time(lambda: m.waveform(past), budget)
        per_sample = (kept - nothing) / n
        print(f"{n:>7}  {generation * 1e6:7.0f} us  {whole * 1e6:7.0f} us  {whole / generation:12.2f}x  "
              f"{kept * 1e6:7.0f} us  {per_sample * 1e9:5.2f} ns/sample", flush=True)


if __name__ == "__main__":
    main()
