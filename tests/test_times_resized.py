"""A time array resized by Python code that runs in the middle of a call.

An element's __float__, a provider or an interpolant may call
ndarray.resize(..., refcheck=False) on the caller's time array, which frees
the memory the call is reading from. Every model notices before it reads the
samples again and raises ValueError instead of reading freed memory.
"""

import numpy as np
import pytest

import Tavlin._imr as imr
import Tavlin.waveform as wf

MESSAGE = "the time array was resized during the call"


class Resizing:
    """A number whose conversion or sum shrinks (or grows) the array `t` in place."""

    def __init__(self, t, value, size=0):
        self.t, self.value, self.size = t, value, size

    def __float__(self):
        self.t.resize(self.size, refcheck=False)
        return float(self.value)

    def __radd__(self, other):
        return other + float(self)


def damped(t, v):
    return wf.Damped_sinusoids({"t": [1.0, 1.0]}, {"t": [250.0, v(250.0)]}, {"t": [0.01] * 2}, {"t": [0.0] * 2},
                               {"t": [0.0] * 2})


def wavelets(t, v):
    return wf.Morlet_Gabor_wavelets({"t": [1.0, 1.0]}, {"t": [250.0, v(250.0)]}, {"t": [0.01] * 2},
                                    {"t": [0.0] * 2}, {"t": [0.0] * 2})


def kerrbh(t, v):
    # The second mode's spectrum deviation is read and converted during the call.
    amps = {(2, 2, 2, 0): (1.0, 0.5), (2, 3, 3, 0): (0.5, 0.2)}
    return wf.KerrBH(0.0, 67.0, 0.68, amps, 410.0, 0.7, 0.3, {"domega_330": v(0.0)})


def mmrdns(t, v):
    return wf.MMRDNS(0.0, 67.0, 0.68, 0.2, 410.0, 0.6, 0.3, {"domega_330": v(0.0)})


def mmrdnp(t, v):
    return wf.MMRDNP(0.0, 67.0, 0.68, 70.0, 0.2, 0.1, 0.0, 410.0, 0.6, 0.3, {"domega_330": v(0.0)})


def khs_2012(t, v):
    return wf.KHS_2012(0.0, 67.0, 0.68, 0.2, 0.1, 410.0, 0.6, 0.3, {"domega_330": v(0.0)})


def teobpm(t, v):
    return wf.TEOBPM(0.0, 36.0, 29.0, 0.3, -0.2, {(2, 2): v(0.0)}, 400.0, 0.5, 0.0, None, single_mode=1)


MODELS = [damped, wavelets, kerrbh, mmrdns, mmrdnp, khs_2012, teobpm]


@pytest.mark.parametrize("size", [0, 3, 4 * 10**5])
@pytest.mark.parametrize("make", MODELS)
def test_a_time_array_resized_during_the_call_is_refused(make, size):
    t = np.linspace(-0.01, 0.1, 2 * 10**5).copy()  # an array that owns its data can be resized
    model = make(t, lambda value: Resizing(t, value, size))
    with pytest.raises(ValueError, match=MESSAGE):
        model.waveform(t)


def test_imr_wf_refuses_a_time_array_resized_by_the_generation(monkeypatch):
    t = np.linspace(11.3, 12.6, 4096).copy()
    generate = imr.generate

    def resizing(*args):
        t.resize(0, refcheck=False)
        return generate(*args)

    monkeypatch.setattr(imr, "generate", resizing)
    with pytest.raises(ValueError, match=MESSAGE):
        wf.IMR_WF(36., 29., .3, -.2, 400., .5, .3, 12.3, 1 / 4096, 11.3, 1.5).waveform(t)
