"""Times TEOBPM.waveform against a NumPy baseline that evaluates the template
as whole-array expressions, step by step as the model describes it: the
multipole from its coefficient dictionary (mask, tau, amplitude, phase), its
-m partner by symmetry, the two harmonics, the mass-over-distance scale and
the split into rows, with fresh temporaries everywhere. Both run in the same
process, and their results are checked to agree before they are timed.

Run by hand, against a build of the package:
    PYTHONPATH=build/dev/pkg python3 bench/bench_teobpm.py [--quick]

The time array covers 0.25 s from 10 ms before t0, whatever N is.
"""

import os

# OpenBLAS worker threads, started by the imports, spin after use and take
# processor time from the single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import ctypes  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402

import lal  # noqa: E402
import numpy as np  # noqa: E402

import Tavlin.eob_utils as eob_utils  # noqa: E402
import Tavlin.waveform as wf  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from timing import against_baseline, budget_from_command_line, times_of  # noqa: E402

T0, M1, M2, CHI1, CHI2, R, IOTA, PHI = 0.0, 36.0, 29.0, 0.3, -0.2, 400.0, 0.6, 0.3
PHASES = {(2, 2): 0.4}

_get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))
_DeltaT = ctypes.CFUNCTYPE(ctypes.c_double, *[ctypes.c_double] * 4, ctypes.c_uint, ctypes.c_int)(
    _get_pointer(eob_utils.__pyx_capi__["_DeltaT"],
                 b"double (double, double, double, double, unsigned int, int)"))


def numpy_single_multipole(model, time, tlm, philm, l, m, N):
    """nu A(tau) exp(i Phi(tau)) from tlm on, 0 before it."""
    h = np.zeros(N, dtype=complex)
    fc = model.fit_coefficients[(l, m)]
    a1, a2, a3, a4 = fc["a1"], fc["a2"], fc["a3"], fc["a4"]
    p1, p2, p3, p4 = fc["p1"], fc["p2"], fc["p3"], fc["p4"]
    sigma_real, sigma_imag = fc["alpha1"], fc["omega1"]
    tM = model.Mf * lal.MTSUN_SI
    t = time[:N]
    on = t >= tlm
    tau = (t[on] - tlm) / tM
    A = np.exp(-sigma_real * tau) * (a1 * np.tanh(a2 * tau + a3) + a4)
    phase = -(philm + sigma_imag * tau
              + p1 * np.log((1.0 + p3 * np.exp(-p2 * tau) + p4 * np.exp(tau * -2.0 * p2)) / (1.0 + p3 + p4)))
    h[on] = model.nu * A * (np.cos(phase) + 1j * np.sin(phase))
    return h


def numpy_waveform(model, times):
    N = len(times)
    h_s, h_vx, h_vy, h_p, h_c = (np.zeros(N, dtype="double") for _ in range(5))
    result = np.zeros(N, dtype=complex)
    for l, m in model.multipoles:
        multipole_start_time = model.t0 + _DeltaT(model.m1, model.m2, model.s1z, model.s2z, l, m)
        philm = float(model.phases[(l, m)])
        multipole_pm = numpy_single_multipole(model, times, multipole_start_time, philm, l, m, N)
        multipole_mm = (-1) ** l * np.conj(multipole_pm)
        if not model.geom:
            result += (wf.SWSH(2, l, m)(model.iota, model.phi) * multipole_pm
                       + wf.SWSH(2, l, -m)(model.iota, model.phi) * multipole_mm)
        else:
            result += multipole_pm
    if not model.geom:
        M_SI = lal.MSUN_SI * lal.G_SI / (lal.PC_SI * 1e6 * lal.C_SI ** 2)
        result *= model.M * M_SI / model.r
    h_p += np.real(result)
    h_c += np.imag(result)
    return np.array([h_s, h_vx, h_vy, h_p, h_c])


def main():
    budget = budget_from_command_line(__doc__.splitlines()[0])
    model = wf.TEOBPM(T0, M1, M2, CHI1, CHI2, PHASES, R, IOTA, PHI, None, single_mode=1)
    print(f"{'N':>7}  {'native':>12}  {'ns/sample':>9}  {'numpy':>12}  {'numpy/native':>12}  deviation")
    for n in (205, 1024, 16384, 262144):
        native, baseline, deviation = against_baseline(model, numpy_waveform, times_of(n, T0), budget)
        assert deviation < 1e-13, deviation
        print(f"{n:>7}  {native * 1e6:9.1f} us  {native * 1e9 / n:9.2f}  {baseline * 1e6:9.1f} us  "
              f"{baseline / native:11.1f}x  {deviation:.1e}", flush=True)


if __name__ == "__main__":
    main()
