// Arithmetic on interpreter objects, written in the order it runs.
//
//     double prefactor;
//     bool ok = pyl::Calc(num).div(den).to(prefactor);
//     Ref t = pyl::Calc(2.0).mul([] { return pyl::lookup_attr(ns, np, pi); }).mul(M).get();
//
// Rules of use:
//  1. Each step applies the interpreter's operator (so a zero float divisor is
//     ZeroDivisionError, not an infinity) with the running value on the left.
//  2. An operand is a Ref, a double (a Python float), a long (a Python int), or
//     a callable returning a Ref; a callable runs only when its step runs, so
//     the lookups in a chain happen in the written order.
//  3. An empty Ref, as value or operand, is a failure already reported: after
//     the first failure no further step or operand runs, and its exception
//     stays set.
//  4. get() hands on the result (empty on failure); to(out) converts it to a
//     64-bit float.
#pragma once
#include <Python.h>

#include <type_traits>
#include <utility>

#include "convert.hpp"
#include "ref.hpp"

namespace pyl {

class Calc {
 public:
  explicit Calc(Ref v) : v_(std::move(v)) {}
  explicit Calc(double v) : v_(Ref::steal(PyFloat_FromDouble(v))) {}
  explicit Calc(long v) : v_(Ref::steal(PyLong_FromLong(v))) {}

  template <class B>
  Calc& add(B&& b) { return step(PyNumber_Add, std::forward<B>(b)); }
  template <class B>
  Calc& sub(B&& b) { return step(PyNumber_Subtract, std::forward<B>(b)); }
  template <class B>
  Calc& mul(B&& b) { return step(PyNumber_Multiply, std::forward<B>(b)); }
  template <class B>
  Calc& div(B&& b) { return step(PyNumber_TrueDivide, std::forward<B>(b)); }
  template <class B>
  Calc& pow(B&& b) { return step(power, std::forward<B>(b)); }

  Ref get() const { return v_; }
  bool to(double& out) const { return v_ && to_double(v_.get(), out); }

 private:
  static PyObject* power(PyObject* a, PyObject* b) { return PyNumber_Power(a, b, Py_None); }

  static Ref operand(const Ref& b) { return b; }
  static Ref operand(double b) { return Ref::steal(PyFloat_FromDouble(b)); }
  static Ref operand(long b) { return Ref::steal(PyLong_FromLong(b)); }
  static Ref operand(int b) { return Ref::steal(PyLong_FromLong(b)); }
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<Ref, F&>>>
  static Ref operand(F& f) { return f(); }

  template <class B>
  Calc& step(binaryfunc op, B&& b) {
    if (!v_) return *this;
    Ref rhs = operand(b);
    v_ = rhs ? Ref::steal(op(v_.get(), rhs.get())) : Ref();
    return *this;
  }

  Ref v_;
};

// o[i] with i a Python int: the object's own indexing, bounds-checked for
// lists and tuples (IndexError), so a short row is never read past its end.
inline Ref item(PyObject* o, Py_ssize_t i) {
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  return index ? Ref::steal(PyObject_GetItem(o, index.get())) : Ref();
}

}  // namespace pyl
