"""Times KHS_2012.waveform with its default content (four multipoles) against
a NumPy baseline that follows the model step by step as whole-array
operations, checked to agree, and splits the time of one call at small N into
its parts: the amplitude fit, the spectrum providers, the harmonics and the
samples.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_khs_2012.py [--quick]

The time array covers 0.25 s from 10 ms before the start time, whatever N is.
The baseline, khs_2012_waveform, is also the reference the tests check the
model against.
"""

import os

# OpenBLAS worker threads, started by the imports, spin after use and take
# processor time from the single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pathlib  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

import Tavlin.waveform as wf  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import numpy_reference as ref  # noqa: E402
from timing import against_baseline, best_time, budget_from_command_line, times_of  # noqa: E402


def khs_2012_waveform(model, times):
    """The (5, N) polarisation array of a KHS_2012 model, as whole-array operations.

    The amplitude fit, the providers, the harmonics and the lal constants are
    reached through the module's own names, as the model reaches them.
    """
    lal = wf.lal
    MPC_SI = lal.PC_SI * 1e6
    N = len(times)
    h_multipoles = {}
    Amps = wf.NR_amp.Amp_KHS(model.eta, model.chi_eff)
    for (l, m) in model.multipoles:
        h_multipoles[(l, m)] = np.zeros(N, dtype=np.complex128)
        freq = wf.QNM_fit(l, m, 0).f(model.Mf, model.af)
        tau = wf.QNM_fit(l, m, 0).tau(model.Mf, model.af)
        try:
            dfreq = model.TGR_params["domega_{0}{1}{2}".format(l, m, 0)]
        except BaseException:
            dfreq = 0.0
        try:
            dtau = model.TGR_params["dtau_{0}{1}{2}".format(l, m, 0)]
        except BaseException:
            dtau = 0.0
        Y_p = wf.SWSH(2, l, m)(model.iota, 0.0)
        Y_m = wf.SWSH(2, l, -m)(model.iota, 0.0)
        Yplus = complex(Y_p + (-1) ** l * Y_m)
        Ycross = complex(Y_p - (-1) ** l * Y_m)
        A = Amps.amps[(l, m)]
        DS = ref.damped_sinusoid(float(A), float(freq * (1 + dfreq)), float(tau * (1 + dtau)), -m * model.phi,
                                 model.t0, times)
        h_multipoles[(l, m)] += Yplus * np.real(DS) + Ycross * np.imag(DS) * 1j
    result = np.zeros(N, dtype=np.complex128)
    h_s, h_vx, h_vy, h_p, h_c = (np.zeros(N, dtype="double") for _ in range(5))
    if model.single_mode:
        result = h_multipoles[(model.single_l, model.single_m)]
    else:
        for (l, m) in model.multipoles:
            result += h_multipoles[(l, m)]
    result *= model.Mf * lal.MSUN_SI * lal.G_SI / (model.r * MPC_SI * lal.C_SI ** 2)
    h_p += np.real(result)
    h_c += -np.imag(result)
    return np.array([h_s, h_vx, h_vy, h_p, h_c])


T0, MF, AF, ETA, CHI_EFF, R, IOTA, PHI = 0.0, 67.0, 0.68, 0.2, 0.1, 410.0, 0.6, 0.3


def case(model, n, budget):
    native, baseline, deviation = against_baseline(model, khs_2012_waveform, times_of(n), budget)
    print(f"KHS_2012 N={n:<7d} native {native * 1e6:9.1f} us  numpy {baseline * 1e6:9.1f} us  "
          f"numpy/native {baseline / native:6.1f}x  dev {deviation:.1e}", flush=True)
    assert deviation < 1e-14, deviation


def parts_of_one_call(model, budget):
    """What one call at small N spends its time on, each part timed on its own
    through the same Python-level calls the model makes."""
    mp = model.multipoles

    def amplitude_fit():
        wf.NR_amp.Amp_KHS(model.eta, model.chi_eff)

    def providers():
        for (l, m) in mp:
            wf.QNM_fit(l, m, 0).f(model.Mf, model.af)
            wf.QNM_fit(l, m, 0).tau(model.Mf, model.af)

    def harmonics():
        for (l, m) in mp:
            wf.SWSH(2, l, m)(model.iota, 0.0)
            wf.SWSH(2, l, -m)(model.iota, 0.0)

    t2, t1024 = times_of(2), times_of(1024)
    parts = [("amplitude fit (1 call)", amplitude_fit), ("providers (8 x QNM_fit made, f or tau)", providers),
             ("harmonics (8 x SWSH made, called)", harmonics),
             ("whole call, N = 2", lambda: model.waveform(t2)), ("whole call, N = 1024", lambda: model.waveform(t1024)),
             ("numpy baseline, N = 2", lambda: khs_2012_waveform(model, t2)),
             ("numpy baseline, N = 1024", lambda: khs_2012_waveform(model, t1024))]
    print("\nOne call at N = 1024, by part:")
    for label, function in parts:
        print(f"  {label:<36} {best_time(function, budget) * 1e6:8.1f} us", flush=True)


def main():
    budget = budget_from_command_line(__doc__.splitlines()[0])
    model = wf.KHS_2012(T0, MF, AF, ETA, CHI_EFF, R, IOTA, PHI, None)
    for n in (1024, 16384, 262144):
        case(model, n, budget)
    parts_of_one_call(model, budget)


if __name__ == "__main__":
    main()
