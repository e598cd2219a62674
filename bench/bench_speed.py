"""The speed table of the ringdown models: every model's waveform against its
literal NumPy baseline (the model step by step, numpy_reference.py and the
model benches) and, for KerrBH, against the fair one below, all in one run and
each checked to agree with the module.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_speed.py [--quick]

The fair baseline is the fastest whole-array NumPy form of the same sum: per
mode one real exp, one cos and one sin of the array, the -f sinusoid folded in
as the conjugate, the angular factors, amplitudes and prefactor folded into
two complex constants first, and every array operation in place. The goals
are read off it for 3 tensor modes: 30x at N = 16384, 10x at N = 205.
"""

import os

# OpenBLAS worker threads, started by the imports, spin after use and take
# processor time from the single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

import Tavlin.waveform as wf  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_calibrated  # noqa: E402
import bench_khs_2012  # noqa: E402
import bench_mmrdnp  # noqa: E402
import bench_teobpm  # noqa: E402
import numpy_reference as ref  # noqa: E402
from bench_kerrbh import AF, AMPLITUDES, IOTA, MF, MODES, PHI, R, T0  # noqa: E402
from timing import best_time, times_of  # noqa: E402

SIZES = (205, 1024, 16384, 262144)


def fair_kerrbh(model, t):
    """KerrBH with spherical harmonics, fits and no deviations, in the fewest array operations."""
    n = len(t)
    out = np.zeros((5, n))
    start = ref.start_sample(model.t0, t)
    x = t[start:] - model.t0
    h_p, h_c = out[3, start:], out[4, start:]
    E, c, s = np.empty(len(x)), np.empty(len(x)), np.empty(len(x))
    pre = ref.prefactor(model, ref.mass_dist_units_conversion())
    for (sw, l, m, k), (a_1, a_2) in model.amps.items():
        fit = model.qnms[(sw, l, m, k)]
        f, tau = fit.f(model.Mf, model.af), fit.tau(model.Mf, model.af)
        P = model.swshs[(sw, l, m, k)] * a_1 * pre
        Q = model.swshs[(sw, l, -m, k)] * a_2 * pre
        U, V = P + Q, P - Q
        np.multiply(x, -1.0 / tau, out=E)
        np.exp(E, out=E)
        np.multiply(x, 2.0 * np.pi * f, out=c)
        np.sin(c, out=s)
        np.cos(c, out=c)
        np.multiply(c, E, out=c)
        np.multiply(s, E, out=s)
        # Re h = E (c Re U - s Im V), Im h = E (c Im U + s Re V).
        np.multiply(c, U.real, out=E)
        h_p += E
        np.multiply(s, -V.imag, out=E)
        h_p += E
        np.multiply(c, U.imag, out=E)
        h_c += E
        np.multiply(s, V.real, out=E)
        h_c += E
    return out


def deviation(h, r):
    return np.max(np.abs(h - r)) / np.max(np.abs(r))


def row(label, n_modes, n, native, literal, fair=None):
    t = times_of(n)
    h = native(t)
    checks = [(literal, deviation(h, literal(t)))] + ([(fair, deviation(h, fair(t)))] if fair else [])
    for _, d in checks:
        assert d < 1e-13, (label, n, d)
    native_s = best_time(lambda: native(t), BUDGET)
    literal_s = best_time(lambda: literal(t), BUDGET)
    line = (f"{label:<9} {n_modes:>5} {n:>7}  {native_s * 1e6:10.1f}  {native_s / (n * n_modes) * 1e9:7.2f}  "
            f"{literal_s * 1e6:10.1f} {literal_s / native_s:7.1f}x")
    if fair:
        fair_s = best_time(lambda: fair(t), BUDGET)
        line += f"  {fair_s * 1e6:10.1f} {fair_s / native_s:7.1f}x"
    else:
        line += " " * 21
    line += "  " + " ".join(f"{d:.0e}" for _, d in checks)
    print(line, flush=True)


def main():
    global BUDGET
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timings")
    args = parser.parse_args()
    BUDGET = 0.1 if args.quick else 0.4
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"{'model':<9} {'modes':>5} {'N':>7}  {'native us':>10}  {'ns/s/m':>7}  {'literal us':>10} {'ratio':>8}"
          f"  {'fair us':>10} {'ratio':>8}  deviations")
    for n_modes in (1, 3, 8):
        amps = dict(zip(MODES[:n_modes], AMPLITUDES[:n_modes]))
        model = wf.KerrBH(T0, MF, AF, amps, R, IOTA, PHI, None)
        for n in SIZES:
            row("KerrBH", n_modes, n, model.waveform, lambda t: ref.kerrbh_waveform(model, t),
                lambda t: fair_kerrbh(model, t))
    _, mmrdns, mmrdns_literal, mmrdns_modes, _ = bench_calibrated.mmrdns()
    mmrdnp = bench_mmrdnp.default_model()
    k = bench_khs_2012
    khs = wf.KHS_2012(k.T0, k.MF, k.AF, k.ETA, k.CHI_EFF, k.R, k.IOTA, k.PHI, None)
    b = bench_teobpm
    teobpm = wf.TEOBPM(b.T0, b.M1, b.M2, b.CHI1, b.CHI2, b.PHASES, b.R, b.IOTA, b.PHI, None, single_mode=1)
    others = [("MMRDNS", mmrdns_modes, mmrdns, lambda t: mmrdns_literal(mmrdns, t)),
              ("MMRDNP", len(mmrdnp.multipoles), mmrdnp,
               lambda t: bench_mmrdnp.mmrdnp_waveform(mmrdnp, t)),
              ("KHS_2012", len(khs.multipoles), khs, lambda t: k.khs_2012_waveform(khs, t)),
              ("TEOBPM", 1, teobpm, lambda t: b.numpy_waveform(teobpm, t))]
    for label, n_modes, model, literal in others:
        for n in SIZES:
            row(label, n_modes, n, model.waveform, literal)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
