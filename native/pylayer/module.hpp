// Module-level services: interned names, lookups in a module's namespace,
// absolute imports, checks of imported type objects, and the creation step of
// a two-phase-initialised module that may live in one interpreter only.
#pragma once
#include <Python.h>

#include "ref.hpp"

namespace pyl {

// An interned string made on first use and kept for the life of the process.
#define PYL_NAME(text) ([]() -> PyObject* { static PyObject* s = PyUnicode_InternFromString(text); return s; }())

// Looks `name` up in the namespace dict `ns`, then among the built-in names;
// NameError "name '%U' is not defined" when neither has it. Each call gives
// what a lookup at that moment gives: a lookup is answered from memory only
// while the version tags of the dictionaries it read say they are unchanged.
Ref lookup(PyObject* ns, PyObject* name);
// Looks up `attr` on the object bound to `name` in `ns` (e.g. np.pi).
Ref lookup_attr(PyObject* ns, PyObject* name, PyObject* attr);
// The same, converted to a double.
bool lookup_double(PyObject* ns, PyObject* name, PyObject* attr, double& out);
// lookup_attr's answer when it is an item of the dictionary of a module object
// bound in `ns` itself (a borrowed reference, held by that dictionary), read
// without running anything; nullptr, with no error set and nothing run, for
// any other case, which lookup_attr then answers.
PyObject* plain_attr(PyObject* ns, PyObject* name, PyObject* attr);

// `import name` (level 0) with the namespace `ns` as globals; with a fromlist
// (a tuple of names) the module itself rather than its top-level package.
Ref import(PyObject* ns, const char* name, PyObject* fromlist = nullptr);
// `from module import name`: ImportError "cannot import name %S" when missing.
Ref import_from(PyObject* module, const char* name);

enum class SizeCheck { Error, Warn, Ignore };
// Fetches a type object from an imported module and checks its instance size
// against the size the module was compiled with.
PyTypeObject* import_type(PyObject* module, const char* module_name, const char* type_name, Py_ssize_t size,
                          SizeCheck check);

// Warns (RuntimeWarning) when the running interpreter's major.minor is not the
// one compiled for; -1 only when the warning is turned into an error.
int check_python_version(const char* module_name);

// The creation step of a module that may be loaded into one interpreter per
// process and is made only once: hands back the recorded module when there is
// one, else makes a new module object from the ModuleSpec handed over.
struct ModuleRecord {
  long long interpreter = -1;
  PyObject* module = nullptr;  // the module start-up runs on (owned)
};
PyObject* create_module(PyObject* spec, ModuleRecord& record);

}  // namespace pyl
