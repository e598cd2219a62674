"""Calls from several threads at once, and the rows results leave at zero.
Long sample passes run without the interpreter lock, so calls of other threads
run in between; each result must still be, to the bit, what the same call
gives alone. Large results come from fresh zero pages, small ones are zeroed
by the module: either way the rows no mode reaches hold +0."""

import threading

import numpy as np
import pytest

import Tavlin.waveform as wf

# Long enough for every pass to run without the lock, a wavelet's included.
N = 72000


def templates(components):
    """The five dicts of a template from {key: [(A, f, tau, phi, t0), ...]}."""
    return tuple({key: [c[j] for c in cs] for key, cs in components.items()} for j in range(5))


def models():
    ringdown = (0.0, 67.0, 0.68)
    angles = (410.0, 0.6, 0.3)
    kerr_modes = {(2, 2, 2, 0): (1.0 + 0.5j, 0.3 - 0.2j), (2, 2, 2, 1): (0.5, 0.1j), (2, 3, 3, 0): (0.2, -0.1)}
    sinusoids = {"t": [(1.0, 250.0, 0.004, 0.3, 0.0), (0.4, 310.0, 0.002, -1.0, 0.001)],
                 "v": [(0.2, 180.0, 0.01, 0.0, 0.002)]}
    wavelets = {"t": [(1.0, 250.0, 0.02, 0.3, 0.0), (0.5, 120.0, 0.05, 1.0, 0.01)], "s": [(0.3, 90.0, 0.1, 0.0, 0.0)]}
    return [
        wf.KerrBH(*ringdown, kerr_modes, *angles, None),
        wf.MMRDNS(*ringdown, 0.2, *angles, None),
        wf.MMRDNP(*ringdown, 70.0, 0.2222, 0.3, 0.1, *angles, None),
        wf.KHS_2012(*ringdown, 0.2, 0.1, *angles, None),
        wf.Damped_sinusoids(*templates(sinusoids)),
        wf.Morlet_Gabor_wavelets(*templates(wavelets)),
        wf.TEOBPM(0.0, 36.0, 29.0, 0.3, -0.2, {(2, 2): 0.4}, 400.0, 0.6, 0.3, None, single_mode=1),
    ]


# A uniform grid (the recurrence) and one jittered off it (the exact pass).
GRIDS = {
    "uniform": np.arange(N) / 65536.0 - 0.01,
    "jittered": np.arange(N) / 65536.0 - 0.01 + np.random.default_rng(3).uniform(0.0, 1e-7, N),
}


@pytest.mark.parametrize("grid", GRIDS)
def test_concurrent_calls_give_the_serial_results(grid):
    t = GRIDS[grid]
    each = models()
    expected = [m.waveform(t) for m in each]
    threads, rounds = 8, 3
    barrier = threading.Barrier(threads)
    results = [[] for _ in range(threads)]

    def work(k):
        barrier.wait()
        for r in range(rounds):
            # Every thread on every model, in orders of its own.
            for j in np.roll(np.arange(len(each)), k + r):
                results[k].append((j, each[j].waveform(t)))

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert all(len(r) == rounds * len(each) for r in results)
    for r in results:
        for j, h in r:
            np.testing.assert_array_equal(h, expected[j], err_msg=type(each[j]).__name__, strict=True)


@pytest.mark.parametrize("n", [205, 1 << 17])
def test_rows_without_signal_hold_positive_zeros(n):
    t = np.arange(n) / 65536.0 - 0.001
    # The templates above fill the groups "t" and "v", and "t" and "s".
    zero_rows = {wf.Damped_sinusoids: [0], wf.Morlet_Gabor_wavelets: [1, 2, 4]}
    for m in models():
        h = m.waveform(t)
        rows = zero_rows.get(type(m), [0, 1, 2])
        assert not h[rows].any() and not np.signbit(h[rows]).any(), type(m).__name__
        assert h[3].any(), type(m).__name__
