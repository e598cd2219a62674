"""The KerrBH and MMRDNS waveforms, the model-agnostic templates and their
kernels (the damped sinusoid, the Morlet-Gabor wavelet) written as whole-array
NumPy expressions, step by step as the models describe them: one kernel call
per sinusoid or wavelet, fresh temporaries everywhere, the spectrum taken from
the module's own providers.

It is the baseline the native module is timed against (bench_kerrbh.py,
bench_calibrated.py, bench_agnostic.py) and the reference its values are
checked against (tests/test_kerrbh.py, tests/test_mmrdns.py).
"""

import numpy as np


def start_sample(t0, t):
    """The first sample at or after t0, by the first spacing, limited to the array."""
    j = np.ceil((t0 - t[0]) / (t[1] - t[0]))
    return 0 if not j > 0 else len(t) if j >= len(t) else int(j)


def damped_sinusoid(A, f, tau, phi, t0, t):
    """A exp((-1/tau + 2 pi i f)(t - t0) + i phi) from the first sample at or after t0."""
    result = np.zeros(len(t), dtype="complex")
    # Native doubles: IEEE division, no ZeroDivisionError.
    f, tau, t0 = np.float64(f), np.float64(tau), np.float64(t0)
    omega = (2.0 * np.pi) * f
    om_cplx = complex(-(1.0 / tau), omega)
    start = start_sample(t0, t)
    x = t[start:] - t0
    y = om_cplx * x
    z = y + 1j * phi
    w = np.exp(z)
    v = A * w
    result[start:] = v
    return result


def _lookup(d, key):
    if d is None:
        raise TypeError("'NoneType' object is not subscriptable")
    return d[key]


def spectrum(model, s, l, m, n):
    """(freq, tau, corr_dfreq, corr_dtau) of one mode, by the model's spectrum branches."""
    key = (s, l, m, n)
    tgr = model.TGR_params
    domega, dtau_key = "domega_{}{}{}".format(l, m, n), "dtau_{}{}{}".format(l, m, n)
    dfreq = dtau = 0.0
    if s == 2:
        try:
            dfreq = tgr[domega]
        except BaseException:
            dfreq = 0.0
        try:
            dtau = tgr[dtau_key]
        except BaseException:
            dtau = 0.0
    if model.AreaQuantization and (l, m, n, s) == (2, 2, 0, 2):
        try:
            alpha = _lookup(model.TGR_params, "alpha")
        except BaseException:
            raise KeyError("If quantization of the horizon area is invoked, the alpha parameter must be passed.")
        freq = model.qnms[key].f_QA(model.Mf, model.af, alpha)
        try:
            tau = _lookup(model.TGR_params, "tau_AQ")
        except BaseException:
            tau = model.qnms[key].tau_QA(model.Mf, model.af, alpha)
        return freq, tau, 1.0, 1.0
    if model.ParSpec:
        gamma = _lookup(model.TGR_params, "gamma")
        if domega in model.TGR_params:
            freq = model.qnms_ParSpec[key].f(model.Mf, model.af, gamma, dfreq)
        else:
            freq = model.qnms[key].f(model.Mf, model.af)
        if dtau_key in model.TGR_params:
            tau = model.qnms_ParSpec[key].tau(model.Mf, model.af, gamma, dtau)
        else:
            tau = model.qnms[key].tau(model.Mf, model.af)
        return freq, tau, 1.0, 1.0
    if model.charge:
        Q = _lookup(model.TGR_params, "Q")
        freq = model.qnms[key].f_KN(model.Mf, model.af, Q)
        tau = model.qnms[key].tau_KN(model.Mf, model.af, Q)
        return freq, tau, 1.0 + dfreq, 1.0 + dtau
    freq = model.qnms[key].f(model.Mf, model.af)
    tau = model.qnms[key].tau(model.Mf, model.af)
    return freq, tau, 1.0 + dfreq, 1.0 + dtau


def mode_value(model, s, l, m, n, a, times):
    """h_tmp of one mode: its two sinusoids weighted by amplitudes and angular factors."""
    freq, tau, corr_dfreq, corr_dtau = spectrum(model, s, l, m, n)
    if not model.amp_non_prec_sym:
        amp_1, amp_2 = a
    F, T, F_minus = float(freq * corr_dfreq), float(tau * corr_dtau), float(-freq * corr_dfreq)
    D_p = damped_sinusoid(1.0, F, T, 0.0, model.t0, times)
    D_m = damped_sinusoid(1.0, F_minus, T, 0.0, model.t0, times)
    sign = (-1) ** l
    if model.amp_non_prec_sym:
        if model.geom:
            return D_p * a + (D_m * np.conj(a)) * sign
        S_p, S_m = model.swshs[(s, l, m, n)], model.swshs[(s, l, -m, n)]
        return (D_p * S_p) * a + ((D_m * S_m) * np.conj(a)) * sign
    if model.geom:
        return D_p * amp_1 + D_m * amp_2
    S_p, S_m = model.swshs[(s, l, m, n)], model.swshs[(s, l, -m, n)]
    return (D_p * S_p) * amp_1 + (D_m * S_m) * amp_2


def prefactor(model, mass_dist_units_conversion):
    if model.geom:
        return 1.0
    if model.reference_amplitude > 0 or model.reference_amplitude < 0:
        return model.reference_amplitude
    return float((np.float64(model.Mf) / model.r) * mass_dist_units_conversion)


def mass_dist_units_conversion():
    import lal

    MPC_SI = lal.PC_SI * 1e6
    return lal.MSUN_SI * lal.G_SI / (MPC_SI * lal.C_SI ** 2)


