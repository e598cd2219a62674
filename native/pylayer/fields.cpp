/*
 * Turns a table of field descriptions into attribute access and object life-cycle code, computing
 * each address as object start plus offset. The Field entry itself is the closure of its getter
 * and setter, so a table must outlive the type that uses it. Object slots are set to None before
 * use and again on clearing, which lets the getter take a reference without a null check; only the
 * final release leaves them null.
 */
#include "fields.hpp"

#include <deque>
#include <string>

#include "convert.hpp"
#include "errors.hpp"

namespace pyl {

namespace {

template <class T>
T& value_at(PyObject* self, const Field& f) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) + f.offset);
}

PyObject* get_field(PyObject* self, void* closure) {
  const Field& f = *static_cast<const Field*>(closure);
  switch (f.kind) {
    case Kind::Double:
      return PyFloat_FromDouble(value_at<double>(self, f));
    case Kind::Int:
      return PyLong_FromLong(value_at<int>(self, f));
    case Kind::UInt:
      return PyLong_FromUnsignedLong(value_at<unsigned>(self, f));
    default: {
      PyObject* o = object_at(self, f);
      Py_INCREF(o);
      return o;
    }
  }
}

int set_field(PyObject* self, PyObject* value, void* closure) {
  const Field& f = *static_cast<const Field*>(closure);
  if (!value) {
    if (!holds_object(f.kind)) {
      PyErr_SetString(PyExc_NotImplementedError, "__del__");
      return -1;
    }
    value = Py_None;
  }
  switch (f.kind) {
    case Kind::Double:
      return to_double(value, value_at<double>(self, f)) ? 0 : -1;
    case Kind::Int: {
      // Converting into a local keeps the stored number when the conversion fails.
      int v;
      if (!to_int(value, v)) return -1;
      value_at<int>(self, f) = v;
      return 0;
    }
    case Kind::UInt: {
      unsigned v;
      if (!to_uint(value, v)) return -1;
      value_at<unsigned>(self, f) = v;
      return 0;
    }
    case Kind::Dict:
      if (value != Py_None && !PyDict_CheckExact(value)) {
        raise_expected("dict", value);
        return -1;
      }
      break;
    case Kind::List:
      if (value != Py_None && !PyList_CheckExact(value)) {
        raise_expected("list", value);
        return -1;
      }
      break;
    default:
      break;
  }
  PyObject*& slot = object_at(self, f);
  // The slot holds the new value before the old one is released, because that release can run
  // Python code that reads this same field.
  PyObject* old = slot;
  Py_INCREF(value);
  slot = value;
  Py_XDECREF(old);
  return 0;
}

const char* type_text(Kind k) {
  switch (k) {
    case Kind::Double: return "'double'";
    case Kind::Int: return "'int'";
    case Kind::UInt: return "'unsigned int'";
    case Kind::Dict: return "dict";
    case Kind::List: return "list";
    default: return "object";
  }
}

}  // namespace

// The answer decides in build_class whether the class takes part in garbage collection.
bool has_object_fields(const Field* fields) {
  for (const Field* f = fields; f->name; ++f)
    if (holds_object(f->kind)) return true;
  return false;
}

PyGetSetDef* make_getset(const Field* fields) {
  // Descriptors keep raw pointers into these strings. A deque does not move its elements on
  // push_back, so pointers handed out earlier stay valid. A UInt field l without a doc gets "l:
  // 'unsigned int'".
  static std::deque<std::string> docs;
  Py_ssize_t n = 0;
  while (fields[n].name) ++n;
  // Value-initialised with one extra entry, which stays all null and ends the table.
  auto* table = new PyGetSetDef[n + 1]();
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Field& f = fields[i];
    if (!f.doc) docs.push_back(std::string(f.name) + ": " + type_text(f.kind));
    table[i] = {f.name, get_field, set_field, f.doc ? f.doc : docs.back().c_str(),
                const_cast<Field*>(&f)};
  }
  return table;
}

void init_object_fields(PyObject* self, const Field* fields) {
  for (const Field* f = fields; f->name; ++f) {
    if (!holds_object(f->kind)) continue;
    Py_INCREF(Py_None);
    object_at(self, *f) = Py_None;
  }
}

int traverse_fields(PyObject* self, const Field* fields, visitproc visit, void* arg) {
  for (const Field* f = fields; f->name; ++f) {
    if (holds_object(f->kind)) Py_VISIT(object_at(self, *f));
  }
  return 0;
}

void clear_fields(PyObject* self, const Field* fields) {
  for (const Field* f = fields; f->name; ++f) {
    if (!holds_object(f->kind)) continue;
    PyObject*& slot = object_at(self, *f);
    PyObject* old = slot;
    Py_INCREF(Py_None);
    slot = Py_None;
    Py_XDECREF(old);
  }
}

void dealloc_fields(PyObject* self, const Field* fields) {
  PyTypeObject* t = Py_TYPE(self);
  const bool gc = PyType_IS_GC(t);
  // A Python subclass's finaliser runs first, once; it may revive the object.
  if (t->tp_finalize && (!gc || !PyObject_GC_IsFinalized(self))) {
    // A negative result means the finaliser revived the object, so nothing may be freed.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
  }
  // Untracking comes first so that a collection started by the releases below cannot traverse a
  // half-cleared object.
  if (gc) PyObject_GC_UnTrack(self);
  for (const Field* f = fields; f->name; ++f) {
    if (holds_object(f->kind)) Py_CLEAR(object_at(self, *f));
  }
  t->tp_free(self);
}

}  // namespace pyl
