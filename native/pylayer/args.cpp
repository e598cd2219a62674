/*
 * Turns the args tuple and kwds dict of a Python call into one slot per parameter, then checks the
 * slots meant for typed objects. match() fills the slots from positional arguments first and
 * keywords second, and calls parse_keywords() only when some keyword is left unplaced. The
 * check_object() overloads run afterwards from the parse() template and store borrowed references,
 * so the results are valid only while the caller's arguments live. A failed step returns false
 * with the exception set.
 */
#include "args.hpp"

namespace pyl {

// check_typed() compares array arguments with this type, so it must be set before a signature with
// Array or ArrayOrNone outputs is parsed.
PyTypeObject* ndarray_type = nullptr;

// Copies only the pointers to the names, so the strings must outlive the signature. No Python
// object is made here; that waits for the first match().
Signature::Signature(const char* func, std::initializer_list<const char*> names, Py_ssize_t required)
    : func_(func), names_(names), required_(required) {}

// Fills the list on the first call and returns at once on later ones. The references are kept, so
// the names stay usable for the identity test in parse_keywords().
void Signature::intern_names() const {
  if (!interned_.empty()) return;
  for (const char* n : names_) interned_.push_back(PyUnicode_InternFromString(n));
}

// With names l, m, n, charge and 3 required, the call (2, 2, n=0) gives npos 2 and one keyword.
// The loop finds n at index 2, kw_left drops to 0, and charge stays null so that its default
// survives.
bool Signature::match(PyObject* args, PyObject* kwds, PyObject** values) const {
  intern_names();
  const Py_ssize_t npos = PyTuple_GET_SIZE(args);
  const Py_ssize_t nparams = size();
  for (Py_ssize_t i = 0; i < nparams; ++i) values[i] = nullptr;
  // Too few positional arguments is final only without keywords, since keywords may still supply
  // the rest.
  if (npos > nparams || (!kwds && npos < required_)) {
    raise_argtuple_invalid(func_, required_, nparams, npos);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) values[i] = PyTuple_GET_ITEM(args, i);
  if (!kwds) return true;

  // Counts the keywords not yet placed. Lookup starts at npos, so a keyword repeating a positional
  // argument is never counted down and ends up in parse_keywords().
  Py_ssize_t kw_left = PyDict_Size(kwds);
  for (Py_ssize_t i = npos; i < nparams && kw_left > 0; ++i) {
    values[i] = PyDict_GetItemWithError(kwds, interned_[i]);
    if (values[i]) {
      --kw_left;
    } else if (PyErr_Occurred()) {
      return false;
    }
  }
  // Only now can a required parameter be called missing; its index is reported as the number of
  // arguments given.
  for (Py_ssize_t i = npos; i < required_; ++i) {
    if (!values[i]) {
      raise_argtuple_invalid(func_, required_, nparams, i);
      return false;
    }
  }
  return kw_left <= 0 || parse_keywords(kwds, values, npos);
}

// Goes through the keywords in the caller's order to find the first one that
// names no parameter, repeats a positional one, or is not a string.
bool Signature::parse_keywords(PyObject* kwds, PyObject** values, Py_ssize_t npos) const {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  const Py_ssize_t nparams = size();
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func_);
      return false;
    }
    Py_ssize_t found = -1;
    // Identity is tried over all names first because it is cheap and keyword names are usually
    // interned; the text comparison below catches equal strings that are distinct objects.
    for (Py_ssize_t i = 0; i < nparams && found < 0; ++i) {
      if (interned_[i] == key) found = i;
    }
    for (Py_ssize_t i = 0; i < nparams && found < 0; ++i) {
      int eq = PyUnicode_Compare(interned_[i], key) == 0;
      if (eq) found = i;
    }
    if (found < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func_, key);
      return false;
    }
    // For names l, m and a call (2, l=3), npos is 1 and found is 0, so the parameter already has a
    // positional value.
    if (found < npos) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", func_, key);
      return false;
    }
    values[found] = value;
  }
  return true;
}

bool Signature::check_object(Py_ssize_t, PyObject* v, Object& out) const {
  if (v) out.p = v;
  return true;
}

// An argument that must be exactly of `type` or None, or (`none_ok` false)
// an instance of `type` or of a subclass.
static bool check_typed(const char* name, PyObject* v, PyTypeObject* type, bool exact, bool none_ok, PyObject*& out) {
  // An absent argument leaves the output's initial value alone, which is how the None or null
  // defaults of the output kinds survive.
  if (!v) return true;
  const bool ok = (none_ok && v == Py_None) || (exact ? Py_IS_TYPE(v, type) : PyObject_TypeCheck(v, type));
  if (!ok) {
    raise_arg_type(name, type, v);
    return false;
  }
  out = v;
  return true;
}

bool Signature::check_object(Py_ssize_t i, PyObject* v, Dict& out) const {
  return check_typed(names_[i], v, &PyDict_Type, true, true, out.p);
}

bool Signature::check_object(Py_ssize_t i, PyObject* v, List& out) const {
  return check_typed(names_[i], v, &PyList_Type, true, true, out.p);
}

// The fourth argument, exact, is false so that ndarray subclasses pass; the fifth refuses None,
// unlike the overload below.
bool Signature::check_object(Py_ssize_t i, PyObject* v, Array& out) const {
  return check_typed(names_[i], v, ndarray_type, false, false, out.p);
}

bool Signature::check_object(Py_ssize_t i, PyObject* v, ArrayOrNone& out) const {
  return check_typed(names_[i], v, ndarray_type, false, true, out.p);
}

}  // namespace pyl
