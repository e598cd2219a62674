"""Shared helpers of the test suite.

Exact comparisons and bounds: the suite gives the same verdict on every x86-64
processor. NumPy picks the kernels of its transcendental ufuncs (exp, log, sin,
cos, tanh, arccos, ..., on arrays and on its float64 scalars alike) by
processor, and they may round an ulp away from the C library; the module's own
vector kernels are accurate to a few ulp. So a value is compared exactly only
with one that provably comes from the same operations: the module against
itself (other layouts, orders, chunks, subclasses, native and Python-visible
methods); native double arithmetic against Python float arithmetic of the same
formula in the same order (+, -, *, / and sqrt are correctly rounded
everywhere); the C library against math.* of the same function, or against
NumPy's scalar power (which is the C library's pow); lalsimulation against
itself called with the same arguments; and values exact by construction (zeros,
exp(0) = 1, log(1) = 0, infinities and NaN). Everything else is bounded: within
a few ulp (ulps) or within about 1e-14 of the envelope (envelope_error).
"""

import ctypes
import re

# C type names as the compiled modules write them in their signature texts.
_C_TYPES = {
    "double": ctypes.c_double,
    "float": ctypes.c_float,
    "int": ctypes.c_int,
    "unsigned int": ctypes.c_uint,
    "long": ctypes.c_long,
    "unsigned long": ctypes.c_ulong,
    "Py_ssize_t": ctypes.c_ssize_t,
    "void": None,
}

_SIGNATURE = re.compile(r"^(?P<result>[\w ]+?) \((?P<params>[\w ,]*)\)$")

# Private prototypes rather than the shared ctypes.pythonapi attributes, whose
# restype/argtypes other code may set differently.
_capsule_get_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(
    ("PyCapsule_GetName", ctypes.pythonapi))
_capsule_get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


def parse_signature(text):
    """ctypes (result, [parameters]) of a signature text such as "double (double, int)"."""
    match = _SIGNATURE.match(text)
    if match is None:
        raise ValueError(f"not a C function signature: {text!r}")
    names = [match["result"]] + ([p for p in match["params"].split(", ")] if match["params"] else [])
    unknown = [n for n in names if n not in _C_TYPES]
    if unknown:
        raise ValueError(f"no ctypes type for {unknown} in {text!r}")
    return _C_TYPES[names[0]], [_C_TYPES[n] for n in names[1:]]


def capsule_name(capsule):
    """The name a capsule was created with, as str."""
    return _capsule_get_name(capsule).decode()


def capi_function(module, name):
    """A ctypes callable for the C function `module` publishes as `name` in `__pyx_capi__`.

    The argument and result types come from the capsule's signature text, so a
    wrong text shows up as a wrong call, not as silently accepted arguments.
    """
    capsule = module.__pyx_capi__[name]
    signature = capsule_name(capsule)
    result, params = parse_signature(signature)
    address = _capsule_get_pointer(capsule, signature.encode())
    function = ctypes.CFUNCTYPE(result, *params)(address)
    # The function lives in the module's shared object: keep the module alive.
    function.module = module
    return function


def run_python(code, *flags):
    """Runs `code` in a fresh interpreter with this one's environment; the CompletedProcess.

    Start-up happens once per process, so whatever changes it (stand-in
    modules, data files, a second import) is tried in a process of its own.
    """
    import subprocess
    import sys
    import textwrap

    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)


# ---- Ignored exceptions -------------------------------------------------------

import sys as _sys

import pytest as _pytest


@_pytest.fixture
def unraisable(monkeypatch):
    """The ignored exceptions reported while the test runs, as sys.unraisablehook receives them.

    The native scalar methods first print such an exception through sys.excepthook,
    which leaves it in sys.last_value; that is restored afterwards as well.
    """
    seen = []
    monkeypatch.setattr(_sys, "unraisablehook", seen.append)
    # Not monkeypatched: pytest itself deletes sys.last_* when a test starts.
    saved = {name: getattr(_sys, name) for name in ("last_type", "last_value", "last_traceback")
             if hasattr(_sys, name)}
    _sys.last_value = None
    yield seen
    for name in ("last_type", "last_value", "last_traceback"):
        if name in saved:
            setattr(_sys, name, saved[name])
        elif hasattr(_sys, name):
            delattr(_sys, name)


# ---- Garbage collection -------------------------------------------------------


def collects_cycle(make_cycle):
    """Whether the collector frees what make_cycle(marker) leaves behind: an
    object that holds itself and `marker` through its fields, which only the
    collector's traversal and clearing can release."""
    import gc
    import weakref

    class Marker:
        pass

    marker = Marker()
    alive = weakref.ref(marker)
    make_cycle(marker)
    del marker
    gc.collect()
    return alive() is None


# ---- Native method tables -----------------------------------------------------


def native_method(cls, slot, restype, *argtypes, dispatch_flag=True):
    """A ctypes callable for slot `slot` of the native method table of `cls`.

    The callable takes the object first, then `argtypes`, then the flag that
    skips the override check (0: native callers' path, with the check); methods
    that have no override check (dispatch_flag=False) take no flag. It holds
    the interpreter lock, and raises if the slot leaves an exception set.
    """
    capsule = cls.__dict__["__pyx_vtable__"]
    table = _capsule_get_pointer(capsule, None)
    address = ctypes.c_void_p.from_address(table + slot * ctypes.sizeof(ctypes.c_void_p)).value
    flag = (ctypes.c_int,) if dispatch_flag else ()
    return ctypes.PYFUNCTYPE(restype, ctypes.py_object, *argtypes, *flag)(address)


