"""The pickle form of SWSH: __reduce__ forms, the reconstructor
__pyx_unpickle_SWSH, __setstate__, and pickles built by hand as stored ones are."""

import copy
import hashlib
import pickle
import struct

import pytest

import Tavlin.waveform as wf
from Tavlin.waveform import SWSH, __pyx_unpickle_SWSH as unpickle

CHECKSUM = 0x6adc97b
ACCEPTED = [0x6adc97b, 0x761e8a1, 0x110c922]
ANGLES = [(0.0, 0.0), (0.4, 1.3), (2.9, -0.6)]


class Tagged(SWSH):
    """A subclass with an instance dictionary that counts its constructions."""

    news = inits = 0

    def __new__(cls, *args):
        cls.news += 1
        return super().__new__(cls)

    def __init__(self, s, l, m):
        type(self).inits += 1
        super().__init__(s, l, m)


class Slotted(SWSH):
    __slots__ = ()


def fields(obj):
    return (obj.l, obj.m, obj.s, obj.swsh_prefactor)


def test_checksums_are_digests_of_the_field_names():
    names = " ".join(sorted(["l", "m", "s", "swsh_prefactor"])).encode()
    assert [int(hashlib.new(h, names).hexdigest()[:7], 16) for h in ("md5", "sha256", "sha1")] == ACCEPTED


# ---- __reduce__ -----------------------------------------------------------------

def test_plain_objects_reduce_to_form_a():
    obj = SWSH(2, 2, 2)
    obj.l = 3  # written attributes are pickled as they are, the prefactor unchanged
    assert obj.__reduce__() == (unpickle, (SWSH, CHECKSUM, (3, 2, 2, obj.swsh_prefactor)))
    assert obj.__reduce__()[0] is wf.__pyx_unpickle_SWSH


def test_subclass_instances_reduce_to_form_b_with_their_own_dictionary():
    obj = Tagged(1, 2, -1)
    obj.tag = "x"
    reconstructor, args, state = obj.__reduce__()
    assert reconstructor is unpickle and args == (Tagged, CHECKSUM, None)
    assert state[:4] == (2, -1, 1, obj.swsh_prefactor) and state[4] is obj.__dict__
    # Without a dictionary a subclass instance takes form A, with its own class.
    assert Slotted(2, 2, 2).__reduce__() == (unpickle, (Slotted, CHECKSUM, (2, 2, 2, SWSH(2, 2, 2).swsh_prefactor)))


def test_reduce_passes_out_errors_and_finds_the_reconstructor_at_each_call(monkeypatch):
    class Faulty(SWSH):
        @property
        def __dict__(self):
            raise RuntimeError("no dictionary today")

    with pytest.raises(RuntimeError, match="no dictionary today"):
        Faulty(2, 2, 2).__reduce__()

    monkeypatch.setattr(wf, "__pyx_unpickle_SWSH", "stand-in")
    assert SWSH(2, 2, 2).__reduce__()[0] == "stand-in"
    monkeypatch.delattr(wf, "__pyx_unpickle_SWSH")
    with pytest.raises(NameError, match="__pyx_unpickle_SWSH"):
        SWSH(2, 2, 2).__reduce__()


# ---- Round trips ------------------------------------------------------------------

@pytest.mark.parametrize("dump", [lambda o: pickle.loads(pickle.dumps(o, protocol=p)) for p in range(6)]
                         + [copy.copy, copy.deepcopy],
                         ids=[f"protocol {p}" for p in range(6)] + ["copy", "deepcopy"])
def test_round_trips_keep_fields_and_values(dump):
    obj = SWSH(2, 3, -1)
    obj.m = 1  # no recomputation on either side
    loaded = dump(obj)
    assert type(loaded) is SWSH and loaded is not obj
    assert fields(loaded) == fields(obj)
    assert [loaded(t, p) for t, p in ANGLES] == [obj(t, p) for t, p in ANGLES]

    tagged = Tagged(2, 2, 2)
    tagged.tag = ["x"]
    news, inits = Tagged.news, Tagged.inits
    loaded = dump(tagged)
    assert type(loaded) is Tagged and fields(loaded) == fields(tagged) and loaded.tag == ["x"]
    assert (Tagged.news, Tagged.inits) == (news, inits)  # neither __new__ nor __init__ of the class ran


def hand_built(protocol, checksum, state):
    """A pickle of form A as stored ones are: GLOBAL reconstructor, (GLOBAL class, checksum, state), REDUCE."""
    l, m, s, p = state
    head = b"cTavlin.waveform\n__pyx_unpickle_SWSH\n"
    if protocol == 0:
        return (head + b"(cTavlin.waveform\nSWSH\nI%d\n(I%d\nI%d\nI%d\nF%r\nttR." % (checksum, l, m, s, p))
    return (b"\x80\x02" + head + b"cTavlin.waveform\nSWSH\nJ" + struct.pack("<i", checksum)
            + b"(" + b"".join(b"J" + struct.pack("<i", v) for v in (l, m, s)) + b"G" + struct.pack(">d", p)
            + b"t\x87R.")


@pytest.mark.parametrize("protocol", [0, 2])
@pytest.mark.parametrize("checksum", ACCEPTED)
def test_hand_built_pickles_load(protocol, checksum):
    reference = SWSH(2, 2, -2)
    loaded = pickle.loads(hand_built(protocol, checksum, fields(reference)))
    assert type(loaded) is SWSH and fields(loaded) == fields(reference)
    assert loaded(0.4, 1.3) == reference(0.4, 1.3)


