"""Tavlin.NR_amp: keys and value kinds the calibrated models read, and the fits' check values."""

import copy
import importlib
import math
import pickle
import sys

import numpy as np
import pytest

from Tavlin import NR_amp

OPTIMISED = sys.flags.optimize > 0

MMRDNS_MODES = {(2, 2, 0), (2, 2, 1), (2, 1, 0), (3, 3, 0), (3, 3, 1), (3, 2, 0), (4, 4, 0), (4, 3, 0), (5, 5, 0)}
MMRDNP_PAIRS = {
    (2, 2): {(2, 2, 0), (2, 2, 1)},
    (2, 1): {(2, 1, 0)},
    (3, 3): {(3, 3, 0), (3, 3, 1)},
    (3, 2): {(2, 2, 0), (3, 2, 0)},
    (4, 4): {(4, 4, 0)},
    (4, 3): {(3, 3, 0), (4, 3, 0)},
}
KHS_MULTIPOLES = {(2, 2), (2, 1), (3, 3), (4, 4), (3, 2)}

# What the waveform models subscript with their default content.
MMRDNP_REQUIRED = {
    (2, 2): {(2, 2, 0)}, (2, 1): {(2, 1, 0)}, (3, 3): {(3, 3, 0)},
    (3, 2): {(2, 2, 0), (3, 2, 0)}, (4, 4): {(4, 4, 0)}, (4, 3): {(3, 3, 0), (4, 3, 0)},
}
KHS_REQUIRED = {(2, 2), (2, 1), (3, 3), (4, 4)}

# One valid argument tuple per class, and the keywords it binds.
CLASSES = [
    pytest.param(NR_amp.Amp_MMRDNS, ("eta",), (0.2,), id="MMRDNS"),
    pytest.param(NR_amp.Amp_MMRDNP, ("eta", "chi_s", "chi_a", "delta"), (0.2, 0.3, -0.1, math.sqrt(0.2)), id="MMRDNP"),
    pytest.param(NR_amp.Amp_KHS, ("eta", "chi_eff"), (0.2, 0.1), id="KHS"),
]


def flat(amps):
    """Every amplitude of an amps dict, nested or not, as {key path: value}."""
    out = {}
    for key, value in amps.items():
        if isinstance(value, dict):
            out.update({(key, inner): v for inner, v in value.items()})
        else:
            out[key] = value
    return out


# ---------------------------------------------------------------------------
# Keys and value kinds
# ---------------------------------------------------------------------------

def test_mmrdns_keys_and_kinds():
    amps = NR_amp.Amp_MMRDNS(0.2).amps
    assert type(amps) is dict and set(amps) == MMRDNS_MODES
    assert all(type(i) is int for key in amps for i in key)
    assert all(type(v) is complex for v in amps.values())


def test_mmrdnp_keys_and_kinds():
    amps = NR_amp.Amp_MMRDNP(0.2, 0.3, 0.0, math.sqrt(0.2)).amps
    assert type(amps) is dict and list(amps) == list(MMRDNP_PAIRS)
    for multipole, modes in MMRDNP_PAIRS.items():
        inner = amps[multipole]
        assert type(inner) is dict and set(inner) == modes >= MMRDNP_REQUIRED[multipole]
        assert all(type(i) is int for key in inner for i in key)
        assert all(type(v) is complex for v in inner.values())
    assert all(type(i) is int for key in amps for i in key)


def test_khs_keys_and_kinds():
    amps = NR_amp.Amp_KHS(0.2, 0.1).amps
    assert type(amps) is dict and set(amps) == KHS_MULTIPOLES >= KHS_REQUIRED
    assert all(type(i) is int for key in amps for i in key)
    assert all(type(v) is float for v in amps.values())