def kerrbh_waveform(model, times, units=None):
    """The (5, N) polarisation array of a KerrBH model, as whole-array operations."""
    N = len(times)
    h_s, h_vx, h_vy, h_p, h_c = (np.zeros(N, dtype="double") for _ in range(5))
    for (s, l, m, n), a in model.amps.items():
        h_tmp = mode_value(model, s, l, m, n, a, times)
        if s == 0:
            h_s += np.real(h_tmp)
        elif s == 1:
            h_vx += np.real(h_tmp)
            h_vy += np.imag(h_tmp)
        elif s == 2:
            h_p += np.real(h_tmp)
            h_c += np.imag(h_tmp)
    pre = prefactor(model, mass_dist_units_conversion() if units is None else units)
    return np.array([h_s * pre, h_vx * pre, h_vy * pre, h_p * pre, h_c * pre])


def morlet_gabor_wavelet(A, f, tau, phi, t0, t):
    """A cos(2 pi f (t - t0) + phi) exp(-((t - t0)/tau)^2) from the first sample at or after t0."""
    h = np.zeros(len(t), dtype="complex")
    A, f, tau, phi, t0 = (np.float64(x) for x in (A, f, tau, phi, t0))
    omega = (2.0 * np.pi) * f
    start = start_sample(t0, t)
    h[start:] = A * np.cos(omega * (t[start:] - t0) + phi) * np.exp(-((t[start:] - t0) / tau) ** 2)
    return h


def agnostic_waveform(model, t, kernel):
    """The (5, N) polarisation array of Damped_sinusoids (kernel damped_sinusoid) or
    Morlet_Gabor_wavelets (kernel morlet_gabor_wavelet), as whole-array operations."""
    K = len(t)
    h_tmp = np.zeros(K, dtype="complex")
    h_s, h_vx, h_vy, h_p, h_c = (np.zeros(K, dtype="double") for _ in range(5))
    for pol in model.N.keys():
        for i in range(int(model.N[pol])):
            h_tmp += kernel(float(model.A[pol][i]), float(model.f[pol][i]), float(model.tau[pol][i]),
                            float(model.phi[pol][i]), float(model.t0[pol][i]), t)
        if pol == "s":
            h_s += np.real(h_tmp)
        elif pol == "v":
            h_vx += np.real(h_tmp)
            h_vy += -np.imag(h_tmp)
        elif pol == "t":
            h_p += np.real(h_tmp)
            h_c += -np.imag(h_tmp)
        h_tmp = np.zeros(K, dtype="complex")
    return np.array([h_s, h_vx, h_vy, h_p, h_c])


def _deviation(tgr, key):
    try:
        return tgr[key]
    except BaseException:
        return 0.0


def mmrdns_waveform(model, times, NR_amp=None, pykerr=None, lal=None):
    """The (5, N) polarisation array of an MMRDNS model, as whole-array operations.

    NR_amp, pykerr and lal default to the modules the package binds; MPC_SI is
    the module's constant, from the lal of its start-up."""
    import lal as startup_lal

    import Tavlin.waveform as wf

    if lal is None:
        lal = startup_lal

    if NR_amp is None:
        from Tavlin import NR_amp
    if pykerr is None:
        import pykerr
    N = len(times)
    h_s, h_vx, h_vy, h_p, h_c = (np.zeros(N, dtype="double") for _ in range(5))
    result = np.zeros(N, dtype=complex)
    Amp_cmplx = NR_amp.Amp_MMRDNS(model.eta)
    swshs = {}
    if model.single_mode:
        modes = [(model.single_l, model.single_m, model.single_n)]
    else:
        modes = model.multipoles
    for (l, m, n) in modes:
        if model.qnm_fit:
            qnm = wf.QNM_fit(l, m, n)
        else:
            qnm = wf.QNM(2, l, m, n, model.interpolants)
        dfreq = _deviation(model.TGR_params, "domega_{0}{1}{2}".format(l, m, n))
        dtau = _deviation(model.TGR_params, "dtau_{0}{1}{2}".format(l, m, n))
        freq = qnm.f(model.Mf, model.af)
        tau = qnm.tau(model.Mf, model.af)
        if model.Spheroidal:
            swsh_p = pykerr.spheroidal(model.iota, model.af, l, m, n, phi=model.phi)
            swsh_m = pykerr.spheroidal(model.iota, model.af, l, -m, n, phi=model.phi)
        else:
            swsh_p = wf.SWSH(2, l, m)(model.iota, model.phi)
            swsh_m = wf.SWSH(2, l, -m)(model.iota, model.phi)
        swshs[(l, m, n)] = swsh_p
        swshs[(l, -m, n)] = swsh_m
        plus = swshs[(l, m, n)] * Amp_cmplx.amps[(l, m, n)] * damped_sinusoid(
            1.0, float(freq * (1.0 + dfreq)), float(tau * (1.0 + dtau)), 0.0, model.t0, times)
        minus = swshs[(l, -m, n)] * np.conj(Amp_cmplx.amps[(l, m, n)]) * (-1) ** l * damped_sinusoid(
            1.0, float(-freq * (1.0 + dfreq)), float(tau * (1.0 + dtau)), 0.0, model.t0, times)
        result += plus + minus
    result = -np.conj(result)
    MPC_SI = startup_lal.PC_SI * 1e6
    result *= (model.Mf * lal.MSUN_SI * lal.G_SI) / ((model.r * MPC_SI) * lal.C_SI ** 2)
    h_p += np.real(result)
    h_c += -np.imag(result)
    return np.array([h_s, h_vx, h_vy, h_p, h_c])
