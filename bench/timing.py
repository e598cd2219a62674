"""What the benchmarks share: the best-of timing, the time array they run on,
the timing of a model against its NumPy baseline and the command line."""

import argparse
import time

import numpy as np


def best_time(function, budget):
    """Best of several repetitions, each long enough to be timed well."""
    function()
    start = time.perf_counter()
    function()
    once = max(time.perf_counter() - start, 1e-7)
    number = max(1, int(budget / 5 / once))
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(number):
            function()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def times_of(n, t0=0.0):
    """n samples over 0.25 s from 10 ms before the start time t0."""
    return t0 - 0.01 + np.arange(n) * (0.25 / n)


def against_baseline(model, baseline, t, budget):
    """Best times of model.waveform(t) and of baseline(model, t), and the largest
    difference of their results relative to the baseline's largest value."""
    native = best_time(lambda: model.waveform(t), budget)
    numpy = best_time(lambda: baseline(model, t), budget)
    h, r = model.waveform(t), baseline(model, t)
    return native, numpy, np.max(np.abs(h - r)) / np.max(np.abs(r))


def budget_from_command_line(description):
    """The time each measurement may take: 0.5 s, or 0.1 s with --quick."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help="shorter timings")
    return 0.1 if parser.parse_args().quick else 0.5
