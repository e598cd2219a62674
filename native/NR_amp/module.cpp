// Tavlin.NR_amp: the fitted mode amplitudes of the NR-calibrated ringdown
// models, as three small value-holder classes. Each constructor evaluates
// its fit once (fits.cpp) and keeps the result as a plain dict, which is all
// the waveform models read: they subscript `amps` and nothing else.

#include <Python.h>

#include <cmath>
#include <tuple>
#include <utility>

#include "fits.hpp"
#include "pylayer/pylayer.hpp"

namespace {

namespace fit = tavlin::nramp;
using pyl::Ref;

// The classes have no native methods; the empty tables exist because every
// class of the package publishes one.
struct Amp_MMRDNS_vtab {};
struct Amp_MMRDNP_vtab {};
struct Amp_KHS_vtab {};

// A constructor input: its keyword and where it is stored.
template <class T>
struct Input {
  const char* name;
  // A pointer to member, so that input_tuple can read the field from whichever instance it is
  // given. Every constructor input must therefore be a double field of T.
  double T::*member;
};

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

// eta outside [0, 1/4] is no mass ratio, and sqrt(1 - 4 eta) of the odd-m
// modes turns NaN above 1/4. Like every range check of the package this is an
// assertion: under python -O the fit is evaluated anyway.
bool check_eta(const char* cls, double eta) {
  // Both bounds are accepted: eta = 0 and eta = 0.25 pass. A NaN fails both comparisons and is
  // refused like a value out of range.
  if (!pyl::assertions_enabled() || (eta >= 0.0 && eta <= 0.25)) return true;
  // The value is made a Python float so that %R prints its repr. If that allocation fails, its own
  // exception is already set and false still means "error raised".
  Ref value = Ref::steal(PyFloat_FromDouble(eta));
  if (value) PyErr_Format(PyExc_AssertionError, "%s: eta must lie in [0, 0.25], got %R.", cls, value.get());
  return false;
}

// Takes over one reference to key and one to value, also on failure, so callers can pass freshly
// made objects straight in. Either may be null from a failed constructor: the other is then
// released and false returned with the exception left set. The dict takes its own references, and
// an equal key already present has its value replaced.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  Ref k = Ref::steal(key), v = Ref::steal(value);
  return k && v && PyDict_SetItem(dict, k.get(), v.get()) == 0;
}

// Returns a new reference, or null with an exception set; put accepts both.
PyObject* complex_of(fit::complex z) { return PyComplex_FromDoubles(z.real(), z.imag()); }

// The key tuples (a, b) and (a, b, c) of the amps dicts: the same few at
// every construction, made once and shared (new references).
PyObject* key(int a, int b) {
  // The pair and the triple overload each have their own cache. release() hands the reference to
  // the caller, who must steal it, as put does.
  static pyl::Kept<std::pair<int, int>> keys;
  return keys.get({a, b}, [&] { return Ref::steal(Py_BuildValue("(ii)", a, b)); }).release();
}
PyObject* key(int a, int b, int c) {
  static pyl::Kept<std::tuple<int, int, int>> keys;
  return keys.get({a, b, c}, [&] { return Ref::steal(Py_BuildValue("(iii)", a, b, c)); }).release();
}

// The inputs as a tuple of floats, in constructor order.
template <class T>
Ref input_tuple(PyObject* self) {
  // The count comes from the bound written in the class declaration, 4 for Amp_MMRDNP, so a new
  // input needs that bound raised along with its table entry.
  constexpr Py_ssize_t n = sizeof(T::inputs) / sizeof(T::inputs[0]);
  Ref tuple = Ref::steal(PyTuple_New(n));
  if (!tuple) return tuple;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Reads the fields as they are now, not as they were at construction: a reassigned eta shows
    // up in repr and in pickles.
    PyObject* v = PyFloat_FromDouble(reinterpret_cast<T*>(self)->*(T::inputs[i].member));
    // The tuple may be dropped half filled, because tuple deallocation skips slots that are still
    // null.
    if (!v) return Ref();
    // SET_ITEM steals v, so it must not be released here as well.
    PyTuple_SET_ITEM(tuple.get(), i, v);
  }
  return tuple;
}

