"""What the benchmarks share: the best-of timing and the time array they run on."""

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
