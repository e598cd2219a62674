"""Times MMRDNP.waveform with its default mode content against the NumPy
baseline below, which follows the model step by step (fresh providers and
harmonics per term, two kernel arrays per term, whole-array sums), in one run;
and shows where the time of one native call goes at the smallest size.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_mmrdnp.py [--quick]

The time array covers 0.25 s from 10 ms before the start time, whatever N is.
"""

import os

# OpenBLAS worker threads, started by the imports, spin after use and take
# processor time from the single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pathlib  # noqa: E402
import sys  # noqa: E402

import lal  # noqa: E402
import numpy as np  # noqa: E402

import Tavlin.waveform as wf  # noqa: E402
from Tavlin import NR_amp  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import numpy_reference as ref  # noqa: E402
from timing import against_baseline, best_time, budget_from_command_line, times_of  # noqa: E402

T0, MF, AF, MI, ETA, CHI_S, CHI_A, R, IOTA, PHI = 0.0, 67.0, 0.68, 70.0, 0.2222, 0.3, 0.1, 410.0, 0.6, 0.3


def _deviation(tgr, template, l, m, n):
    try:
        return tgr[template.format(l, m, n)]
    except BaseException:
        return 0.0


def mmrdnp_waveform(model, times):
    """The (5, N) polarisation array of an MMRDNP model, as whole-array operations."""
    N = len(times)
    h_multipoles = {}
    Amp_cmplx = wf.NR_amp.Amp_MMRDNP(model.eta, model.chi_s, model.chi_a, model.delta)
    for (l, m) in model.multipoles.keys():
        h_multipoles[(l, m)] = np.zeros(N, dtype=complex)
        for (lp, mp, n) in model.multipoles[(l, m)]:
            if model.af < 0:
                mp, a = -mp, -model.af
            else:
                a = model.af
            if model.qnm_fit:
                freq = wf.QNM_fit(lp, mp, n).f(model.Mf, a)
                tau = wf.QNM_fit(lp, mp, n).tau(model.Mf, a)
            else:
                freq = wf.QNM(2, lp, mp, n, model.interpolants).f(model.Mf, a)
                tau = wf.QNM(2, lp, mp, n, model.interpolants).tau(model.Mf, a)
            dfreq = _deviation(model.TGR_params, "domega_{0}{1}{2}", lp, mp, n)
            dtau = _deviation(model.TGR_params, "dtau_{0}{1}{2}", lp, mp, n)
            A = Amp_cmplx.amps[(l, m)][(lp, np.abs(mp), n)]
            D_p = ref.damped_sinusoid(1.0, float(freq * (1.0 + dfreq)), float(tau * (1.0 + dtau)), 0.0, model.t0,
                                      times)
            D_m = ref.damped_sinusoid(1.0, float(-freq * (1.0 + dfreq)), float(tau * (1.0 + dtau)), 0.0, model.t0,
                                      times)
            if model.geom:
                h_multipoles[(l, m)] += A * D_p + np.conj(A) * (-1) ** l * D_m
            else:
                Y_p = wf.SWSH(2, l, m)(model.iota, model.phi)
                Y_m = wf.SWSH(2, l, -m)(model.iota, model.phi)
                h_multipoles[(l, m)] += Y_p * A * D_p + Y_m * np.conj(A) * (-1) ** l * D_m
    h_s, h_vx, h_vy, h_p, h_c = (np.zeros(N, dtype="double") for _ in range(5))
    result = np.zeros(N, dtype=complex)
    if model.single_mode:
        result = h_multipoles[(model.single_l, model.single_m)]
    else:
        for (l, m) in model.multipoles.keys():
            result += h_multipoles[(l, m)]
    if not model.geom:
        result *= model.Mi * lal.MSUN_SI * lal.G_SI / (model.r * (lal.PC_SI * 1e6) * lal.C_SI ** 2)
    h_p += np.real(result)
    h_c += -np.imag(result)
    return np.array([h_s, h_vx, h_vy, h_p, h_c])


def default_model(**kwargs):
    return wf.MMRDNP(T0, MF, AF, MI, ETA, CHI_S, CHI_A, R, IOTA, PHI, None, **kwargs)


def case(model, n, budget):
    native, baseline, deviation = against_baseline(model, mmrdnp_waveform, times_of(n), budget)
    print(f"MMRDNP default   N={n:<7d} terms=8  native {native * 1e6:10.1f} us "
          f"({native / (n * 8) * 1e9:6.2f} ns/sample/term)  numpy {baseline * 1e6:10.1f} us  "
          f"numpy/native {baseline / native:6.1f}x  dev {deviation:.1e}", flush=True)
    return native


def breakdown(native_1024, budget):
    """What one call at N = 1024 spends outside the samples: the same outside
    objects, built and called as the model builds and calls them."""
    model = default_model()
    amp = lambda: NR_amp.Amp_MMRDNP(model.eta, model.chi_s, model.chi_a, model.delta)  # noqa: E731
    terms = [(l, m, lp, mp, n) for (l, m), modes in model.multipoles.items() for (lp, mp, n) in modes]

    def providers():
        for (_, _, lp, mp, n) in terms:
            wf.QNM_fit(lp, mp, n).f(MF, AF)
            wf.QNM_fit(lp, mp, n).tau(MF, AF)

    def harmonics():
        for (l, m, _, _, _) in terms:
            wf.SWSH(2, l, m)(model.iota, PHI)
            wf.SWSH(2, l, -m)(model.iota, PHI)

    a = amp()

    def amplitudes():
        for (l, m, lp, mp, n) in terms:
            a.amps[(l, m)][(lp, np.abs(mp), n)]
            a.amps[(l, m)][(lp, np.abs(mp), n)]

    empty = default_model()
    empty.multipoles = {}
    two = times_of(1024)[:2]
    parts = [("amplitude fit (1 call)", amp), ("providers (16, from Python)", providers),
             ("harmonics (16, from Python)", harmonics), ("amplitude reads (16)", amplitudes),
             ("call, rows, scale (no terms)", lambda: empty.waveform(two))]
    print(f"\nWhere one native call at N = 1024 goes ({native_1024 * 1e6:.1f} us in all):")
    for label, function in parts:
        print(f"  {label:<30} {best_time(function, budget) * 1e6:8.1f} us")
    objects = best_time(lambda: model.waveform(two), budget)
    print(f"  {'the whole call at N = 2':<30} {objects * 1e6:8.1f} us  (everything but the samples)")
    print(f"  {'samples: 1024 x 8 terms':<30} {(native_1024 - objects) * 1e6:8.1f} us  (the difference)")


def main():
    budget = budget_from_command_line(__doc__.splitlines()[0])
    model = default_model()
    native = {n: case(model, n, budget) for n in (1024, 16384, 262144)}
    breakdown(native[1024], budget)


if __name__ == "__main__":
    main()