// "Amp_KHS(eta=0.25, chi_eff=0.0)", under the name of the object's own type.
template <class T>
PyObject* repr(PyObject* self) {
  // Asking the object's type rather than T makes a Python subclass appear under its own name.
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
  Ref values = input_tuple<T>(self);
  if (!name || !values) return nullptr;
  // A failure here leaves text null, which ends the loop before its first pass and is caught by
  // the test after it.
  Ref text = Ref::steal(PyUnicode_FromFormat("%U(", name.get()));
  constexpr Py_ssize_t n = sizeof(T::inputs) / sizeof(T::inputs[0]);
  for (Py_ssize_t i = 0; text && i < n; ++i) {
    // %R gives the float repr, which reads back to the same double. The separator is written from
    // the second input on.
    Ref item = Ref::steal(PyUnicode_FromFormat("%s%s=%R", i ? ", " : "", T::inputs[i].name,
                                               PyTuple_GET_ITEM(values.get(), i)));
    if (!item) return nullptr;
    // Concatenation makes a new string; the assignment releases the previous piece.
    text = Ref::steal(PyUnicode_Concat(text.get(), item.get()));
  }
  if (!text) return nullptr;
  Ref close = Ref::steal(PyUnicode_FromString(")"));
  return close ? PyUnicode_Concat(text.get(), close.get()) : nullptr;
}

// Pickling and copying: the constructor runs again on the stored inputs, then
// the state (amps, instance dict) replaces what it computed, so a copy holds
// exactly what the original held, edited amps included. The state is never
// None, which pickle would take for "no state" and skip.
template <class T>
PyObject* reduce(PyObject* self, PyObject*) {
  // These become the positional arguments of the rebuilding call, so T::inputs must list the
  // fields in the order the constructor takes them.
  Ref args = input_tuple<T>(self);
  if (!args) return nullptr;
  Ref dict = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
  if (!dict) {
    // Only a missing __dict__ is tolerated and becomes None in the state; any other error is
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    dict = Ref::own(Py_None);
  }
  // Yields (type, inputs, (amps, dict)). "O" adds a reference to each object, so the Refs can
  // release theirs on return. Both dicts go in as they are, not as copies: copy.copy therefore
  // gives an object sharing its amps with the original, while pickle and deepcopy produce a
  // separate one.
  return Py_BuildValue("(O O (O O))", Py_TYPE(self), args.get(), reinterpret_cast<T*>(self)->amps, dict.get());
}

template <class T>
PyObject* setstate(PyObject* self, PyObject* state) {
  // The shape is checked before any item is read, since PyTuple_GET_ITEM does no checking of its
  // own.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2) {
    PyErr_SetString(PyExc_TypeError, "__setstate__ expects a tuple (amps, dict)");
    return nullptr;
  }
  // Both items are borrowed from state, which the caller keeps alive during the call.
  PyObject* amps = PyTuple_GET_ITEM(state, 0);
  PyObject* dict = PyTuple_GET_ITEM(state, 1);
  // Only None or an exact dict is accepted; an instance of a dict subclass raises TypeError.
  if (amps != Py_None && !PyDict_CheckExact(amps)) {
    pyl::raise_expected("dict", amps);
    return nullptr;
  }
  // With None, __dict__ is never looked up, so objects that have none can be restored too. The
  // update merges: names already in the instance dict but absent from the state stay.
  if (dict != Py_None) {
    Ref own = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
    if (!own || PyDict_Update(own.get(), dict) < 0) return nullptr;
  }
  // Done last, after every step that can fail, so an error leaves the amps of the object as they
  // were. amps is borrowed here, hence assign and not the assign_steal of the constructors.
  pyl::assign(reinterpret_cast<T*>(self)->amps, amps);
  Py_RETURN_NONE;
}

template <class T>
PyMethodDef* pickling_methods() {
  // One static table per T. It must outlive the type, whose method descriptors point into it, and
  // the null entry ends it.
  static PyMethodDef methods[] = {
      {"__reduce__", reinterpret_cast<PyCFunction>(reduce<T>), METH_NOARGS,
       "Reconstructs from the inputs, then restores amps and any instance dict."},
      {"__setstate__", reinterpret_cast<PyCFunction>(setstate<T>), METH_O,
       "Restores the state (amps, instance dict) made by __reduce__."},
      {nullptr, nullptr, 0, nullptr}};
  return methods;
}

