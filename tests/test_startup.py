"""Import and start-up of Tavlin.waveform: the module object, its namespace, the
export table, the binding of the outside C functions, and failures."""

import ctypes
import sys

import pytest

import Tavlin.waveform as wf
from conftest import capsule_name, run_python

CLASSES = ["QNM", "QNM_fit", "QNM_ParSpec", "QNM_220_area_quantized", "Damped_sinusoids",
           "Morlet_Gabor_wavelets", "SWSH", "KerrBH", "MMRDNS", "MMRDNP", "KHS_2012", "TEOBPM", "IMR_WF"]

MODULE_STATEMENT_NAMES = ["np", "os", "scipy", "fact", "lalsim", "lal", "NR_amp", "resize_time_series",
                          "import_datafile_path", "pykerr", "Kerr_Berti_coeffs", "KN_coeffs", "ParSpec_coeffs",
                          "ParSpec_coeffs_f_order", "ParSpec_coeffs_tau_order", "ParSpec_coeffs_high_spin",
                          "ParSpec_coeffs_f_order_high_spin", "ParSpec_coeffs_tau_order_high_spin", "i"]

EXPORTED = ["interpolate_freqs", "interpolate_taus", "Interpolated_ls", "Interpolated_ms", "Interpolated_ns"]

_capsule_get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


def test_namespace_holds_exactly_the_start_up_names():
    interpreter_own = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    expected = (interpreter_own | {"__builtins__", "__pyx_capi__", "__pyx_unpickle_SWSH", "__test__"}
                | set(CLASSES) | set(MODULE_STATEMENT_NAMES))
    assert set(vars(wf)) == expected
    assert wf.__doc__ is None
    assert wf.__test__ == {}
    assert wf.__builtins__ is __import__("builtins")
    assert wf.__pyx_unpickle_SWSH.__module__ == "Tavlin.waveform"


def test_classes_are_registered_in_order_with_native_method_tables():
    names = [k for k in vars(wf) if k in CLASSES]
    assert names == CLASSES
    for name in CLASSES:
        cls = getattr(wf, name)
        assert cls.__module__ == "Tavlin.waveform" and cls.__qualname__ == name
        assert cls.__mro__ == (cls, object)
        capsule = cls.__dict__["__pyx_vtable__"]
        assert type(capsule).__name__ == "PyCapsule"
        assert "__reduce__" in cls.__dict__ and "__setstate__" in cls.__dict__


def test_native_only_state_stays_out_of_the_namespace():
    for name in ("MPC_SI", "mass_dist_units_conversion", "MTSUN_SI", "F_fit_coeff", "q_fit_coeff",
                 "F_KN_fit_coeff", "f_ParSpec_coeff_high_spin", "damped_sinusoid", *EXPORTED):
        assert not hasattr(wf, name)


def test_module_globals_and_orders():
    assert (wf.ParSpec_coeffs_f_order, wf.ParSpec_coeffs_tau_order) == (4, 4)
    assert (wf.ParSpec_coeffs_f_order_high_spin, wf.ParSpec_coeffs_tau_order_high_spin) == (5, 9)
    assert wf.i == wf.ParSpec_coeffs_high_spin.shape[0] - 1
    assert wf.Kerr_Berti_coeffs.shape[0] == 63 and wf.KN_coeffs is not wf.Kerr_Berti_coeffs
    import math

    import lal
    import numpy
    import pykerr
    import scipy
    import lalsimulation
    import Tavlin.NR_amp
    import Tavlin.utils
    assert wf.np is numpy and wf.scipy is scipy and wf.lal is lal and wf.lalsim is lalsimulation
    assert wf.pykerr is pykerr and wf.NR_amp is Tavlin.NR_amp and wf.fact is math.factorial
    assert wf.import_datafile_path is Tavlin.utils.import_datafile_path
    assert wf.resize_time_series is Tavlin.utils.resize_time_series


def test_export_table_publishes_five_slots_holding_none():
    capi = wf.__pyx_capi__
    assert list(capi) == EXPORTED
    for name in EXPORTED:
        assert capsule_name(capi[name]) == "PyObject *"
        address = _capsule_get_pointer(capi[name], b"PyObject *")
        assert ctypes.c_void_p.from_address(address).value == id(None)


def test_reimport_gives_the_same_module_and_start_up_runs_once():
    result = run_python("""
        import sys, importlib
        import Tavlin.waveform as first
        del sys.modules["Tavlin.waveform"]
        second = importlib.import_module("Tavlin.waveform")
        print(first is second, first.i is second.i)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


def test_start_up_on_another_module_object_is_refused():
    result = run_python("""
        import _imp, importlib.util
        spec = importlib.util.find_spec("Tavlin.waveform")
        first = _imp.create_dynamic(spec)
        other = _imp.create_dynamic(spec)
        assert first is not other
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(other)
        except RuntimeError as e:
            print(repr(e))
        print(_imp.create_dynamic(spec) is first)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "RuntimeError(\"Module 'waveform' has already been imported. Re-initialisation is not supported.\")",
        "True"]


