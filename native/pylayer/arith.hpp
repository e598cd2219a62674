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
//  5. A step between an exact float and an exact float or small int (one that
//     converts to a double exactly) is done on doubles, without making the
//     interpreter's objects: the interpreter's float operators are these very
//     operations, and nothing can replace them. A zero divisor and every power
//     still go to the interpreter, for its errors and its rounding.
#pragma once
#include <Python.h>

#include <type_traits>
#include <utility>

#include "convert.hpp"
#include "ref.hpp"

namespace pyl {

class Calc {
 public:
  explicit Calc(Ref v) : v_(std::move(v)) { take_float(); }
  explicit Calc(double v) : d_(v), is_float_(true) {}
  explicit Calc(long v) : v_(Ref::steal(PyLong_FromLong(v))) {}

  template <class B>
  Calc& add(B&& b) { return step(Op::Add, std::forward<B>(b)); }
  template <class B>
  Calc& sub(B&& b) { return step(Op::Sub, std::forward<B>(b)); }
  template <class B>
  Calc& mul(B&& b) { return step(Op::Mul, std::forward<B>(b)); }
  template <class B>
  Calc& div(B&& b) { return step(Op::Div, std::forward<B>(b)); }
  template <class B>
  Calc& pow(B&& b) { return step(Op::Pow, std::forward<B>(b)); }

  Ref get() const { return is_float_ ? Ref::steal(PyFloat_FromDouble(d_)) : v_; }
  bool to(double& out) const {
    if (is_float_) {
      out = d_;
      return true;
    }
    return v_ && to_double(v_.get(), out);
  }

 private:
  enum class Op { Add, Sub, Mul, Div, Pow };

  // An operand: a double (`is_float`), or an object (empty: a failure).
  struct Operand {
    Ref obj;
    double d = 0.0;
    bool is_float = false;
  };

  static PyObject* apply(Op op, PyObject* a, PyObject* b) {
    switch (op) {
      case Op::Add: return PyNumber_Add(a, b);
      case Op::Sub: return PyNumber_Subtract(a, b);
      case Op::Mul: return PyNumber_Multiply(a, b);
      case Op::Div: return PyNumber_TrueDivide(a, b);
      case Op::Pow: return PyNumber_Power(a, b, Py_None);
    }
    return nullptr;
  }
  static double apply(Op op, double a, double b) {
    switch (op) {
      case Op::Add: return a + b;
      case Op::Sub: return a - b;
      case Op::Mul: return a * b;
      default: return a / b;
    }
  }

  // An exact int of at most 53 bits, as the double the float operators make of it.
  static bool small_int(PyObject* o, double& out) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || v < -(1LL << 53) || v > (1LL << 53)) return false;
    out = static_cast<double>(v);
    return true;
  }

  void take_float() {
    if (v_ && PyFloat_CheckExact(v_.get())) {
      d_ = PyFloat_AS_DOUBLE(v_.get());
      is_float_ = true;
      v_.reset();
    }
  }

  static Operand operand(const Ref& b) {
    if (b && PyFloat_CheckExact(b.get())) return {Ref(), PyFloat_AS_DOUBLE(b.get()), true};
    return {b};
  }
  static Operand operand(double b) { return {Ref(), b, true}; }
  static Operand operand(long b) { return {Ref::steal(PyLong_FromLong(b))}; }
  static Operand operand(int b) { return {Ref::steal(PyLong_FromLong(b))}; }
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<Ref, F&>>>
  static Operand operand(F& f) { return operand(f()); }

  template <class B>
  Calc& step(Op op, B&& b) {
    if (!is_float_ && !v_) return *this;
    Operand rhs = operand(b);
    if (!rhs.is_float && !rhs.obj) {
      is_float_ = false;
      v_.reset();
      return *this;
    }
    // Both sides as doubles, when the interpreter's float operator would be the one to run.
    double a, c;
    const bool left = is_float_ ? (a = d_, true) : small_int(v_.get(), a);
    const bool right = rhs.is_float ? (c = rhs.d, true) : small_int(rhs.obj.get(), c);
    if (left && right && (is_float_ || rhs.is_float) && op != Op::Pow && !(op == Op::Div && c == 0.0)) {
      d_ = apply(op, a, c);
      is_float_ = true;
      v_.reset();
      return *this;
    }
    Ref lhs = is_float_ ? Ref::steal(PyFloat_FromDouble(d_)) : v_;
    Ref r = rhs.is_float ? Ref::steal(PyFloat_FromDouble(rhs.d)) : rhs.obj;
    is_float_ = false;
    v_ = lhs && r ? Ref::steal(apply(op, lhs.get(), r.get())) : Ref();
    take_float();
    return *this;
  }

  Ref v_;
  double d_ = 0.0;
  bool is_float_ = false;  // the value is d_, v_ is empty
};

// o[i] with i a Python int: the object's own indexing, bounds-checked for
// lists and tuples (IndexError), so a short row is never read past its end.
inline Ref item(PyObject* o, Py_ssize_t i) {
  // An exact list or tuple indexes without the index object; out of range it
  // goes the general way, for the interpreter's IndexError.
  if (i >= 0 && PyList_CheckExact(o) && i < PyList_GET_SIZE(o)) return Ref::own(PyList_GET_ITEM(o, i));
  if (i >= 0 && PyTuple_CheckExact(o) && i < PyTuple_GET_SIZE(o)) return Ref::own(PyTuple_GET_ITEM(o, i));
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  return index ? Ref::steal(PyObject_GetItem(o, index.get())) : Ref();
}

}  // namespace pyl
