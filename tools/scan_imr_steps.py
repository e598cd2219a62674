"""Runs IMR_WF.waveform over a logarithmic range of steps dt, each in a process of
its own so that a crash inside lalsimulation shows, and prints a table of
dt against the outcome: ok, refused (with the message) or the crash.

A check of the step rule of Tavlin._imr against the lalsimulation installed,
best run against the sanitizer build:
    tools/sanitize   # builds build/sanitize
    LD_PRELOAD=$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \\
        PYTHONPATH=build/sanitize/pkg python3 tools/scan_imr_steps.py
"""

import argparse
import subprocess
import sys

import numpy as np

ONE = """
import numpy as np, Tavlin.waveform as wf
m = wf.IMR_WF({m1!r}, {m2!r}, 0.3, -0.2, 400.0, 0.5, 0.0, 0.0, {dt!r}, -0.2, 0.4)
try:
    h = m.waveform(np.linspace(-0.2, 0.2, 100))
except ValueError as error:
    print("refused:", error)
else:
    print("ok" if np.all(np.isfinite(h)) and np.any(h[3]) else "ok, but zero or not finite")
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=30, help="number of steps from 1e-5 to 10 s")
    parser.add_argument("--masses", default="36+29,36+1,150+120", help="mass pairs, solar masses")
    options = parser.parse_args()
    failed = False
    for pair in options.masses.split(","):
        m1, m2 = (float(m) for m in pair.split("+"))
        print(f"m1 = {m1}, m2 = {m2}")
        for dt in np.logspace(-5.0, 1.0, options.steps):
            run = subprocess.run([sys.executable, "-c", ONE.format(m1=m1, m2=m2, dt=float(dt))],
                                 capture_output=True, text=True, timeout=600)
            report = [line for line in run.stderr.splitlines() if "ERROR" in line or "runtime error" in line]
            if run.returncode != 0 or report:
                failed = True
                outcome = f"CRASH (exit {run.returncode}): {(report or run.stderr.splitlines()[-1:])[0]}"
            else:
                outcome = run.stdout.strip()
            print(f"  {dt:10.3e}  {outcome}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
