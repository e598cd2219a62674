// Ownership of interpreter references.
//
// Rules of use:
//  1. Ref owns one reference and releases it when it goes out of scope.
//  2. Ref::steal(p) takes over a new reference (the result of most C-API calls);
//     Ref::own(p) adds one to a borrowed pointer and owns that.
//  3. A raw PyObject* is always borrowed; get() lends, release() hands ownership on.
//  4. A Ref that holds nothing means "an exception is set" when it came from a call.
//  5. Never Py_DECREF what a Ref holds; reset() or let it go.
#pragma once
#include <Python.h>
#include <utility>

namespace pyl {

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref own(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = p_;
    p_ = stolen;
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Replace the object held in an owning field (a struct member that holds one
// reference), releasing the old one only after the new one is in place.
inline void assign(PyObject*& field, PyObject* borrowed) noexcept {
  PyObject* old = field;
  Py_INCREF(borrowed);
  field = borrowed;
  Py_XDECREF(old);
}
inline void assign_steal(PyObject*& field, PyObject* stolen) noexcept {
  PyObject* old = field;
  field = stolen;
  Py_XDECREF(old);
}

}  // namespace pyl