// ---------------------------------------------------------------------------
// Amp_MMRDNS
// ---------------------------------------------------------------------------

struct Amp_MMRDNS {
  PYL_HEAD(Amp_MMRDNS_vtab)
  double eta;
  // An owned reference to the result dict, visible to Python through the Dict entry in fields.
  PyObject* amps;
  static const pyl::Field fields[];
  static const Input<Amp_MMRDNS> inputs[1];
  static Amp_MMRDNS_vtab vtable;

  // Returns 0, or -1 with an exception set. The dict is filled while only the local Ref owns it
  // and is attached at the end, so a failure part way releases it and never exposes an incomplete
  // amps.
  static int cinit(Amp_MMRDNS* self, PyObject* args, PyObject* kwds) {
    static pyl::Signature sig{"Amp_MMRDNS", {"eta"}, 1};
    if (!sig.parse(args, kwds, self->eta) || !check_eta("Amp_MMRDNS", self->eta)) return -1;
    Ref amps = Ref::steal(PyDict_New());
    if (!amps) return -1;
    // All nine keys are present whatever eta is. At eta = 0.25 delta is 0, so the five odd-m modes
    // are stored as zeros rather than left out.
    for (const fit::ModeAmplitude& a : fit::mmrdns(self->eta))
      if (!put(amps.get(), key(a.l, a.m, a.n), complex_of(a.value))) return -1;
    pyl::assign_steal(self->amps, amps.release());
    return 0;
  }
};
const pyl::Field Amp_MMRDNS::fields[] = {PYL_FIELD(Amp_MMRDNS, eta, Double), PYL_FIELD(Amp_MMRDNS, amps, Dict), {}};
// Names and order must agree with the Signature in cinit: repr prints these names, and reduce
// passes the values back by position.
const Input<Amp_MMRDNS> Amp_MMRDNS::inputs[1] = {{"eta", &Amp_MMRDNS::eta}};
Amp_MMRDNS_vtab Amp_MMRDNS::vtable = {};
// Holds only the object header until exec_module has build fill it in.
PyTypeObject Amp_MMRDNS_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The first line followed by "--" is the form from which CPython takes __text_signature__, so it
// must match the constructor's parameters.
PyDoc_STRVAR(Amp_MMRDNS_doc,
"Amp_MMRDNS(eta)\n--\n\n"
"Quasi-normal-mode amplitudes of the MMRDNS ringdown model of non-spinning\n"
"binaries: London, Shoemaker & Healy 2014, PRD 90, 124032 (arXiv:1404.3197).\n"
"\n"
"eta: symmetric mass ratio m1 m2 / M^2, in [0, 0.25] (checked unless Python\n"
"runs with -O).\n"
"\n"
"amps: dict from (l, m, n), m > 0, to the complex amplitude of r h / M (M the\n"
"initial total mass, time measured from 10 M after the peak luminosity of the\n"
"(2,2) multipole) for the nine fitted modes (2,2,0) (2,2,1) (2,1,0) (3,3,0)\n"
"(3,3,1) (3,2,0) (4,4,0) (4,3,0) (5,5,0):\n"
"\n"
"    F_lmn(eta) = D_lmn sum_{k>=1} a_k exp(i phi_k) eta^k,\n"
"\n"
"D_lmn = sqrt(1 - 4 eta) for odd m, else 1. The values are the raw fits,\n"
"not conjugated: LALSimulation returns conj(F_lmn) for m > 0 to follow the\n"
"positive-frequency convention of nrutils. Coefficients as in\n"
"LALSimulation (LALSimRingdownMMRDNS.c) and London's kerr package\n"
"(mmrdns_amplitudes.py), which agree digit for digit.\n"
"\n"
"eta and amps may be reassigned; nothing is recomputed. Instances pickle\n"
"and copy with their current amps.");

// ---------------------------------------------------------------------------
// Amp_MMRDNP
// ---------------------------------------------------------------------------

struct Amp_MMRDNP {
  PYL_HEAD(Amp_MMRDNP_vtab)
  double eta, chi_s, chi_a, delta;
  PyObject* amps;
  static const pyl::Field fields[];
  static const Input<Amp_MMRDNP> inputs[4];
  static Amp_MMRDNP_vtab vtable;

