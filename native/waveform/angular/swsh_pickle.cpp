// The pickle form of SWSH objects. Stored pickles name the reconstructor
// Tavlin.waveform.__pyx_unpickle_SWSH and the class by module and name, and
// carry a layout checksum and the state (l, m, s, swsh_prefactor), followed by
// the instance dictionary of a subclass instance. Loading them needs the
// reconstructor under that name, its argument order (class, checksum, state),
// the accepted checksums and this state layout, so none of them may change.
#include "angular/swsh_pickle.hpp"
#include "waveform.hpp"

namespace tavlin {

using pyl::Ref;

namespace {

// The first 28 bits of the MD5, SHA-256 and SHA-1 digests of the field names
// in alphabetical order, "l m s swsh_prefactor". The first is written; all
// three are read.
constexpr long checksum = 0x6adc97b;
constexpr long long accepted[] = {0x6adc97b, 0x761e8a1, 0x110c922};

PyObject* fail(const char* funcname) {
  pyl::add_traceback(funcname);
  return nullptr;
}

// Copies a state tuple into the fields, each as soon as its item converts; no
// value is checked against the others and nothing is recomputed. A fifth item
// updates the instance dictionary, when there is one.
int set_state(SWSH* self, PyObject* state) {
  if (state == Py_None) {
    pyl::raise_none_not_subscriptable();
    return -1;
  }
  // A state shorter than the form is refused at its first missing item
  // rather than read past the end; the fields before it are stored.
  const Py_ssize_t n = PyTuple_GET_SIZE(state);
  auto item = [&](Py_ssize_t i) -> PyObject* {
    if (i < n) return PyTuple_GET_ITEM(state, i);
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  };
  PyObject* v;
  if (!(v = item(0)) || !pyl::to_int(v, self->l)) return -1;
  if (!(v = item(1)) || !pyl::to_int(v, self->m)) return -1;
  if (!(v = item(2)) || !pyl::to_int(v, self->s)) return -1;
  if (!(v = item(3)) || !pyl::to_double(v, self->swsh_prefactor)) return -1;
  if (n <= 4) return 0;

  // Any failure to find the dictionary counts as having none.
  Ref dict = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(self), PYL_NAME("__dict__")));
  if (!dict) {
    PyErr_Clear();
    return 0;
  }
  Ref r = Ref::steal(PyObject_CallMethodObjArgs(dict.get(), PYL_NAME("update"), PyTuple_GET_ITEM(state, 4), nullptr));
  return r ? 0 : -1;
}

// pickle.PickleError for a checksum that is not accepted, imported only now.
void raise_incompatible(long long found) {
  Ref fromlist = Ref::steal(Py_BuildValue("(s)", "PickleError"));
  Ref pickle = fromlist ? pyl::import(ns, "pickle", fromlist.get()) : Ref();
  Ref error = pickle ? pyl::import_from(pickle.get(), "PickleError") : Ref();
  if (!error) return;
  // Formatted by the interpreter's %-operator, as the text always was.
  Ref format = Ref::steal(PyUnicode_FromString(
      "Incompatible checksums (0x%x vs (0x6adc97b, 0x761e8a1, 0x110c922) = (l, m, s, swsh_prefactor))"));
  Ref value = Ref::steal(PyLong_FromLongLong(found));
  Ref message = format && value ? Ref::steal(PyUnicode_Format(format.get(), value.get())) : Ref();
  Ref exc = message ? Ref::steal(PyObject_CallFunctionObjArgs(error.get(), message.get(), nullptr)) : Ref();
  if (!exc) return;
  if (PyExceptionInstance_Check(exc.get()))
    PyErr_SetObject(PyExceptionInstance_Class(exc.get()), exc.get());
  else
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
}

// __pyx_unpickle_SWSH(class, checksum, state), by position.
PyObject* unpickle(PyObject*, PyObject* args) {
  static const char* name = "Tavlin.waveform.__pyx_unpickle_SWSH";
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs != 3) {
    pyl::raise_argtuple_invalid("__pyx_unpickle_SWSH", 3, 3, nargs);
    return fail(name);
  }
  PyObject* cls = PyTuple_GET_ITEM(args, 0);
  PyObject* state = PyTuple_GET_ITEM(args, 2);
  long long found;
  if (!pyl::to_int64(PyTuple_GET_ITEM(args, 1), found)) {
    return fail(name);
  }
  bool known = false;
  for (long long c : accepted) known = known || c == found;
  if (!known) {
    raise_incompatible(found);
    return fail(name);
  }
  // SWSH.__new__ of the module's own class: zero fields, no initialiser and
  // none of the class's own __new__ or __init__; the interpreter refuses a
  // class that is not SWSH or a subclass of it.
  Ref new_ = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&SWSH_type), PYL_NAME("__new__")));
  Ref result = new_ ? Ref::steal(PyObject_CallFunctionObjArgs(new_.get(), cls, nullptr)) : Ref();
  if (!result) {
    return fail(name);
  }
  // Form B: the pickle machinery calls __setstate__ next.
  if (state == Py_None) return result.release();
  if (!PyTuple_CheckExact(state)) {
    pyl::raise_expected("tuple", state);
    return fail(name);
  }
  if (set_state(pyl::as<SWSH>(result.get()), state) < 0) {
    return fail(name);
  }
  return result.release();
}

}  // namespace

PyMethodDef unpickle_SWSH_def = {"__pyx_unpickle_SWSH", unpickle, METH_VARARGS, nullptr};

// Form A (reconstructor, (class, checksum, state)) for an object without an
// instance dictionary; form B (reconstructor, (class, checksum, None), state
// with the dictionary itself as fifth item) for one with a dictionary.
PyObject* SWSH_reduce(PyObject* o, PyObject*) {
  static const char* name = "Tavlin.waveform.SWSH.__reduce__";
  const SWSH* self = pyl::as<SWSH>(o);
  Ref state = Ref::steal(Py_BuildValue("(iiid)", self->l, self->m, self->s, self->swsh_prefactor));
  if (!state) return fail(name);
  Ref dict = Ref::steal(PyObject_GetAttr(o, PYL_NAME("__dict__")));
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(name);
    PyErr_Clear();
  }
  Ref reconstructor = pyl::lookup(ns, PYL_NAME("__pyx_unpickle_SWSH"));
  if (!reconstructor) return fail(name);
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(o));
  PyObject* r;
  if (dict && dict.get() != Py_None) {
    Ref tail = Ref::steal(PyTuple_Pack(1, dict.get()));
    Ref full = tail ? Ref::steal(PySequence_Concat(state.get(), tail.get())) : Ref();
    if (!full) return fail(name);
    r = Py_BuildValue("(O(OlO)O)", reconstructor.get(), cls, checksum, Py_None, full.get());
  } else {
    r = Py_BuildValue("(O(OlO))", reconstructor.get(), cls, checksum, state.get());
  }
  return r ? r : fail(name);
}

PyObject* SWSH_setstate(PyObject* o, PyObject* state) {
  static const char* name = "Tavlin.waveform.SWSH.__setstate__";
  if (state != Py_None && !PyTuple_CheckExact(state)) {
    pyl::raise_expected("tuple", state);
    return fail(name);
  }
  if (set_state(pyl::as<SWSH>(o), state) < 0) {
    return fail(name);
  }
  Py_RETURN_NONE;
}

}  // namespace tavlin
