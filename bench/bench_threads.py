"""Times KerrBH.waveform from several caller threads and on fresh large results:
the throughput of 8 threads calling 8 instances (3 modes, N = 262144) over that
of one thread, beside the same ratio for a NumPy exp + sin control, and the
time of one call at N = 2**20 (1 mode) and at N = 205.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_threads.py [--quick] [--baseline OTHER/pkg]

With --baseline, every figure is measured for both builds in the same run, in
child processes taking turns, and the ratios of the two are printed.
"""

import os

# OpenBLAS worker threads, started by the imports, spin after use and take
# processor time from the timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_kerrbh import AF, AMPLITUDES, IOTA, MF, MODES, PHI, R, T0  # noqa: E402
from timing import best_time, times_of  # noqa: E402

THREADS = 8
N_THREADED = 262144
N_LARGE = 1 << 20


def models(n_modes, count):
    import Tavlin.waveform as wf

    amps = dict(zip(MODES[:n_modes], AMPLITUDES[:n_modes]))
    return [wf.KerrBH(T0, MF, AF, amps, R, IOTA, PHI, None) for _ in range(count)]


def throughput(calls, threads, rounds, repeats):
    """Calls a second of `threads` threads, each making `rounds` calls of its
    own function at once, best of `repeats`."""
    best = 0.0
    for _ in range(repeats):
        barrier = threading.Barrier(threads + 1)

        def work(call):
            barrier.wait()
            for _ in range(rounds):
                call()

        workers = [threading.Thread(target=work, args=(calls[k],)) for k in range(threads)]
        for w in workers:
            w.start()
        barrier.wait()
        start = time.perf_counter()
        for w in workers:
            w.join()
        best = max(best, threads * rounds / (time.perf_counter() - start))
    return best


def scaling(calls, budget, repeats=3):
    """Throughput of THREADS threads over that of one, each thread making
    enough calls for the thread start-up to count for nothing."""
    once = best_time(calls[0], budget / 4)
    rounds = max(10, int(budget / 2 / once))
    one = throughput(calls, 1, rounds, repeats)
    many = throughput(calls, THREADS, rounds, repeats)
    return many / one


def numpy_control(n):
    """exp and sin of an array into arrays of the thread's own."""
    x = -times_of(n)

    def make():
        e, s = np.empty(n), np.empty(n)

        def call():
            np.exp(x, out=e)
            np.sin(e, out=s)

        return call

    return [make() for _ in range(THREADS)]


def measure(budget):
    t = times_of(N_THREADED)
    kerrbh = [lambda m=m: m.waveform(t) for m in models(3, THREADS)]
    figures = {
        "threads KerrBH": scaling(kerrbh, budget),
        "threads NumPy": scaling(numpy_control(N_THREADED), budget),
    }
    (single,) = models(1, 1)
    for n in (N_LARGE, 205):
        t_n = times_of(n)
        figures[f"1 mode N={n}"] = best_time(lambda: single.waveform(t_n), budget)
    (three,) = models(3, 1)
    t_small = times_of(205)
    figures["3 modes N=205"] = best_time(lambda: three.waveform(t_small), budget)
    return figures


def measure_in(pkg, budget):
    env = dict(os.environ, PYTHONPATH=str(pkg))
    out = subprocess.run([sys.executable, __file__, "--measure", str(budget)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def show(label, value):
    if label.startswith("threads"):
        return f"{value:6.2f}x"
    return f"{value * 1e6:9.2f} us"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timings")
    parser.add_argument("--baseline", help="the pkg folder of another build, measured beside this one")
    parser.add_argument("--measure", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure is not None:
        print(json.dumps(measure(args.measure)))
        return
    budget = 0.1 if args.quick else 0.4
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors; "
          f"threads: {THREADS} threads on {THREADS} instances, 3 modes, N = {N_THREADED}, throughput over 1 thread")
    if not args.baseline:
        for label, value in measure(budget).items():
            print(f"{label:<16} {show(label, value)}")
        return
    this = next(p for p in sys.path if (pathlib.Path(p) / "Tavlin").is_dir())
    runs = {"this": [], "baseline": []}
    for _ in range(3):
        runs["baseline"].append(measure_in(args.baseline, budget))
        runs["this"].append(measure_in(this, budget))

    def best(which, label):
        values = [r[label] for r in runs[which]]
        return max(values) if label.startswith("threads") else min(values)

    print(f"{'':<16} {'baseline':>12} {'this':>12}  this/baseline (time: baseline/this)")
    for label in runs["this"][0]:
        b, a = best("baseline", label), best("this", label)
        gain = a / b if label.startswith("threads") else b / a
        print(f"{label:<16} {show(label, b):>12} {show(label, a):>12}  {gain:6.2f}x")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
