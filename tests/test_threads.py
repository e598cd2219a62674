"""Calls from several threads at once, and the rows results leave at zero.
Long sample passes run without the interpreter lock, so calls of other threads
run in between; each result must still be, to the bit, what the same call
gives alone. Large results come from fresh zero pages, small ones are zeroed
by the module: either way the rows no mode reaches hold +0."""

import sys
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


class Started:
    """A number whose conversion, the call's last Python code before its pass,
    tells another thread that the call holds its samples."""

    def __init__(self, event):
        self.event = event

    def __float__(self):
        self.event.set()
        return 0.0

    def __radd__(self, other):
        return other + float(self)


def kerrbh(v):
    # The deviation of the last mode is read during the call.
    amps = {(2, 2, 2, 0): (1.0, 0.5), (2, 3, 3, 0): (0.5, 0.2)}
    return wf.KerrBH(0.0, 67.0, 0.68, amps, 410.0, 0.7, 0.3, {"domega_330": v})


def wavelets(v):
    return wf.Morlet_Gabor_wavelets({"t": [1.0, 1.0]}, {"t": [250.0, v]}, {"t": [0.01] * 2}, {"t": [0.0] * 2},
                                    {"t": [0.0] * 2})


def teobpm(v):
    return wf.TEOBPM(0.0, 36.0, 29.0, 0.3, -0.2, {(2, 2): v}, 400.0, 0.5, 0.0, None, single_mode=1)


# The time array given the call, from the array whose memory holds the samples.
VIEWS = {"itself": lambda a: a, "a view": lambda a: a[1:], "through a memoryview": lambda a: np.asarray(memoryview(a))}


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("make", [kerrbh, wavelets, teobpm])
def test_the_time_array_cannot_be_resized_by_another_thread_during_the_pass(make, view):
    memory = np.arange(1 << 20) / 65536.0 - 0.01
    t = VIEWS[view](memory)
    expected = make(Started(threading.Event())).waveform(t)
    started, outcome = threading.Event(), []

    def resize():
        started.wait()
        try:
            memory.resize(len(memory) // 2, refcheck=False)
            outcome.append("resized")
        except ValueError:
            outcome.append("refused")

    other = threading.Thread(target=resize)
    interval = sys.getswitchinterval()
    # The other thread runs only once the call lets the lock go, for its pass.
    sys.setswitchinterval(10.0)
    try:
        other.start()
        h = make(Started(started)).waveform(t)
        other.join()
    finally:
        sys.setswitchinterval(interval)
    assert outcome == ["refused"]
    np.testing.assert_array_equal(h, expected, strict=True)