def test_hand_built_form_b_pickle_loads():
    data = (b"\x80\x02cTavlin.waveform\n__pyx_unpickle_SWSH\nc" + __name__.encode() + b"\nTagged\nJ"
            + struct.pack("<i", CHECKSUM) + b"N\x87R"
            + b"(K\x02K\x01K\x02G" + struct.pack(">d", 0.75) + b"}X\x03\x00\x00\x00tagK\x07stb.")
    loaded = pickle.loads(data)
    assert type(loaded) is Tagged and fields(loaded) == (2, 1, 2, 0.75) and loaded.tag == 7


# ---- The reconstructor ------------------------------------------------------------------

@pytest.mark.parametrize("checksum", ACCEPTED)
def test_reconstructor_takes_the_values_as_they_are(checksum):
    obj = unpickle(SWSH, checksum, (1, 0, 0, 0.5))
    assert type(obj) is SWSH and fields(obj) == (1, 0, 0, 0.5)


def test_reconstructor_with_no_state_makes_a_zero_object():
    obj = unpickle(SWSH, CHECKSUM, None)
    assert fields(obj) == (0, 0, 0, 0.0) and obj(0.4, 1.3) == 0j


def test_unknown_checksum_raises_pickle_error_before_anything_is_made():
    # int is no subclass of SWSH: the checksum is refused before creation is tried.
    with pytest.raises(pickle.PickleError) as info:
        unpickle(int, 5, None)
    assert str(info.value) == ("Incompatible checksums (0x5 vs (0x6adc97b, 0x761e8a1, 0x110c922) "
                               "= (l, m, s, swsh_prefactor))")
    with pytest.raises(pickle.PickleError, match=r"^Incompatible checksums \(0xabcdef1 vs"):
        unpickle(SWSH, 0xabcdef1, None)


def test_pickle_error_is_imported_when_needed(monkeypatch):
    monkeypatch.delattr(pickle, "PickleError")
    with pytest.raises(ImportError, match="^cannot import name PickleError$"):
        unpickle(SWSH, 5, None)


class TupleSubclass(tuple):
    pass


@pytest.mark.parametrize("args, error, message", [
    ((SWSH, CHECKSUM), TypeError, r"^__pyx_unpickle_SWSH\(\) takes exactly 3 positional arguments \(2 given\)$"),
    ((SWSH, CHECKSUM, None, None), TypeError,
     r"^__pyx_unpickle_SWSH\(\) takes exactly 3 positional arguments \(4 given\)$"),
    ((SWSH, "0x6adc97b", None), TypeError, "^an integer is required$"),
    ((int, CHECKSUM, None), TypeError, "int is not a subtype of Tavlin.waveform.SWSH$"),
    ((5, CHECKSUM, None), TypeError, "is not a type object"),
    ((SWSH, CHECKSUM, [1, 0, 0, 0.5]), TypeError, "^Expected tuple, got list$"),
    ((SWSH, CHECKSUM, TupleSubclass((1, 0, 0, 0.5))), TypeError, "^Expected tuple, got TupleSubclass$"),
    ((SWSH, CHECKSUM, (1, "0", 0, 0.5)), TypeError, "^an integer is required$"),
    ((SWSH, CHECKSUM, (1, 2 ** 40, 0, 0.5)), OverflowError, "^value too large to convert to int$"),
    ((SWSH, CHECKSUM, (1, 0, 0)), IndexError, "^tuple index out of range$"),
])
def test_reconstructor_refuses(args, error, message):
    with pytest.raises(error, match=message):
        unpickle(*args)


# ---- __setstate__ ----------------------------------------------------------------------------

def test_setstate_copies_the_state_and_updates_a_dictionary():
    obj = SWSH(2, 2, 2)
    assert obj.__setstate__((3, -1, 1, 0.25, {"ignored": True})) is None
    assert fields(obj) == (3, -1, 1, 0.25)

    tagged = Tagged(2, 2, 2)
    tagged.__setstate__((3, 1, 0, 2, {"tag": "y"}, "never read"))
    assert fields(tagged) == (3, 1, 0, 2.0) and tagged.__dict__ == {"tag": "y"}


@pytest.mark.parametrize("make, state, error, message, after", [
    (SWSH, [2, 2, 2, 1.0], TypeError, "^Expected tuple, got list$", (2, 2, 2, "p")),
    (SWSH, None, TypeError, "^'NoneType' object is not subscriptable$", (2, 2, 2, "p")),
    # Each field is stored as soon as its item converts.
    (SWSH, (5, "x", 0, 1.0), TypeError, "^an integer is required$", (5, 2, 2, "p")),
    (SWSH, (5, 6), IndexError, "^tuple index out of range$", (5, 6, 2, "p")),
    (Tagged, (3, 1, 0, 0.25, 42), TypeError, "not iterable", (3, 1, 0, 0.25)),
])
def test_setstate_refuses_after_storing_what_came_before(make, state, error, message, after):
    obj = make(2, 2, 2)
    p = obj.swsh_prefactor
    with pytest.raises(error, match=message):
        obj.__setstate__(state)
    assert fields(obj) == tuple(p if v == "p" else v for v in after)