def test_second_interpreter_is_refused():
    result = run_python("""
        import _xxsubinterpreters as interpreters
        import Tavlin.waveform
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import Tavlin.waveform")
        except Exception as e:
            print(e)
    """)
    assert result.returncode == 0, result.stderr
    assert "ImportError'>: Interpreter change detected - this module can only be loaded into one interpreter " \
           "per process." in result.stdout


def test_matching_interpreter_version_draws_no_warning():
    result = run_python("import Tavlin.waveform", "-W", "error::RuntimeWarning")
    assert result.returncode == 0, result.stderr


def test_failing_module_statement_fails_the_import_and_a_later_import_runs_again():
    result = run_python("""
        import sys, traceback
        import Tavlin.utils as utils
        real = utils.import_datafile_path
        def missing(path):
            if path.endswith("ParSpec_coefficients.txt"):
                return "/nonexistent/ParSpec_coefficients.txt"
            return real(path)
        utils.import_datafile_path = missing
        try:
            import Tavlin.waveform
        except Exception as e:
            print(type(e).__name__)
            print("init Tavlin.waveform" in [f.name for f in traceback.extract_tb(e.__traceback__)])
        print("Tavlin.waveform" in sys.modules)
        utils.import_datafile_path = real
        import Tavlin.waveform as wf
        print(wf.ParSpec_coeffs_tau_order_high_spin, wf.i)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] in ("FileNotFoundError", "OSError")
    assert lines[1:3] == ["True", "False"]
    assert lines[3].startswith("9 ")


STAND_IN = """
    import ctypes, sys, types
    import Tavlin.eob_utils as real
    new_capsule = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)(
        ("PyCapsule_New", ctypes.pythonapi))
    get_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(("PyCapsule_GetName", ctypes.pythonapi))
    get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
        ("PyCapsule_GetPointer", ctypes.pythonapi))
    names = []   # capsule names must outlive the capsules
    def capsule(entry, name=None):
        own = get_name(entry)
        names.append(ctypes.create_string_buffer(name.encode() if name else own))
        return new_capsule(get_pointer(entry, own), ctypes.cast(names[-1], ctypes.c_char_p), None)
    fake = types.ModuleType("Tavlin.eob_utils")
    fake.__pyx_capi__ = {k: capsule(v) for k, v in real.__pyx_capi__.items()}
    sys.modules["Tavlin.eob_utils"] = fake
"""


@pytest.mark.parametrize("change, message", [
    ("fake.__pyx_capi__['_omega1'] = capsule(real.__pyx_capi__['_omega1'], 'double (double,int, int)')",
     "TypeError: C function Tavlin.eob_utils._omega1 has wrong signature (expected double (double, int, int), "
     "got double (double,int, int))"),
    ("del fake.__pyx_capi__['_DeltaT']",
     "ImportError: Tavlin.eob_utils does not export expected C function _DeltaT"),
    ("fake.__pyx_capi__ = []",
     "ImportError: Tavlin.eob_utils does not export expected C function _JimenezFortezaRemnantSpin"),
    ("del fake.__pyx_capi__", "AttributeError"),
    ("fake.__pyx_capi__['_extra'] = capsule(real.__pyx_capi__['_X_12'])", "imported"),
])
def test_outside_c_functions_are_bound_by_name_and_exact_signature(change, message):
    result = run_python(STAND_IN + f"""
    {change}
    try:
        import Tavlin.waveform
        print("imported")
    except Exception as e:
        print(f"{{type(e).__name__}}: {{e}}")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().startswith(message)


def test_missing_outside_module_fails_with_its_import_error():
    result = run_python("""
        import sys
        sys.modules["Tavlin.eob_utils"] = None
        try:
            import Tavlin.waveform
        except ImportError as e:
            print(type(e).__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("ImportError", "ModuleNotFoundError")


def test_a_missing_name_of_the_package_fails_the_import():
    result = run_python("""
        import Tavlin.utils
        del Tavlin.utils.resize_time_series
        try:
            import Tavlin.waveform
        except ImportError as e:
            print(e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "cannot import name resize_time_series"


def test_ndarray_smaller_than_compiled_for_fails_the_import():
    result = run_python("""
        import sys, types, traceback
        fake = types.ModuleType("numpy")
        big = tuple(f"s{k}" for k in range(1000))
        for name in ("dtype", "flatiter", "broadcast"):
            setattr(fake, name, type(name, (), {"__slots__": big}))
        fake.ndarray = type("ndarray", (), {"__slots__": ()})
        sys.modules["numpy"] = fake
        try:
            import Tavlin.waveform
        except ValueError as e:
            print(e)
            print("init Tavlin.waveform" in [f.name for f in traceback.extract_tb(e.__traceback__)])
    """)
    assert result.returncode == 0, result.stderr
    message, traced = result.stdout.splitlines()
    assert message.startswith("numpy.ndarray size changed, may indicate binary incompatibility. Expected ")
    assert message.endswith(" from C header, got 16 from PyObject")
    assert traced == "True"