  // Only eta and chi_s reach the fit. chi_a and delta are still stored, because repr and reduce
  // read all four inputs back from the object; delta is not compared with eta.
  static int cinit(Amp_MMRDNP* self, PyObject* args, PyObject* kwds) {
    static pyl::Signature sig{"Amp_MMRDNP", {"eta", "chi_s", "chi_a", "delta"}, 4};
    if (!sig.parse(args, kwds, self->eta, self->chi_s, self->chi_a, self->delta) ||
        !check_eta("Amp_MMRDNP", self->eta))
      return -1;
    Ref amps = Ref::steal(PyDict_New());
    if (!amps) return -1;
    // The modes of one multipole come one after the other: its dict is looked
    // up when the multipole changes (the kept keys tell it by identity).
    Ref outer, inner;
    // The ten pairs fill six inner dicts. (2,2; 2,2,0) creates the one for (2,2), (2,2; 2,2,1)
    // goes into the same dict, and (2,1; 2,1,0) then starts the next.
    for (const fit::MixedAmplitude& a : fit::mmrdnp(self->eta, self->chi_s)) {
      Ref multipole = Ref::steal(key(a.l, a.m));
      if (!multipole) return -1;
      // outer is null on the first pass, so the first pair always takes this branch.
      if (multipole.get() != outer.get()) {
        outer = multipole;
        // The lookup returns a borrowed reference, or null both for an absent key and for an
        // error; PyErr_Occurred tells these apart. Looking up before creating means a multipole
        // that came back later in the table would extend its dict, not replace it.
        inner = Ref::own(PyDict_GetItemWithError(amps.get(), outer.get()));
        if (!inner) {
          if (PyErr_Occurred()) return -1;
          inner = Ref::steal(PyDict_New());
          // The inner dict is entered while still empty. amps and inner then refer to the same
          // object, so later puts appear in both.
          if (!inner || PyDict_SetItem(amps.get(), outer.get(), inner.get()) < 0) return -1;
        }
      }
      if (!put(inner.get(), key(a.lq, a.mq, a.n), complex_of(a.value))) return -1;
    }
    pyl::assign_steal(self->amps, amps.release());
    return 0;
  }
};
const pyl::Field Amp_MMRDNP::fields[] = {PYL_FIELD(Amp_MMRDNP, eta, Double), PYL_FIELD(Amp_MMRDNP, chi_s, Double),
                                         PYL_FIELD(Amp_MMRDNP, chi_a, Double), PYL_FIELD(Amp_MMRDNP, delta, Double),
                                         PYL_FIELD(Amp_MMRDNP, amps, Dict), {}};
const Input<Amp_MMRDNP> Amp_MMRDNP::inputs[4] = {{"eta", &Amp_MMRDNP::eta},
                                                 {"chi_s", &Amp_MMRDNP::chi_s},
                                                 {"chi_a", &Amp_MMRDNP::chi_a},
                                                 {"delta", &Amp_MMRDNP::delta}};
Amp_MMRDNP_vtab Amp_MMRDNP::vtable = {};
PyTypeObject Amp_MMRDNP_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyDoc_STRVAR(Amp_MMRDNP_doc,
"Amp_MMRDNP(eta, chi_s, chi_a, delta)\n--\n\n"
"Quasi-normal-mode amplitudes of the MMRDNP ringdown model of non-precessing\n"
"binaries, in L. London's January 2017 calibration 090117v2, which depends\n"
"on eta and chi_s only.\n"
"\n"
"eta: symmetric mass ratio, in [0, 0.25] (checked unless Python runs with -O);\n"
"chi_s: (m1 chi1 + m2 chi2) / M.\n"
"chi_a and delta are accepted, for the call form of the published model\n"
"(London 2018, arXiv:1801.08208, whose fits also depend on them), and stored,\n"
"but they do not enter: the 090117v2 fits have no chi_a term and take their\n"
"odd-m factor sqrt(1 - 4 eta) from eta. The published coefficients were not\n"
"available; these are not the published model.\n"
"\n"
"amps: dict from the spherical multipole (l, m), m > 0, to a dict from the\n"
"quasi-normal mode (l', m', n) it holds to the complex amplitude of r h / M\n"
"(M the initial total mass, time measured from the peak of |h_22|):\n"
"(2,2): (2,2,0) (2,2,1); (2,1): (2,1,0); (3,3): (3,3,0) (3,3,1);\n"
"(3,2): (2,2,0) (3,2,0); (4,4): (4,4,0); (4,3): (3,3,0) (4,3,0).\n"
"\n"
"    A(eta, chi_s) = P(eta) sum_k a_k exp(i phi_k) eta^i_k chi_s^j_k,\n"
"\n"
"P = eta for even m and eta sqrt(1 - 4 eta) for odd m; the values are the raw\n"
"fits for m > 0, and the m < 0 partner is (-1)^l conj(A). The (2,2; 2,2,0)\n"
"amplitude is real. Coefficients from mmrdnp_090117v2.py of London's kerr\n"
"package (public copy khunsang/kerr_public, commit bf6825e).\n"
"\n"
"The inputs and amps may be reassigned; nothing is recomputed. Instances\n"
"pickle and copy with their current amps.");

