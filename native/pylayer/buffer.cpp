/*
 * Acquires a view of a Python object's memory and accepts it only if it is one-dimensional and
 * holds the requested element type. Buffer1D::acquire() checks dimensions, then the format text,
 * then the item size, and gives the view back if one of these fails. The held_ flag records
 * whether a view is owned, so release() can be called at any time, the destructor included.
 */
#include "buffer.hpp"

#include <cctype>

namespace pyl {

namespace {

// Wording for the type code in the mismatch message. The complex flag changes only f, d and g;
// code 0 means the format text ended where a type was expected.
const char* describe(char c, bool complex) {
  switch (c) {
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'f': return complex ? "'complex float'" : "'float'";
    case 'd': return complex ? "'complex double'" : "'double'";
    case 'g': return complex ? "'complex long double'" : "'long double'";
    case '?': return "'bool'";
    case 'T': return "a struct";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's': case 'p': return "a string";
    case 0: return "end";
    default: return "unparseable format string";
  }
}

// Checks the struct-module format text of a buffer against one element type.
bool check_format(const char* fmt, Elem elem) {
  const char* expected = elem == Elem::Double ? "double" : "double complex";
  // In the buffer protocol a null format stands for unsigned bytes, so such a buffer is reported
  // as a mismatch.
  const char* ts = fmt ? fmt : "B";
  while (*ts == '@' || *ts == '=' || *ts == '<' || *ts == '^') ++ts;
  if (*ts == '>' || *ts == '!') {
    PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
    return false;
  }
  while (std::isdigit(static_cast<unsigned char>(*ts))) ++ts;
  bool complex = false;
  if (*ts == 'Z') {
    complex = true;
    ++ts;
  }
  const char c = *ts;
  // Accepts a single d, preceded by Z exactly when complex elements are wanted: "<d" passes for
  // Double and "Zd" for ComplexDouble. The test on ts[1] refuses formats with anything after the
  // first item.
  const bool ok = c == 'd' && complex == (elem == Elem::ComplexDouble) && ts[1] == 0;
  if (!ok) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", expected, "'",
                 describe(c, complex));
    return false;
  }
  return true;
}

}  // namespace

// Drops a view held from an earlier call first, so one object can be reused without leaking it.
bool Buffer1D::acquire(PyObject* obj, Elem elem, int flags) {
  release();
  // PyBUF_FORMAT is added to the caller's flags because check_format() needs the exporter to fill
  // in the format text.
  if (PyObject_GetBuffer(obj, &view_, flags | PyBUF_FORMAT) < 0) return false;
  held_ = true;
  if (view_.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1, view_.ndim);
    release();
    return false;
  }
  if (!check_format(view_.format, elem)) {
    release();
    return false;
  }
  const Py_ssize_t want = elem == Elem::Double ? 8 : 16;
  // Catches what the format check lets through: "2d" has its count skipped there, but its 16-byte
  // item does not match the 8 bytes of Double.
  if (view_.itemsize != want) {
    PyErr_Format(PyExc_ValueError, "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 view_.itemsize, view_.itemsize == 1 ? "" : "s",
                 elem == Elem::Double ? "double" : "double complex", want, want == 1 ? "" : "s");
    release();
    return false;
  }
  return true;
}

// Does nothing when no view is held. The fields of view_ are not reset here, so the accessors are
// meaningful only between a successful acquire() and this call.
void Buffer1D::release() {
  if (held_) PyBuffer_Release(&view_);
  held_ = false;
}

}  // namespace pyl