@pytest.mark.parametrize("int_type", [np.int64, np.int32, np.intp])
def test_numpy_integer_lookups(int_type):
    # The MMRDNP model indexes with np.abs(m') in the middle of the mode key.
    mmrdnp = NR_amp.Amp_MMRDNP(0.2, 0.3, 0.0, 0.0).amps
    for multipole, modes in MMRDNP_REQUIRED.items():
        for l, m, n in modes:
            key = (l, np.abs(int_type(-m)), n)
            assert mmrdnp[multipole][key] == mmrdnp[multipole][(l, m, n)]
    mmrdns = NR_amp.Amp_MMRDNS(0.2).amps
    assert mmrdns[tuple(int_type(i) for i in (3, 3, 1))] == mmrdns[(3, 3, 1)]
    khs = NR_amp.Amp_KHS(0.2, 0.1).amps
    assert khs[(int_type(2), int_type(1))] == khs[(2, 1)]


# ---------------------------------------------------------------------------
# Check values
# ---------------------------------------------------------------------------

# MMRDNS, raw fits F_lmn (no conjugation), printed to 6 decimals.
MMRDNS_REFERENCE = [
    (0.25, (2, 2, 0), -0.229805 + 0.071672j),
    (0.25, (2, 2, 1), 0.038695 + 0.046524j),
    (0.25, (2, 1, 0), 0j),
    (0.25, (3, 3, 0), 0j),
    (0.25, (3, 2, 0), -0.007446 + 0.001619j),
    (0.25, (4, 4, 0), 0.008540 + 0.003642j),
    (0.25, (5, 5, 0), 0j),
    (2 / 9, (2, 2, 0), -0.203841 + 0.058869j),
    (2 / 9, (2, 2, 1), 0.030322 + 0.032175j),
    (2 / 9, (2, 1, 0), 0.018201 - 0.021681j),
    (2 / 9, (3, 3, 0), -0.028832 - 0.025230j),
    (2 / 9, (3, 3, 1), -0.002579 + 0.012626j),
    (2 / 9, (3, 2, 0), -0.001807 - 0.000865j),
    (2 / 9, (4, 4, 0), 0.001070 - 0.002594j),
    (2 / 9, (4, 3, 0), -0.001047 - 0.001756j),
    (2 / 9, (5, 5, 0), -0.000842 + 0.002525j),
    (0.16, (2, 2, 0), -0.146816 + 0.035402j),
    (0.16, (2, 2, 1), 0.018954 + 0.014935j),
    (0.16, (2, 1, 0), 0.029895 - 0.025226j),
    (0.16, (3, 3, 0), -0.026814 - 0.035486j),
    (0.16, (3, 2, 0), 0.006724 - 0.001793j),
    (0.16, (4, 4, 0), -0.002494 - 0.012293j),
    (0.16, (5, 5, 0), 0.002849 + 0.002404j),
]

# KHS_2012: A22, A21, A33, A44 as printed, to 6 decimals; A32 and the negative
# A21 worked out separately from the published formulas, to the same digits.
KHS_REFERENCE = [
    ((0.25, 0.0), {(2, 2): 0.215975, (2, 1): 0.0, (3, 3): 0.0, (4, 4): 0.009691, (3, 2): 0.013439}),
    ((2 / 9, 0.1), {(2, 2): 0.191978, (2, 1): 0.019262, (3, 3): 0.031426, (4, 4): 0.007684, (3, 2): 0.010525}),
    ((0.16, -0.3), {(2, 2): 0.138224, (2, 1): 0.053493, (3, 3): 0.038404, (4, 4): 0.008221, (3, 2): 0.008142}),
    # chi_eff above sqrt(1 - 4 eta): the (2,1) amplitude is negative and kept.
    ((0.25, 0.5), {(2, 1): -0.046435}),
]

