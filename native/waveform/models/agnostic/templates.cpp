// The shared machinery of the model-agnostic templates (templates.hpp).
#include "models/agnostic/templates.hpp"

#include <cstring>
#include <utility>

#include "numpy.hpp"

namespace tavlin::agnostic {

using pyl::Ref;

const pyl::Field Templates::fields[] = {
    PYL_FIELD(Templates, A, Dict),   PYL_FIELD(Templates, f, Dict),  PYL_FIELD(Templates, tau, Dict),
    PYL_FIELD(Templates, phi, Dict), PYL_FIELD(Templates, t0, Dict), PYL_FIELD(Templates, N, Dict),
    {}};

namespace {

void raise_no_keys() { PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "keys"); }

// ---- Construction ------------------------------------------------------------------

int fill(Templates* self, PyObject* args, PyObject* kwds) {
  static pyl::Signature signature{"__cinit__", {"A", "f", "tau", "phi", "t0"}, 5};
  pyl::Dict A, f, tau, phi, t0;
  if (!signature.parse(args, kwds, A, f, tau, phi, t0)) return -1;
  pyl::assign(self->A, A.p);
  pyl::assign(self->f, f.p);
  pyl::assign(self->tau, tau.p);
  pyl::assign(self->phi, phi.p);
  pyl::assign(self->t0, t0.p);
  PyObject* N = PyDict_New();
  if (!N) return -1;
  pyl::assign_steal(self->N, N);
  if (self->A == Py_None) {
    raise_no_keys();
    return -1;
  }
  const bool counted = pyl::for_each_item(self->A, [N](PyObject* key, PyObject* amplitudes) {
    const Py_ssize_t count = PyObject_Length(amplitudes);
    Ref value = count < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(count));
    return value && PyDict_SetItem(N, key, value.get()) == 0;
  });
  return counted ? 0 : -1;
}

// ---- Evaluation ------------------------------------------------------------------------

// Element i of the group `pol` of one of the five dicts, as a 64-bit float.
// Lists and tuples are checked against their length here: an index the
// count asks for beyond their end is an IndexError, never a read past them.
bool element(const Kind& kind, PyObject* dict_field, const char* field_name, PyObject* pol, long long i,
             double& out) {
  Ref dict = Ref::own(dict_field);
  Ref group = pyl::dict_item(dict.get(), pol);
  if (!group) return false;
  Ref item;
  PyObject* seq = group.get();
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    const Py_ssize_t size = Py_SIZE(seq);
    if (i >= size) {
      PyErr_Format(PyExc_IndexError, "%s: index %lld is out of range for %s[%R], which holds %zd element%s",
                   kind.name, i, field_name, pol, size, size == 1 ? "" : "s");
      return false;
    }
    item = Ref::own(PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
  } else {
    item = pyl::item(seq, static_cast<Py_ssize_t>(i));
    if (!item) return false;
  }
  return pyl::to_double(item.get(), out);
}

bool read_component(const Kind& kind, const Templates* self, PyObject* pol, long long i, Component& c) {
  return element(kind, self->A, "A", pol, i, c.A) && element(kind, self->f, "f", pol, i, c.f) &&
         element(kind, self->tau, "tau", pol, i, c.tau) && element(kind, self->phi, "phi", pol, i, c.phi) &&
         element(kind, self->t0, "t0", pol, i, c.t0);
}

// The group sum of a call: made when the first component is evaluated, set
// back to zeros before each later group that has components.
class WorkArray {
 public:
  WorkArray(Py_ssize_t n, bool imaginary) : n_(n), parts_(imaginary ? 2 : 1) {}
  WorkArray(const WorkArray&) = delete;
  WorkArray& operator=(const WorkArray&) = delete;
  ~WorkArray() { PyMem_Free(data_); }

  bool zeros(GroupSum& sum) {
    const size_t bytes = sizeof(double) * static_cast<size_t>(n_) * parts_;
    if (!data_) {
      data_ = static_cast<double*>(PyMem_Calloc(bytes ? bytes : 1, 1));
      if (!data_) {
        PyErr_NoMemory();
        return false;
      }
    } else {
      std::memset(data_, 0, bytes);
    }
    sum.re = data_;
    sum.im = parts_ == 2 ? data_ + n_ : nullptr;
    return true;
  }

 private:
  Py_ssize_t n_;
  int parts_;
  double* data_ = nullptr;
};

// The rows a group's sum goes to: (real part, minus the imaginary part), -1
// for none; the key is compared with "s", "v", "t" in turn.
bool rows_of(PyObject* pol, int& re_row, int& im_row) {
  re_row = im_row = -1;
  const std::pair<PyObject*, std::pair<int, int>> groups[] = {
      {PYL_NAME("s"), {0, -1}}, {PYL_NAME("v"), {1, 2}}, {PYL_NAME("t"), {3, 4}}};
  for (const auto& [key, rows] : groups) {
    const int match = PyObject_RichCompareBool(pol, key, Py_EQ);
    if (match < 0) return false;
    if (match) {
      re_row = rows.first;
      im_row = rows.second;
      return true;
    }
  }
  return true;
}

}  // namespace

int construct(const Kind& kind, Templates* self, PyObject* args, PyObject* kwds) {
  if (fill(self, args, kwds) == 0) return 0;
  pyl::add_traceback(kind.cinit_frame);
  return -1;
}

Ref evaluate(const Kind& kind, PyObject* self_obj, PyObject* t_obj) {
  auto* self = reinterpret_cast<Templates*>(self_obj);
  pyl::Buffer1D t;
  if (!t.acquire(t_obj, pyl::Elem::Double) || !numpy_api_ready()) return Ref();
  const Py_ssize_t n = t.size();
  npy_intp dims[2] = {5, n};
  Ref result = Ref::steal(PyArray_ZEROS(2, dims, NPY_DOUBLE, 0));
  if (!result) return Ref();
  auto* h = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  if (self->N == Py_None) {
    raise_no_keys();
    return Ref();
  }
  WorkArray h_tmp(n, kind.imaginary);
  kernel::ModeSum modes(t);
  const bool done = pyl::for_each_item(self->N, [&](PyObject* pol, PyObject* count_obj) {
    long long count;
    if (!pyl::to_int64(count_obj, count)) return false;
    GroupSum sum{nullptr, nullptr, &modes};
    for (long long i = 0; i < count; ++i) {
      Component c;
      if (!read_component(kind, self, pol, i, c)) return false;
      if (i == 0 && !h_tmp.zeros(sum)) return false;
      if (!kind.add(c, t, sum)) {
        pyl::add_traceback(kind.kernel_frame);
        return false;
      }
    }
    if (!modes.flush()) return false;
    int re_row, im_row;
    if (!rows_of(pol, re_row, im_row)) return false;
    // A group without components has a zero sum, which changes no row.
    if (!sum.re || re_row < 0) return true;
    double* row = h + re_row * n;
    for (Py_ssize_t k = 0; k < n; ++k) row[k] += sum.re[k];
    // Real components leave the imaginary rows at +0.
    if (im_row < 0 || !sum.im) return true;
    row = h + im_row * n;
    for (Py_ssize_t k = 0; k < n; ++k) row[k] += -sum.im[k];
    return true;
  });
  return done ? result : Ref();
}

}  // namespace tavlin::agnostic