# ---- Time arrays a waveform refuses ---------------------------------------------

import numpy as _np

# (times, error, message) for the `times` argument of every model's waveform.
BAD_TIME_ARRAYS = [
    (None, TypeError, "Argument 'times' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ([0.0, 1.0], TypeError, "Argument 'times' has incorrect type (expected numpy.ndarray, got list)"),
    (_np.zeros((2, 3)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (_np.zeros(3, _np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (_np.zeros(3, _np.int64), ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
    (_np.zeros(3, ">f8"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
]


# ---- The native waveform method of the models -------------------------------------


def check_native_waveform(cls, args, kwargs, times):
    """The native `waveform` of a model class (slot 0): the class's own result on its
    own objects; on a Python subclass's objects the override, whose result must be an
    ndarray or None, unless the call skips the override check."""
    native = native_method(cls, 0, ctypes.py_object, ctypes.py_object)
    own = cls(*args, **kwargs)
    assert _np.array_equal(native(own, times, 0), own.waveform(times))

    class Sub(cls):
        result = None

        def waveform(self, t):
            return self.result

    sub = Sub(*args, **kwargs)
    assert native(sub, times, 0) is None
    sub.result = _np.ones(3)
    assert native(sub, times, 0) is sub.result
    assert _np.array_equal(native(sub, times, 1), own.waveform(times))
    sub.result = [1.0]
    with _pytest.raises(TypeError, match=r"^Cannot convert list to numpy.ndarray$"):
        native(sub, times, 0)


# ---- Errors with their traceback entries ----------------------------------------------

import traceback as _traceback


def frames(info):
    """The function names of the traceback entries of a caught exception."""
    return [f.name for f in _traceback.extract_tb(info.tb)]


def check_raises(error, message, frame, function, args=(), kwargs=None):
    """function(*args, **kwargs) raises `error` with exactly `message`, passing
    through a traceback entry named `frame`. The arguments come as a tuple and a
    dict, which may hold keys that are not strings."""
    with _pytest.raises(error) as info:
        function(*args, **(kwargs or {}))
    assert str(info.value) == message
    assert frame in frames(info)


# Time arrays on which no damped sinusoid can be placed: fewer than two
# samples, or a second sample that is not after the first.
UNPLACEABLE_TIMES = [_np.zeros(0), _np.zeros(1), _np.array([0.0, 0.0]), _np.array([1.0, 0.5, 2.0])]


# ---- Time arrays in other layouts ------------------------------------------------------


def time_layouts(times):
    """`times` as the other layouts a waveform must read alike: a strided view, a
    read-only copy, copies one byte past an aligned address (writable, and
    read-only), a view of an ndarray subclass, and a view flipped twice."""
    longer = _np.repeat(times, 2)
    frozen = times.copy()
    frozen.setflags(write=False)
    unaligned = _np.frombuffer(bytearray(times.nbytes + 1), dtype=_np.float64, offset=1, count=len(times))
    unaligned[:] = times
    unaligned_frozen = _np.frombuffer(b"\0" + times.tobytes(), dtype=_np.float64, offset=1)
    subclass = times.view(type("Times", (_np.ndarray,), {}))
    return [longer[::2], frozen, unaligned, unaligned_frozen, subclass, _np.flip(_np.flip(times))]


def check_time_layouts(model, times):
    """model.waveform reads `times` in every layout of time_layouts alike, writes
    none of them, and gives a new (5, N) C-contiguous float64 ndarray at each call."""
    expected = model.waveform(times)
    views = time_layouts(times)
    originals = [t.copy() for t in views]
    for t in views:
        assert _np.array_equal(model.waveform(t), expected)
    assert all(_np.array_equal(t, original) for t, original in zip(views, originals))
    a, b = model.waveform(views[0]), model.waveform(views[0])
    assert a is not b and type(a) is _np.ndarray and _np.array_equal(a, b) and _np.array_equal(a, expected)
    assert a.dtype == _np.float64 and a.flags.c_contiguous and a.shape == (5, len(times))


# ---- A stand-in for the amplitude fits -------------------------------------------------


class AmplitudeFit:
    """A stand-in for the module NR_amp whose fit `name` records each call as
    (args, kwargs) and returns a result whose attribute `amps` is `table`,
    every read of it counted in `reads`."""

    def __init__(self, name, table):
        self.calls, self.reads, self.table = [], 0, table
        stub = self

        class Result:
            @property
            def amps(self):
                stub.reads += 1
                return stub.table

        def fit(*args, **kwargs):
            self.calls.append((args, kwargs))
            return Result()

        setattr(self, name, fit)


# ---- Bounded comparisons --------------------------------------------------------------


def ulps(x, y):
    """The largest distance of x from y in units of the last place of y (elementwise, for arrays)."""
    return _np.max(_np.abs(x - y) / _np.spacing(_np.abs(y)))


def envelope_error(h, r):
    """Largest deviation relative to the largest value of the reference."""
    scale = _np.max(_np.abs(r))
    return _np.max(_np.abs(h - r)) / scale if scale else _np.max(_np.abs(h))
