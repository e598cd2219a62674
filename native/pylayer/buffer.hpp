// One-dimensional buffers of 64-bit floats or complex numbers read from
// NumPy arrays through the buffer protocol, with the checks and messages of
// the package's array arguments:
//   ValueError "Buffer has wrong number of dimensions (expected %d, got %d)"
//   ValueError "Buffer dtype mismatch, expected %s%s%s but got %s"
//   ValueError "Big-endian buffer not supported on little-endian compiler"
#pragma once
#include <Python.h>

#include <complex>
#include <cstring>

namespace pyl {

enum class Elem { Double, ComplexDouble };

class Buffer1D {
 public:
  Buffer1D() = default;
  Buffer1D(const Buffer1D&) = delete;
  Buffer1D& operator=(const Buffer1D&) = delete;
  ~Buffer1D() { release(); }

  // flags: PyBUF_STRIDES (any stride, read-only) or stronger, e.g.
  // PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE. False with an exception set.
  bool acquire(PyObject* obj, Elem elem, int flags = PyBUF_STRIDES);
  void release();

  Py_ssize_t size() const { return view_.shape ? view_.shape[0] : 0; }
  Py_ssize_t stride() const { return view_.strides ? view_.strides[0] : view_.itemsize; }
  const char* data() const { return static_cast<const char*>(view_.buf); }
  char* mutable_data() const { return static_cast<char*>(view_.buf); }
  // The object the view was acquired from (borrowed; null before acquire).
  PyObject* owner() const { return held_ ? view_.obj : nullptr; }
  // NumPy places float64 arrays at any address (a view of bytes from an odd
  // offset): the element is copied out rather than read through a double*.
  double at(Py_ssize_t i) const {
    double v;
    std::memcpy(&v, data() + i * stride(), sizeof v);
    return v;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace pyl