// ---------------------------------------------------------------------------
// Amp_KHS
// ---------------------------------------------------------------------------

struct Amp_KHS {
  PYL_HEAD(Amp_KHS_vtab)
  double eta, chi_eff;
  PyObject* amps;
  static const pyl::Field fields[];
  static const Input<Amp_KHS> inputs[2];
  static Amp_KHS_vtab vtable;

  // Same order of steps as the other two constructors, but the dict is flat, with (l, m) keys and
  // float values.
  static int cinit(Amp_KHS* self, PyObject* args, PyObject* kwds) {
    static pyl::Signature sig{"Amp_KHS", {"eta", "chi_eff"}, 2};
    if (!sig.parse(args, kwds, self->eta, self->chi_eff) || !check_eta("Amp_KHS", self->eta)) return -1;
    Ref amps = Ref::steal(PyDict_New());
    if (!amps) return -1;
    // Signs are kept: eta = 0.25 and chi_eff = 0.5 give A22 = 0.215975 and A21 = 0.43 (0 - 0.5)
    // 0.215975, about -0.0464.
    for (const fit::MultipoleAmplitude& a : fit::khs(self->eta, self->chi_eff))
      if (!put(amps.get(), key(a.l, a.m), PyFloat_FromDouble(a.value))) return -1;
    pyl::assign_steal(self->amps, amps.release());
    return 0;
  }
};
const pyl::Field Amp_KHS::fields[] = {PYL_FIELD(Amp_KHS, eta, Double), PYL_FIELD(Amp_KHS, chi_eff, Double),
                                      PYL_FIELD(Amp_KHS, amps, Dict), {}};
const Input<Amp_KHS> Amp_KHS::inputs[2] = {{"eta", &Amp_KHS::eta}, {"chi_eff", &Amp_KHS::chi_eff}};
Amp_KHS_vtab Amp_KHS::vtable = {};
PyTypeObject Amp_KHS_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyDoc_STRVAR(Amp_KHS_doc,
"Amp_KHS(eta, chi_eff)\n--\n\n"
"Multipole amplitudes of the KHS_2012 ringdown model: Kamaretsos, Hannam &\n"
"Sathyaprakash 2012, PRL 109, 141102 (arXiv:1207.0399), extending the\n"
"non-spinning fits of Kamaretsos, Hannam, Husa & Sathyaprakash 2012\n"
"(arXiv:1107.0854).\n"
"\n"
"eta: symmetric mass ratio, in [0, 0.25] (checked unless Python runs with -O);\n"
"chi_eff: the effective spin of the (2,1) fit, used as given.\n"
"\n"
"amps: dict from (l, m), m > 0, to the real amplitude, the same for +m and -m:\n"
"\n"
"    A22 = 0.8639 eta\n"
"    A21 = 0.43 (sqrt(1 - 4 eta) - chi_eff) A22\n"
"    A33 = 0.44 (1 - 4 eta)^0.45 A22\n"
"    A44 = (5.41 (eta - 0.22)^2 + 0.04) A22\n"
"    A32 = (3.69 (eta - 0.2)^2 + 0.053) A22\n"
"\n"
"with the digits of LALSimulation (LALSimBlackHoleRingdownTiger.c), which\n"
"scales them by the remnant mass over the distance. A44 is grouped as\n"
"LALSimulation has grouped it since December 2016 (lalsuite-archive commit\n"
"eef95e89, which corrected the earlier line 5.41 ((eta - 0.22)^2 + 0.04) A22,\n"
"giving A44/A22 = 0.22 at eta = 1/4); the independent MMRDNS calibration\n"
"supports it: |A440/A220| = 0.039 at eta = 1/4 and 0.138 at eta = 0.1,\n"
"against 0.045 and 0.118 here.\n"
"A21 is kept when it is negative (chi_eff > sqrt(1 - 4 eta)); LALSimulation\n"
"drops such a mode.\n"
"\n"
"eta, chi_eff and amps may be reassigned; nothing is recomputed. Instances\n"
"pickle and copy with their current amps.");

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

