#include "module.hpp"

#include <cstdint>
#include <cstring>

#include "convert.hpp"

namespace pyl {

namespace {

// Lookups whose answer is known while the dictionaries they read are as they
// were: a dict's version tag changes with every change of its content, so an
// unchanged tag means the same item under the same key. A lookup found in such
// a remembered state returns the item without reading the dictionaries again.
// Only plain cases are remembered: a name bound in `ns` itself, and an
// attribute stored in the dictionary of an object of exactly the module type
// (whose attribute lookup reads that dictionary and nothing else, the type
// having no attribute of that name and taking no new ones).
std::uint64_t version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

struct Remembered {
  PyObject* ns = nullptr;
  PyObject* name = nullptr;
  PyObject* attr = nullptr;  // nullptr: a lookup of the name alone
  std::uint64_t ns_version = 0;
  PyObject* object = nullptr;  // ns[name], held by ns while its version stands
  std::uint64_t dict_version = 0;
  PyObject* value = nullptr;  // the attribute, held by the module's dictionary
};
// An open-addressed table on the key pointers, kept at most three quarters full.
constexpr int table_size = 64;
Remembered remembered[table_size];
int n_remembered = 0;

int first_probe(PyObject* ns, PyObject* name, PyObject* attr) {
  const auto bits = [](PyObject* p) { return reinterpret_cast<std::uintptr_t>(p) >> 4; };
  return static_cast<int>((bits(name) * 31 + bits(attr) * 7 + bits(ns)) % table_size);
}

Remembered* find(PyObject* ns, PyObject* name, PyObject* attr) {
  for (int i = first_probe(ns, name, attr);; i = (i + 1) % table_size) {
    Remembered& r = remembered[i];
    if (!r.ns) return nullptr;
    if (r.ns == ns && r.name == name && r.attr == attr) return &r;
  }
}

Remembered* slot(PyObject* ns, PyObject* name, PyObject* attr) {
  if (Remembered* r = find(ns, name, attr)) return r;
  if (n_remembered == table_size * 3 / 4) return nullptr;
  int i = first_probe(ns, name, attr);
  while (remembered[i].ns) i = (i + 1) % table_size;
  ++n_remembered;
  // The entry keeps its keys alive, so that no other object can come to
  // stand at their addresses.
  Remembered& r = remembered[i];
  Py_INCREF(ns);
  Py_INCREF(name);
  Py_XINCREF(attr);
  r.ns = ns;
  r.name = name;
  r.attr = attr;
  r.ns_version = 0;
  return &r;
}

bool still_valid(const Remembered& r) {
  if (r.ns_version == 0 || version(r.ns) != r.ns_version) return false;
  return !r.attr || version(PyModule_GetDict(r.object)) == r.dict_version;
}

// ns[name], else the built-in of that name; `in_ns` tells which.
Ref lookup_in_dicts(PyObject* ns, PyObject* name, bool& in_ns) {
  PyObject* v = PyDict_GetItemWithError(ns, name);
  in_ns = v != nullptr;
  if (v) return Ref::own(v);
  if (PyErr_Occurred()) return Ref();
  PyObject* builtins = PyImport_AddModule("builtins");
  if (builtins) {
    Ref r = Ref::steal(PyObject_GetAttr(builtins, name));
    if (r) return r;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return Ref();
}

Ref lookup(PyObject* ns, PyObject* name, bool& in_ns) {
  in_ns = false;
  if (!name) return Ref();
  const bool exact = PyDict_CheckExact(ns);
  if (exact) {
    if (Remembered* r = find(ns, name, nullptr); r && still_valid(*r)) {
      in_ns = true;
      return Ref::own(r->object);
    }
  }
  Ref v = lookup_in_dicts(ns, name, in_ns);
  if (in_ns && exact) {
    if (Remembered* r = slot(ns, name, nullptr)) {
      r->object = v.get();
      r->ns_version = version(ns);
    }
  }
  return v;
}

// o.attr for an object of exactly the module type whose type has no attribute
// of that name: the item of the module's dictionary, which is what the
// attribute lookup returns when the item is there. Empty with no error set
// when it is not.
Ref module_item(PyObject* o, PyObject* attr) {
  if (!PyModule_CheckExact(o) || _PyType_Lookup(&PyModule_Type, attr)) return Ref();
  return Ref::own(PyDict_GetItemWithError(PyModule_GetDict(o), attr));
}

}  // namespace

Ref lookup(PyObject* ns, PyObject* name) {
  bool in_ns;
  return lookup(ns, name, in_ns);
}

namespace {

void remember_attr(PyObject* ns, PyObject* name, PyObject* attr, PyObject* o, PyObject* v) {
  if (Remembered* r = slot(ns, name, attr)) {
    r->object = o;
    r->value = v;
    r->ns_version = version(ns);
    r->dict_version = version(PyModule_GetDict(o));
  }
}

}  // namespace

Ref lookup_attr(PyObject* ns, PyObject* name, PyObject* attr) {
  const bool exact = name && attr && PyDict_CheckExact(ns);
  if (exact)
    if (Remembered* r = find(ns, name, attr); r && still_valid(*r)) return Ref::own(r->value);
  bool in_ns;
  Ref o = lookup(ns, name, in_ns);
  if (!o || !attr) return Ref();
  if (Ref v = module_item(o.get(), attr)) {
    if (in_ns && exact) remember_attr(ns, name, attr, o.get(), v.get());
    return v;
  }
  if (PyErr_Occurred()) return Ref();
  return Ref::steal(PyObject_GetAttr(o.get(), attr));
}

// A str key in an exact dict, and a module's dictionary: nothing that is
// read here can run code.
PyObject* plain_attr(PyObject* ns, PyObject* name, PyObject* attr) {
  if (!name || !attr || !PyDict_CheckExact(ns)) return nullptr;
  if (Remembered* r = find(ns, name, attr); r && still_valid(*r)) return r->value;
  PyObject* o = PyDict_GetItemWithError(ns, name);
  Ref v = o ? module_item(o, attr) : Ref();
  if (!v) {
    PyErr_Clear();
    return nullptr;
  }
  remember_attr(ns, name, attr, o, v.get());
  return v.get();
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
