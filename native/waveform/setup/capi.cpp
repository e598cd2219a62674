// The C-level export and import tables of the module.
#include "setup/setup.hpp"
#include "waveform.hpp"

namespace tavlin {

// Holds the module's shared C-level pointers and two tables that pair them with their names:
// Python objects offered to other modules, and functions taken from Tavlin.eob_utils. Start-up
// first calls reset_native_variables, so that the object slots hold None, then export_variables,
// and binds the functions only after the classes are registered. A failing step returns -1 and
// start-up stops there.
PyObject* interpolate_freqs = nullptr;
PyObject* interpolate_taus = nullptr;
PyObject* Interpolated_ls = nullptr;
PyObject* Interpolated_ms = nullptr;
PyObject* Interpolated_ns = nullptr;

namespace eob {
// Null until bind_eob_functions has run. Class registration comes earlier in start-up, so it must
// not call any of these.
double (*_JimenezFortezaRemnantSpin)(double, double, double) = nullptr;
double (*_JimenezFortezaRemnantMass)(double, double, double, double) = nullptr;
double (*_omega_peak)(double, double, double, double, int, int) = nullptr;
double (*_amplitude_peak)(double, double, double, double, double, double, double, int, int) = nullptr;
double (*_dOmega)(double, double, double) = nullptr;
double (*_c4_phi)(double, double, double, int, int) = nullptr;
double (*_c3_phi)(double, double, double, int, int) = nullptr;
double (*_c3_A)(double, double, double, double, int, int) = nullptr;
double (*_omega1)(double, int, int) = nullptr;
double (*_alpha21)(double, int, int) = nullptr;
double (*_alpha1)(double, int, int) = nullptr;
double (*_a_K)(double, double, double, double) = nullptr;
double (*_a_12)(double, double, double, double) = nullptr;
double (*_S_bar)(double, double, double, double) = nullptr;
double (*_S_hat)(double, double, double, double) = nullptr;
double (*_X_12)(double, double) = nullptr;
double (*_sym_mass_ratio)(double, double) = nullptr;
double (*_DeltaT)(double, double, double, double, unsigned int, int) = nullptr;
}  // namespace eob

namespace {

struct Exported {
  const char* name;
  // The address of the variable, not the object in it, so the same table serves both for resetting
  // and for exporting.
  PyObject** slot;
};
const Exported exported[] = {
    {"interpolate_freqs", &interpolate_freqs}, {"interpolate_taus", &interpolate_taus},
    {"Interpolated_ls", &Interpolated_ls},     {"Interpolated_ms", &Interpolated_ms},
    {"Interpolated_ns", &Interpolated_ns},
};

struct Imported {
  const char* name;
  const char* signature;
  // The functions differ in type, so the slot is passed as void** and only the signature text
  // still tells the type.
  void** slot;
};
// EOB_FUNCTION(_X_12, "double (double, double)") becomes {"_X_12", "double (double, double)",
// address of eob::_X_12}, so the name looked up and the variable filled cannot drift apart.
#define EOB_FUNCTION(name, signature) \
  { #name, signature, reinterpret_cast<void**>(&eob::name) }
// Each text repeats the parameter list of the pointer declared in eob above. The cast hides a
// mismatch from the compiler, so change both together.
const Imported imported[] = {
    EOB_FUNCTION(_JimenezFortezaRemnantSpin, "double (double, double, double)"),
    EOB_FUNCTION(_JimenezFortezaRemnantMass, "double (double, double, double, double)"),
    EOB_FUNCTION(_omega_peak, "double (double, double, double, double, int, int)"),
    EOB_FUNCTION(_amplitude_peak, "double (double, double, double, double, double, double, double, int, int)"),
    EOB_FUNCTION(_dOmega, "double (double, double, double)"),
    EOB_FUNCTION(_c4_phi, "double (double, double, double, int, int)"),
    EOB_FUNCTION(_c3_phi, "double (double, double, double, int, int)"),
    EOB_FUNCTION(_c3_A, "double (double, double, double, double, int, int)"),
    EOB_FUNCTION(_omega1, "double (double, int, int)"),
    EOB_FUNCTION(_alpha21, "double (double, int, int)"),
    EOB_FUNCTION(_alpha1, "double (double, int, int)"),
    EOB_FUNCTION(_a_K, "double (double, double, double, double)"),
    EOB_FUNCTION(_a_12, "double (double, double, double, double)"),
    EOB_FUNCTION(_S_bar, "double (double, double, double, double)"),
    EOB_FUNCTION(_S_hat, "double (double, double, double, double)"),
    EOB_FUNCTION(_X_12, "double (double, double)"),
    EOB_FUNCTION(_sym_mass_ratio, "double (double, double)"),
    EOB_FUNCTION(_DeltaT, "double (double, double, double, double, unsigned int, int)"),
};
#undef EOB_FUNCTION

}  // namespace

void reset_native_variables() {
  PyObject** dicts[] = {&F_fit_coeff,     &q_fit_coeff,       &F_KN_fit_coeff,           &q_KN_fit_coeff,
                        &f_ParSpec_coeff, &tau_ParSpec_coeff, &f_ParSpec_coeff_high_spin, &tau_ParSpec_coeff_high_spin};
  // Each slot gets its own new reference to None, because the assignment takes one over. The
  // dictionaries stay None until run_module_statements replaces them.
  for (PyObject** d : dicts) pyl::assign_steal(*d, Py_NewRef(Py_None));
  for (const Exported& e : exported) pyl::assign_steal(*e.slot, Py_NewRef(Py_None));
}

int export_variables(PyObject* module) {
  for (const Exported& e : exported)
    if (pyl::capi_export(module, e.name, e.slot, "PyObject *") < 0) return -1;
  return 0;
}

int bind_eob_functions() {
  pyl::Ref name = pyl::Ref::steal(PyUnicode_FromString("Tavlin.eob_utils"));
  if (!name) return -1;
  // For a dotted name PyImport_Import returns the submodule itself, not the Tavlin package.
  pyl::Ref module = pyl::Ref::steal(PyImport_Import(name.get()));
  if (!module) return -1;
  // Stops at the first function that cannot be bound; pointers filled before it keep their values.
  for (const Imported& f : imported)
    if (pyl::capi_import_function(module.get(), "Tavlin.eob_utils", f.name, f.signature, f.slot) < 0) return -1;
  return 0;
}

}  // namespace tavlin
