/*
 * Performs name lookup, imports, type checks and module creation for a module's native code. An
 * empty Ref, null, false or -1 passes a failure upwards, which lets calls chain: lookup_double
 * relies on lookup_attr, which relies on lookup. create_module ties the ModuleRecord to an
 * interpreter on first use, but leaves storing the new module in it to the caller.
 */
#include "module.hpp"

#include <cstring>

#include "convert.hpp"

namespace pyl {

Ref lookup(PyObject* ns, PyObject* name) {
  // A null name comes from a failed creation of the name string, whose exception is passed on.
  if (!name) return Ref();
  PyObject* v = PyDict_GetItemWithError(ns, name);
  if (v) return Ref::own(v);
  if (PyErr_Occurred()) return Ref();
  PyObject* builtins = PyImport_AddModule("builtins");
  if (builtins) {
    Ref r = Ref::steal(PyObject_GetAttr(builtins, name));
    if (r) return r;
    // Only a missing attribute becomes NameError; another failure of the lookup is passed on
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return Ref();
}

Ref lookup_attr(PyObject* ns, PyObject* name, PyObject* attr) {
  Ref o = lookup(ns, name);
  if (!o || !attr) return Ref();
  return Ref::steal(PyObject_GetAttr(o.get(), attr));
}

bool lookup_double(PyObject* ns, PyObject* name, PyObject* attr, double& out) {
  Ref v = lookup_attr(ns, name, attr);
  return v && to_double(v.get(), out);
}

Ref import(PyObject* ns, const char* name, PyObject* fromlist) {
  Ref n = Ref::steal(PyUnicode_FromString(name));
  Ref locals = Ref::steal(PyDict_New());
  if (!n || !locals) return Ref();
  return Ref::steal(PyImport_ImportModuleLevelObject(n.get(), ns, locals.get(), fromlist, 0));
}

Ref import_from(PyObject* module, const char* name) {
  Ref n = Ref::steal(PyUnicode_FromString(name));
  if (!n) return Ref();
  Ref v = Ref::steal(PyObject_GetAttr(module, n.get()));
  if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Format(PyExc_ImportError, "cannot import name %S", n.get());
  }
  return v;
}

PyTypeObject* import_type(PyObject* module, const char* module_name, const char* type_name, Py_ssize_t size,
                          SizeCheck check) {
  Ref t = Ref::steal(PyObject_GetAttrString(module, type_name));
  if (!t) return nullptr;
  if (!PyType_Check(t.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
    return nullptr;
  }
  const Py_ssize_t basicsize = reinterpret_cast<PyTypeObject*>(t.get())->tp_basicsize;
  // A smaller object fails in every mode, since compiled field offsets could reach past its end.
  // With size 24, a basicsize of 16 always raises; 32 raises under Error, warns under Warn and
  // passes silently under Ignore.
  if (basicsize < size || (check == SizeCheck::Error && basicsize != size)) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                 "header, got %zd from PyObject",
                 module_name, type_name, size, basicsize);
    return nullptr;
  }
  if (check == SizeCheck::Warn && basicsize > size) {
    // A negative result means the warning filters turned the warning into an exception; the type
    // reference is then dropped on return.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                         "%s.%s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                         "got %zd from PyObject",
                         module_name, type_name, size, basicsize) < 0)
      return nullptr;
  }
  // Type objects of imported modules live as long as those modules: the
  // reference is kept for the life of the process.
  return reinterpret_cast<PyTypeObject*>(t.release());
}

int check_python_version(const char* module_name) {
  char compiled[16], runtime[16];
  PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  const char* v = Py_GetVersion();
  // The runtime's major.minor: the version text up to the second point or
  // the first character that is not part of the number.
  size_t n = 0;
  // For "3.10.4 (main)" the second point ends the copy and leaves "3.10", so a two-digit minor
  // version is kept whole. The bound on n + 1 reserves a byte for the terminator.
  int points = 0;
  while (v[n] && n + 1 < sizeof runtime) {
    if (v[n] == '.') {
      if (++points == 2) break;
    } else if (v[n] < '0' || v[n] > '9') {
      break;
    }
    runtime[n] = v[n];
    ++n;
  }
  runtime[n] = 0;
  if (std::strcmp(compiled, runtime) == 0) return 0;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compiletime version %s of module '%.100s' does not match runtime version %s", compiled,
                          module_name, runtime);
}

namespace {

// A missing attribute is no error and leaves the namespace without that entry. A None value is
// stored only when allow_none is set; __path__ is left out in that case because its presence marks
// a module as a package.
int copy_spec_attr(PyObject* spec, PyObject* ns, const char* from, const char* to, bool allow_none) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return 0;
    }
    return -1;
  }
  int r = 0;
  if (allow_none || value != Py_None) r = PyDict_SetItemString(ns, to, value);
  Py_DECREF(value);
  return r;
}

}  // namespace

PyObject* create_module(PyObject* spec, ModuleRecord& record) {
  const long long current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
  // The first call claims the process for its interpreter, and the claim stays even if creation
  // fails below. An id of -1 means the query itself failed.
  if (record.interpreter == -1) {
    if (current == -1) return nullptr;
    record.interpreter = current;
  } else if (record.interpreter != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (record.module) {
    // The record keeps its own reference, so the caller needs a new one.
    Py_INCREF(record.module);
    return record.module;
  }
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* ns = PyModule_GetDict(module.get());
  if (!ns || copy_spec_attr(spec, ns, "loader", "__loader__", true) < 0 ||
      copy_spec_attr(spec, ns, "origin", "__file__", true) < 0 ||
      copy_spec_attr(spec, ns, "parent", "__package__", true) < 0 ||
      copy_spec_attr(spec, ns, "submodule_search_locations", "__path__", false) < 0)
    return nullptr;
  return module.release();
}

}  // namespace pyl