# MMRDNP 090117v2, raw values for m > 0, printed to 10 decimals.
MMRDNP_REFERENCE = {
    (0.2222, 0.3): {
        ((2, 2), (2, 2, 0)): -0.9339645943 + 0j,
        ((2, 2), (2, 2, 1)): 3.8211544631 + 0.3279085870j,
        ((2, 1), (2, 1, 0)): -0.0696667989 + 0.0420525541j,
        ((3, 3), (3, 3, 0)): -0.1828302402 + 0.0398356088j,
        ((3, 3), (3, 3, 1)): 1.1181235681 - 0.5266873948j,
        ((3, 2), (2, 2, 0)): -0.0740852771 + 0.0051281373j,
        ((3, 2), (3, 2, 0)): -0.0025539985 - 0.0086423623j,
        ((4, 4), (4, 4, 0)): -0.0020095980 + 0.0156573717j,
        ((4, 3), (3, 3, 0)): -0.0184631518 + 0.0060312144j,
        ((4, 3), (4, 3, 0)): 0.0016205970 - 0.0068310917j,
    },
    (0.25, 0.0): {
        ((2, 2), (2, 2, 0)): -1.0017868305 + 0j,
        ((2, 2), (2, 2, 1)): 3.4685023548 + 0.8659658318j,
        ((2, 1), (2, 1, 0)): 0j,
        ((3, 3), (3, 3, 0)): 0j,
        ((3, 3), (3, 3, 1)): 0j,
        ((3, 2), (2, 2, 0)): -0.0678354690 + 0.0037806941j,
        ((3, 2), (3, 2, 0)): 0.0156685155 - 0.0292711764j,
        ((4, 4), (4, 4, 0)): 0.0364646275 - 0.0065311639j,
        ((4, 3), (3, 3, 0)): 0j,
        ((4, 3), (4, 3, 0)): 0j,
    },
    (2 / 9, 0.0): {
        ((2, 2), (2, 2, 0)): -0.8904771826 + 0j,
        ((2, 2), (2, 2, 1)): 2.7309224920 + 1.0238071335j,
        ((2, 1), (2, 1, 0)): -0.1126810233 + 0.0407610464j,
        ((3, 3), (3, 3, 0)): -0.1594480782 + 0.0521286349j,
        ((3, 3), (3, 3, 1)): 0.7618153439 - 0.2828814240j,
        ((3, 2), (2, 2, 0)): -0.0539123139 + 0.0017707301j,
        ((3, 2), (3, 2, 0)): -0.0012026405 - 0.0101533391j,
        ((4, 4), (4, 4, 0)): 0.0030985978 + 0.0141224647j,
        ((4, 3), (3, 3, 0)): -0.0119478750 + 0.0051546243j,
        ((4, 3), (4, 3, 0)): 0.0030605169 - 0.0085175156j,
    },
    (0.16, -0.5): {
        ((2, 2), (2, 2, 0)): -0.5888465905 + 0j,
        ((2, 2), (2, 2, 1)): 0.6049149482 + 1.1699442173j,
        ((2, 1), (2, 1, 0)): -0.2419919274 + 0.0527115610j,
        ((3, 3), (3, 3, 0)): -0.1347026825 + 0.1029634245j,
        ((3, 3), (3, 3, 1)): 0.4912397928 - 0.1351063842j,
        ((3, 2), (2, 2, 0)): -0.0010776907 + 0.0004776475j,
        ((3, 2), (3, 2, 0)): -0.0264616086 + 0.0273573594j,
        ((4, 4), (4, 4, 0)): -0.0061967714 + 0.0469387444j,
        ((4, 3), (3, 3, 0)): -0.0010843938 + 0.0023891833j,
        ((4, 3), (4, 3, 0)): 0.0021462371 + 0.0033704022j,
    },
}

# Half a unit of the last printed digit, with a little room for the rounding
# of the printed value itself.
TOL6 = 5.5e-7
TOL10 = 6e-11


def close(value, expected, tol):
    return abs(value.real - expected.real) <= tol and abs(value.imag - expected.imag) <= tol


@pytest.mark.parametrize("eta, mode, expected", MMRDNS_REFERENCE)
def test_mmrdns_reference_values(eta, mode, expected):
    value = NR_amp.Amp_MMRDNS(eta).amps[mode]
    assert close(value, expected, TOL6), value


