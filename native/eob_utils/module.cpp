// Tavlin.eob_utils: publishes the post-merger EOB fits to the other compiled
// modules through its `__pyx_capi__` table. Nothing here is callable from
// Python; the table is the module's whole interface.

#include <Python.h>

#include "fits.hpp"
#include "pylayer/capi.hpp"
#include "pylayer/ref.hpp"

namespace {

namespace eob = tavlin::eob;

// One row of the published table. exec_module passes each field straight to pyl::capi_export, so a
// function is added by adding a row, with no other registration step.
struct Export {
  // Key in the `__pyx_capi__` dict, leading underscore included; it differs from the C++ name of
  // the function in the next field.
  const char* name;
  // Function address with its type erased. The compiler cannot compare it with the signature text,
  // so the two must be kept in step by hand whenever a parameter list changes.
  void* address;
  // Becomes the capsule's name. PyCapsule_New keeps this pointer and makes no copy, so the text
  // must live as long as the capsule; string literals do.
  const char* signature;
};

// Callers bind these by name and by the exact signature text, so the texts
// must stay character for character as they are.
const Export kExports[] = {
    {"_JimenezFortezaRemnantSpin", reinterpret_cast<void*>(&eob::JimenezFortezaRemnantSpin),
     "double (double, double, double)"},
    {"_JimenezFortezaRemnantMass", reinterpret_cast<void*>(&eob::JimenezFortezaRemnantMass),
     "double (double, double, double, double)"},
    {"_omega_peak", reinterpret_cast<void*>(&eob::omega_peak),
     "double (double, double, double, double, int, int)"},
    {"_amplitude_peak", reinterpret_cast<void*>(&eob::amplitude_peak),
     "double (double, double, double, double, double, double, double, int, int)"},
    {"_dOmega", reinterpret_cast<void*>(&eob::dOmega), "double (double, double, double)"},
    {"_c4_phi", reinterpret_cast<void*>(&eob::c4_phi), "double (double, double, double, int, int)"},
    {"_c3_phi", reinterpret_cast<void*>(&eob::c3_phi), "double (double, double, double, int, int)"},
    {"_c3_A", reinterpret_cast<void*>(&eob::c3_A),
     "double (double, double, double, double, int, int)"},
    {"_omega1", reinterpret_cast<void*>(&eob::omega1), "double (double, int, int)"},
    {"_alpha21", reinterpret_cast<void*>(&eob::alpha21), "double (double, int, int)"},
    {"_alpha1", reinterpret_cast<void*>(&eob::alpha1), "double (double, int, int)"},
    {"_a_K", reinterpret_cast<void*>(&eob::a_K), "double (double, double, double, double)"},
    {"_a_12", reinterpret_cast<void*>(&eob::a_12), "double (double, double, double, double)"},
    {"_S_bar", reinterpret_cast<void*>(&eob::S_bar), "double (double, double, double, double)"},
    {"_S_hat", reinterpret_cast<void*>(&eob::S_hat), "double (double, double, double, double)"},
    {"_X_12", reinterpret_cast<void*>(&eob::X_12), "double (double, double)"},
    {"_sym_mass_ratio", reinterpret_cast<void*>(&eob::sym_mass_ratio), "double (double, double)"},
    {"_DeltaT", reinterpret_cast<void*>(&eob::DeltaT),
     "double (double, double, double, double, unsigned int, int)"},
};

// The time shifts are converted to seconds with lal's solar mass, so that
// they agree with every other conversion the package makes through lal.
int load_solar_mass_seconds() {
  // The import makes lal a hard requirement: if it fails, its exception stays set and the import
  // of this module fails with it.
  pyl::Ref lal = pyl::Ref::steal(PyImport_ImportModule("lal"));
  if (!lal) return -1;
  pyl::Ref value = pyl::Ref::steal(PyObject_GetAttrString(lal.get(), "MTSUN_SI"));
  if (!value) return -1;
  const double seconds = PyFloat_AsDouble(value.get());
  // -1.0 is also a value a float may hold, so only the pending exception tells a failed conversion
  // from a real result.
  if (seconds == -1.0 && PyErr_Occurred()) return -1;
  eob::set_solar_mass_seconds(seconds);
  return 0;
}

// Runs through the Py_mod_exec slot once the module object exists. A return of -1 with the
// exception set makes the import fail.
int exec_module(PyObject* module) {
  // Before the table exists: no caller may reach _DeltaT without the constant.
  if (load_solar_mass_seconds() < 0) return -1;
  // The first call creates the dict and the later ones add to it. A failure stops the loop at that
  // row and fails the import.
  for (const Export& e : kExports)
    if (pyl::capi_export(module, e.name, e.address, e.signature) < 0) return -1;
  return 0;
}

// Read by the import machinery up to the {0, nullptr} entry, which ends the list and must stay
// last.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// The count of 18 in this text is written by hand and equals the number of rows in kExports, so a
// row added or removed there needs a change here too.
PyDoc_STRVAR(module_doc,
"Fits of the effective-one-body post-merger (ringdown) model, for other\n"
"compiled modules of Tavlin.\n"
"\n"
"The module defines no Python functions. It publishes 18 C functions in its\n"
"__pyx_capi__ table, a dict from the function name to a capsule named after\n"
"the function's C signature: the remnant mass and spin, the peak frequency,\n"
"amplitude and time shift of each multipole, the coefficients of the\n"
"post-peak amplitude and phase template, the quasi-normal-mode frequency and\n"
"damping rates of the remnant, and the binary's mass and spin variables.\n"
"\n"
"Sources:\n"
"- remnant mass and spin: Jimenez-Forteza et al. 2017, PRD 95, 064024\n"
"  (arXiv:1611.00332);\n"
"- post-peak template: Damour & Nagar 2014 (arXiv:1406.0401), Del Pozzo &\n"
"  Nagar 2017 (PRD 95, 124034);\n"
"- peak frequencies and amplitudes, template coefficients, QNM fits: the\n"
"  multipolar spin-aligned fits of Nagar et al. 2020 (arXiv:2001.09082),\n"
"  spinning branch, for (l, m) = (2,1) (2,2) (3,1) (3,2) (3,3) (4,1) (4,2)\n"
"  (4,3) (4,4) (5,5);\n"
"- peak time shifts relative to (2,2): Nagar et al. 2019 (arXiv:1904.09550),\n"
"  converted to seconds with lal.MTSUN_SI.\n"
"The coefficients were read from the TEOBResumS C source (TEOBResumSFits.c).\n"
"The functions assume m1 >= m2; for an (l, m) without a fit they return NaN,\n"
"except the time shift, which is 0 there as it is for (2,2).");

// The 0 after the doc text is the module state size: no per-module state is kept, and multi-phase
// initialisation accepts no negative value here. The null after it is the method table, which is
// why Python sees no functions. The object is static because the interpreter keeps using it after
// PyInit_eob_utils returns.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "Tavlin.eob_utils",
    module_doc,
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition, not a finished module: the interpreter then creates the module and runs
// exec_module. The part after PyInit_ must equal the last component of the module's import name.
PyMODINIT_FUNC PyInit_eob_utils(void) { return PyModuleDef_Init(&module_def); }