template <class T>
void build(PyTypeObject* type, const char* name, const char* doc) {
  pyl::build_class<T>(type, {name, doc, pickling_methods<T>()});
  type->tp_repr = repr<T>;
}

// The static types are filled once per process; a re-import executes the
// module again and only registers them in the new namespace.
int exec_module(PyObject* module) {
  // Set only after all three types are built. The flag and the types belong to the process, so a
  // re-imported module offers the same class objects as before.
  static bool built = false;
  if (!built) {
    build<Amp_MMRDNS>(&Amp_MMRDNS_type, "Tavlin.NR_amp.Amp_MMRDNS", Amp_MMRDNS_doc);
    build<Amp_MMRDNP>(&Amp_MMRDNP_type, "Tavlin.NR_amp.Amp_MMRDNP", Amp_MMRDNP_doc);
    build<Amp_KHS>(&Amp_KHS_type, "Tavlin.NR_amp.Amp_KHS", Amp_KHS_doc);
    built = true;
  }
  // A borrowed reference, not to be released.
  PyObject* ns = PyModule_GetDict(module);
  if (!ns) return -1;
  // Stops at the first failure; the -1 then makes the import fail with the exception already set.
  if (pyl::register_class(ns, "Amp_MMRDNS", &Amp_MMRDNS_type, &Amp_MMRDNS::vtable) < 0 ||
      pyl::register_class(ns, "Amp_MMRDNP", &Amp_MMRDNP_type, &Amp_MMRDNP::vtable) < 0 ||
      pyl::register_class(ns, "Amp_KHS", &Amp_KHS_type, &Amp_KHS::vtable) < 0)
    return -1;
  return 0;
}

// The exec slot runs for each module object created, which is why exec_module has to cope with
// being called again. The zero entry ends the list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyDoc_STRVAR(module_doc,
"Fitted mode amplitudes of the NR-calibrated ringdown models of\n"
"Tavlin.waveform (MMRDNS, MMRDNP, KHS_2012).\n"
"\n"
"Each class evaluates its fit when constructed and keeps the result in its\n"
"dict attribute `amps`, keyed by tuples of Python ints for the modes with\n"
"m > 0 (the models add the m < 0 partners themselves):\n"
"\n"
"- Amp_MMRDNS(eta): (l, m, n) -> complex. London, Shoemaker & Healy 2014\n"
"  (arXiv:1404.3197), non-spinning, nine quasi-normal modes.\n"
"- Amp_MMRDNP(eta, chi_s, chi_a, delta): (l, m) -> {(l', m', n) -> complex}.\n"
"  L. London's January 2017 calibration 090117v2 of the non-precessing model,\n"
"  depending on eta and chi_s only; chi_a and delta are accepted and do not\n"
"  enter. The published fits (London 2018, arXiv:1801.08208) are not\n"
"  implemented.\n"
"- Amp_KHS(eta, chi_eff): (l, m) -> float. Kamaretsos, Hannam &\n"
"  Sathyaprakash 2012 (arXiv:1207.0399; non-spinning base arXiv:1107.0854).\n"
"\n"
"The coefficients, their sources and the formulas are in each class's\n"
"documentation.");

// The size 0 declares no per-module state; multi-phase initialisation does not allow a negative
// one.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "Tavlin.NR_amp", module_doc, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a module: the import machinery creates the module and then runs the
// slots. The part after PyInit_ must equal the last component of the module name.
PyMODINIT_FUNC PyInit_NR_amp(void) { return PyModuleDef_Init(&module_def); }