@pytest.mark.parametrize("args, expected", KHS_REFERENCE)
def test_khs_reference_values(args, expected):
    amps = NR_amp.Amp_KHS(*args).amps
    for multipole, value in expected.items():
        assert amps[multipole] == pytest.approx(value, abs=TOL6), multipole


def test_khs_docstring_credits_the_44_grouping_to_lalsimulations_correction():
    # The values above follow the first grouping, LALSimulation's since its fix; the second is the
    # line that fix replaced, and must not be given as the one in use.
    doc = " ".join(NR_amp.Amp_KHS.__doc__.split())
    assert "A44 = (5.41 (eta - 0.22)^2 + 0.04) A22" in doc
    assert "commit eef95e89, which corrected the earlier line 5.41 ((eta - 0.22)^2 + 0.04) A22" in doc
    assert "departs" not in doc


@pytest.mark.parametrize("point", list(MMRDNP_REFERENCE))
def test_mmrdnp_reference_values(point):
    eta, chi_s = point
    amps = NR_amp.Amp_MMRDNP(eta, chi_s, 0.0, math.sqrt(1 - 4 * eta)).amps
    for (multipole, mode), expected in MMRDNP_REFERENCE[point].items():
        value = amps[multipole][mode]
        assert close(value, expected, TOL10), (multipole, mode, value)


@pytest.mark.parametrize("chi_a, delta", [(0.7, 0.0), (-0.9, 0.9), (0.0, float("nan"))])
def test_mmrdnp_ignores_chi_a_and_delta(chi_a, delta):
    # delta is deliberately inconsistent with eta: the odd-m factor comes from eta.
    base = NR_amp.Amp_MMRDNP(0.2, 0.4, 0.0, math.sqrt(0.2)).amps
    assert NR_amp.Amp_MMRDNP(0.2, 0.4, chi_a, delta).amps == base


@pytest.mark.parametrize("cls, names, args", CLASSES)
def test_every_amplitude_vanishes_at_zero_eta(cls, names, args):
    amps = cls(0.0, *args[1:]).amps
    assert all(v == 0 for v in flat(amps).values())


# ---------------------------------------------------------------------------
# Construction and attributes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("cls, names, args", CLASSES)
def test_arguments_by_position_or_keyword(cls, names, args):
    positional = cls(*args)
    keyword = cls(**dict(zip(reversed(names), reversed(args))))
    mixed = cls(args[0], **dict(zip(names[1:], args[1:])))
    assert positional.amps == keyword.amps == mixed.amps
    assert [getattr(keyword, n) for n in names] == list(args)
    assert type(positional).__module__ == "Tavlin.NR_amp"
    assert type(positional).__qualname__ == cls.__name__


@pytest.mark.parametrize("cls, names, args", CLASSES)
def test_inputs_convert_through_float(cls, names, args):
    # Integers and NumPy scalars are floats for the fit.
    obj = cls(0, *(np.float32(a) for a in args[1:]))
    assert all(type(getattr(obj, n)) is float for n in names)
    assert obj.eta == 0.0


@pytest.mark.parametrize("cls, names, args", CLASSES)
@pytest.mark.parametrize("call, message", [
    (lambda cls, names, args: cls(), r"takes exactly %d positional argument"),
    (lambda cls, names, args: cls(*args, 0.0), r"takes exactly %d positional argument"),
    (lambda cls, names, args: cls(*args, spin=0.1), r"unexpected keyword argument 'spin'"),
    (lambda cls, names, args: cls(*args, eta=0.1), r"multiple values for keyword argument 'eta'"),
    (lambda cls, names, args: cls("0.2", *args[1:]), r"must be real number"),
    (lambda cls, names, args: cls(*args[:-1], None), r"must be real number"),
])
def test_bad_calls_raise_type_error(cls, names, args, call, message):
    if "%d" in message:
        message = message % len(names)
    with pytest.raises(TypeError, match=message):
        call(cls, names, args)


