// Typed fields of an extension class, described once as a table from which
// the attribute descriptors, garbage-collection traversal and clearing, and
// release of the object are generated.
//
//     struct QNM_fit {
//       PYL_HEAD(QNM_fit_vtab)
//       unsigned l; int m; ...; PyObject* f_coeff;
//       static const pyl::Field fields[];
//     };
//     const pyl::Field QNM_fit::fields[] = {
//       PYL_FIELD(QNM_fit, l, UInt), ..., PYL_FIELD(QNM_fit, f_coeff, Object), {}};
//
// Attribute rules: reading gives the stored value (numbers as Python ints and
// floats); writing converts and stores, recomputing nothing; deleting a number
// raises NotImplementedError "__del__", deleting an object field stores None.
// Dict and List fields take exactly a dict (list) or None, else TypeError
// "Expected %.16s, got %.200s".
#pragma once
#include <Python.h>

#include <cstddef>

namespace pyl {

enum class Kind { End, Double, Int, UInt, Object, Dict, List };

struct Field {
  const char* name = nullptr;
  Kind kind = Kind::End;
  Py_ssize_t offset = 0;
  const char* doc = nullptr;  // nullptr: "name: 'type'" is generated
};

#define PYL_HEAD(vtab_type) PyObject_HEAD vtab_type* vtab;
#define PYL_FIELD(type, member, kind) \
  ::pyl::Field { #member, ::pyl::Kind::kind, static_cast<Py_ssize_t>(offsetof(type, member)), nullptr }

inline bool holds_object(Kind k) { return k == Kind::Object || k == Kind::Dict || k == Kind::List; }
inline PyObject*& object_at(PyObject* self, const Field& f) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + f.offset);
}

// A table of getters and setters for the fields (terminated), kept for the
// life of the process.
PyGetSetDef* make_getset(const Field* fields);
bool has_object_fields(const Field* fields);

// Sets every object field to None (a new object before its constructor runs).
void init_object_fields(PyObject* self, const Field* fields);
int traverse_fields(PyObject* self, const Field* fields, visitproc visit, void* arg);
void clear_fields(PyObject* self, const Field* fields);

// tp_traverse / tp_clear / tp_dealloc for a class T with a `fields` table.
template <class T>
int traverse(PyObject* self, visitproc visit, void* arg) {
  return traverse_fields(self, T::fields, visit, arg);
}
template <class T>
int clear(PyObject* self) {
  clear_fields(self, T::fields);
  return 0;
}
void dealloc_fields(PyObject* self, const Field* fields);
template <class T>
void dealloc(PyObject* self) {
  dealloc_fields(self, T::fields);
}

}  // namespace pyl
