// The argument parser of constructors, initialisers and Python-visible
// methods. Parameters are positional-or-keyword in a fixed order; the first
// `required` have no default. Messages and counts are the ones callers see:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//   "%s() got an unexpected keyword argument '%U'"
//   "%s() got multiple values for keyword argument '%U'"
//   "%.200s() keywords must be strings"
//
// Typical use, converting straight into native values:
//     static pyl::Signature sig{"__cinit__", {"l", "m", "n", "charge"}, 3};
//     unsigned l, n, charge = 0; int m;
//     if (!sig.parse(args, kwds, l, m, n, charge)) return -1;
// An output keeps its initial value (the default) when the argument is absent.
// Numbers are converted first, in parameter order; then the typed object
// arguments (Dict, List, Array) are checked, in parameter order.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"

namespace pyl {

// Output kinds for object parameters; each holds a borrowed reference.
struct Object {  // any object
  PyObject* p = nullptr;
};
struct Dict {  // exactly a dict, or None
  PyObject* p = Py_None;
};
struct List {  // exactly a list, or None
  PyObject* p = Py_None;
};
struct Array {  // a numpy.ndarray or subclass (None refused)
  PyObject* p = nullptr;
};
struct ArrayOrNone {  // a numpy.ndarray or subclass, or None
  PyObject* p = Py_None;
};

// The ndarray type the Array kinds check against; set once numpy is imported.
extern PyTypeObject* ndarray_type;

class Signature {
 public:
  Signature(const char* func, std::initializer_list<const char*> names, Py_ssize_t required);

  // Matches the call to the parameters: values[i] is the borrowed argument of
  // parameter i, or nullptr when absent. False with TypeError set on failure.
  bool match(PyObject* args, PyObject* kwds, PyObject** values) const;

  template <class... Out>
  bool parse(PyObject* args, PyObject* kwds, Out&... out) const {
    PyObject* values[sizeof...(Out) > 0 ? sizeof...(Out) : 1] = {};
    return match(args, kwds, values) && convert(values, std::index_sequence_for<Out...>{}, out...);
  }

  const char* func() const { return func_; }
  Py_ssize_t size() const { return static_cast<Py_ssize_t>(names_.size()); }

 private:
  template <class... Out, std::size_t... I>
  bool convert(PyObject** values, std::index_sequence<I...>, Out&... out) const {
    return (convert_number(values[I], out) && ...) && (check_object(I, values[I], out) && ...);
  }
  static bool convert_number(PyObject* v, double& out) { return !v || to_double(v, out); }
  static bool convert_number(PyObject* v, int& out) { return !v || to_int(v, out); }
  static bool convert_number(PyObject* v, unsigned& out) { return !v || to_uint(v, out); }
  template <class T>
  static bool convert_number(PyObject*, T&) {
    return true;
  }
  bool check_object(Py_ssize_t i, PyObject* v, Object& out) const;
  bool check_object(Py_ssize_t i, PyObject* v, Dict& out) const;
  bool check_object(Py_ssize_t i, PyObject* v, List& out) const;
  bool check_object(Py_ssize_t i, PyObject* v, Array& out) const;
  bool check_object(Py_ssize_t i, PyObject* v, ArrayOrNone& out) const;
  template <class T>
  bool check_object(Py_ssize_t, PyObject*, T&) const {
    return true;
  }
  bool parse_keywords(PyObject* kwds, PyObject** values, Py_ssize_t npos) const;
  void intern_names() const;

  const char* func_;
  std::vector<const char*> names_;
  Py_ssize_t required_;
  mutable std::vector<PyObject*> interned_;
};

}  // namespace pyl
