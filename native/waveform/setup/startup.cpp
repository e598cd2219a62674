// Module entry and start-up of Tavlin.waveform: two-phase initialisation, the
// creation step (one interpreter per process, one module object), and the
// start-up sequence that fills the module.
#include "numpy.hpp"

#include <numpy/ufuncobject.h>

#include <string_view>

#include "models/calibrated/ringdown.hpp"
#include "setup/setup.hpp"
#include "waveform.hpp"

namespace tavlin {

PyObject* ns = nullptr;

namespace {

pyl::ModuleRecord record;

PyObject* create(PyObject* spec, PyModuleDef*) { return pyl::create_module(spec, record); }

int set_builtins() {
  PyObject* builtins = PyImport_AddModule("builtins");
  return builtins ? PyDict_SetItemString(ns, "__builtins__", builtins) : -1;
}

// The built-in names the classes use, looked up once so that a missing one
// fails the import rather than a later call.
int check_builtins() {
  static const char* names[] = {"range", "super", "AssertionError", "KeyError", "ValueError", "TypeError"};
  for (const char* n : names) {
    pyl::Ref name = pyl::Ref::steal(PyUnicode_InternFromString(n));
    if (!name || !pyl::lookup(ns, name.get())) return -1;
  }
  return 0;
}

int enter_in_sys_modules(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();
  if (!modules) return -1;
  PyObject* present = PyDict_GetItemString(modules, "Tavlin.waveform");
  if (present) return 0;
  if (PyErr_Occurred()) return -1;
  return PyDict_SetItemString(modules, "Tavlin.waveform", module);
}

int register_classes() {
  using Register = int (*)(PyObject*);
  static const Register in_order[] = {
      register_QNM,      register_QNM_fit, register_QNM_ParSpec, register_QNM_220_area_quantized,
      register_Damped_sinusoids, register_Morlet_Gabor_wavelets, register_SWSH, register_KerrBH,
      register_MMRDNS,   register_MMRDNP,  register_KHS_2012,    register_TEOBPM,
      register_IMR_WF};
  for (Register r : in_order)
    if (r(ns) < 0) return -1;
  return 0;
}

// The built-in, array and NumPy types the module is compiled against, with
// their instance sizes checked against the headers.
int check_types() {
  using pyl::SizeCheck;
  pyl::Ref builtins = pyl::import(ns, "builtins");
  if (!builtins) return -1;
  if (!pyl::import_type(builtins.get(), "builtins", "type", sizeof(PyHeapTypeObject), SizeCheck::Warn) ||
      !pyl::import_type(builtins.get(), "builtins", "bool", sizeof(PyLongObject), SizeCheck::Warn) ||
      !pyl::import_type(builtins.get(), "builtins", "complex", sizeof(PyComplexObject), SizeCheck::Warn))
    return -1;
  pyl::Ref array = pyl::import(ns, "array");
  if (!array) return -1;
  // The array module keeps its object layout private: its fixed part is the
  // variable-size head, the item pointer, the allocation, the descriptor,
  // the weak-reference list and the export count.
  const Py_ssize_t array_size =
      sizeof(PyVarObject) + sizeof(char*) + sizeof(Py_ssize_t) + sizeof(void*) + sizeof(PyObject*) + sizeof(Py_ssize_t);
  if (!pyl::import_type(array.get(), "array", "array", array_size, SizeCheck::Warn)) return -1;
  pyl::Ref numpy = pyl::import(ns, "numpy");
  if (!numpy) return -1;
  struct Check {
    const char* name;
    Py_ssize_t size;
    SizeCheck check;
  };
  const Check numpy_types[] = {
      {"dtype", sizeof(PyArray_Descr), SizeCheck::Ignore},
      {"flatiter", sizeof(PyArrayIterObject), SizeCheck::Ignore},
      {"broadcast", sizeof(PyArrayMultiIterObject), SizeCheck::Ignore},
      {"ndarray", sizeof(PyArrayObject_fields), SizeCheck::Ignore},
      {"generic", sizeof(PyObject), SizeCheck::Warn},
      {"number", sizeof(PyObject), SizeCheck::Warn},
      {"integer", sizeof(PyObject), SizeCheck::Warn},
      {"signedinteger", sizeof(PyObject), SizeCheck::Warn},
      {"unsignedinteger", sizeof(PyObject), SizeCheck::Warn},
      {"inexact", sizeof(PyObject), SizeCheck::Warn},
      {"floating", sizeof(PyObject), SizeCheck::Warn},
      {"complexfloating", sizeof(PyObject), SizeCheck::Warn},
      {"flexible", sizeof(PyObject), SizeCheck::Warn},
      {"character", sizeof(PyObject), SizeCheck::Warn},
      {"ufunc", sizeof(PyUFuncObject), SizeCheck::Ignore},
  };
  for (const Check& c : numpy_types) {
    PyTypeObject* t = pyl::import_type(numpy.get(), "numpy", c.name, c.size, c.check);
    if (!t) return -1;
    if (std::string_view(c.name) == "ndarray") pyl::ndarray_type = t;
  }
  // The array C interface, for allocating results natively.
  if (import_numpy_api() < 0) return -1;
  return 0;
}

int bind_unpickle_SWSH() {
  pyl::Ref modname = pyl::Ref::steal(PyUnicode_FromString("Tavlin.waveform"));
  if (!modname) return -1;
  pyl::Ref f = pyl::Ref::steal(PyCFunction_NewEx(&unpickle_SWSH_def, nullptr, modname.get()));
  return f ? PyDict_SetItemString(ns, "__pyx_unpickle_SWSH", f.get()) : -1;
}

int bind_test_dict() {
  pyl::Ref d = pyl::Ref::steal(PyDict_New());
  return d ? PyDict_SetItemString(ns, "__test__", d.get()) : -1;
}

int fail() {
  pyl::add_traceback("init Tavlin.waveform");
  Py_CLEAR(record.module);
  return -1;
}

int exec(PyObject* module) {
  // 1. Guard: start-up runs once per process.
  if (record.module) {
    if (record.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'waveform' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  // 2. Version check: only a warning, unless the filters make it an error.
  if (pyl::check_python_version("Tavlin.waveform") < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init Tavlin.waveform");
    return -1;
  }
  // 3. Basic objects.
  Py_INCREF(module);
  record.module = module;
  ns = PyModule_GetDict(module);
  if (!ns || set_builtins() < 0) return fail();
  // 4. Constants, among them the mode tuples of the calibrated models.
  if (enter_in_sys_modules(module) < 0 || check_builtins() < 0 || ringdown::build_mode_tuples() < 0)
    return fail();
  // 5-6. Native variables, and the export table.
  reset_native_variables();
  if (export_variables(module) < 0) return fail();
  // 7-9. Classes, types, outside C functions.
  if (register_classes() < 0 || check_types() < 0 || bind_eob_functions() < 0) return fail();
  // 10. Module statements: imports, unit constants, coefficient tables.
  if (run_module_statements() < 0) return fail();
  // 11-12.
  if (bind_unpickle_SWSH() < 0 || bind_test_dict() < 0) return fail();
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "waveform", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tavlin

PyMODINIT_FUNC PyInit_waveform() { return PyModuleDef_Init(&tavlin::definition); }