@pytest.mark.parametrize("cls, names, args", CLASSES)
@pytest.mark.parametrize("eta", [0.0, 0.25])
def test_eta_at_the_ends_of_its_range(cls, names, args, eta):
    assert all(math.isfinite(abs(v)) for v in flat(cls(eta, *args[1:]).amps).values())


@pytest.mark.parametrize("cls, names, args", CLASSES)
@pytest.mark.parametrize("eta", [-1e-9, 0.25 + 1e-9, 0.3, float("nan")])
def test_eta_out_of_range(cls, names, args, eta):
    if not OPTIMISED:
        with pytest.raises(AssertionError, match=r"eta must lie in \[0, 0\.25\]"):
            cls(eta, *args[1:])
        return
    # The check is an assertion: optimised, the fit is evaluated as it stands.
    values = flat(cls(eta, *args[1:]).amps)
    if eta > 0.25 or math.isnan(eta):
        assert any(math.isnan(abs(v)) for v in values.values())


def test_amps_attribute():
    a, b = NR_amp.Amp_KHS(0.2, 0.1), NR_amp.Amp_KHS(0.2, 0.1)
    assert a.amps is not b.amps
    a.amps[(2, 2)] = 5.0
    assert b.amps[(2, 2)] != 5.0

    replacement = {(2, 2): 1.0}
    a.amps = replacement
    assert a.amps is replacement
    a.eta = 0.1  # stored, nothing recomputed
    assert a.eta == 0.1 and a.amps is replacement
    with pytest.raises(TypeError, match="Expected dict, got list"):
        a.amps = [1.0]
    del a.amps
    assert a.amps is None
    with pytest.raises(NotImplementedError, match="__del__"):
        del a.eta


# ---------------------------------------------------------------------------
# Copies, pickles, representation, re-import
# ---------------------------------------------------------------------------

class Tagged(NR_amp.Amp_MMRDNP):
    """A subclass with an instance dict, which copies must carry too."""


def edited(cls, args):
    obj = cls(*args)
    obj.amps[(9, 9)] = "edited"
    return obj


@pytest.mark.parametrize("copier", [
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda o: pickle.loads(pickle.dumps(o, 0)), id="pickle0"),
    pytest.param(lambda o: pickle.loads(pickle.dumps(o, pickle.HIGHEST_PROTOCOL)), id="pickle-highest"),
])
@pytest.mark.parametrize("cls, names, args", CLASSES)
def test_copies_hold_what_the_original_holds(cls, names, args, copier):
    original = edited(cls, args)
    original.eta = 0.125  # no longer the eta the amplitudes were computed for
    clone = copier(original)
    assert type(clone) is cls
    assert [getattr(clone, n) for n in names] == [getattr(original, n) for n in names]
    assert clone.amps == original.amps and clone.amps[(9, 9)] == "edited"

    original.amps = None
    assert copier(original).amps is None


def test_subclass_copies_keep_instance_attributes():
    obj = Tagged(0.2, 0.3, 0.0, 0.0)
    obj.label = "GW150914"
    for clone in (copy.deepcopy(obj), pickle.loads(pickle.dumps(obj))):
        assert type(clone) is Tagged and clone.label == "GW150914" and clone.amps == obj.amps


@pytest.mark.parametrize("cls, names, args", CLASSES)
def test_repr_rebuilds_the_object(cls, names, args):
    obj = cls(*args)
    again = eval(repr(obj), vars(NR_amp))
    assert repr(again) == repr(obj) and again.amps == obj.amps


def test_reimport_reuses_the_classes():
    before = NR_amp.Amp_MMRDNS
    module = importlib.reload(NR_amp)
    assert module.Amp_MMRDNS is before
    assert module.Amp_MMRDNS(0.2).amps == before(0.2).amps
