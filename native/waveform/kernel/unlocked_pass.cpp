#include "kernel/unlocked_pass.hpp"

#include "numpy.hpp"

namespace tavlin::kernel {

namespace {

// The array whose memory the samples of `owner` lie in, through views and
// memoryviews, or null where no array holds them: other exporters (bytes,
// bytearray, array.array) refuse to resize while a view of them is held.
PyObject* memory_owner(PyObject* owner) {
  PyObject* o = owner;
  while (o) {
    if (PyMemoryView_Check(o)) {
      o = PyMemoryView_GET_BUFFER(o)->obj;
    } else if (PyArray_Check(o)) {
      auto* a = reinterpret_cast<PyArrayObject*>(o);
      if (PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA) || !PyArray_BASE(a)) return o;
      o = PyArray_BASE(a);
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

bool UnlockedPass::start(PyObject* owner, const void* data, Py_ssize_t size, Py_ssize_t stride) {
  // Made before the check: making it may collect garbage, and so run Python code.
  if (PyObject* array = pays_ ? memory_owner(owner) : nullptr) {
    pin_ = pyl::Ref::steal(PyWeakref_NewRef(array, nullptr));
    if (!pin_) {
      // Not pinned: the pass keeps the lock.
      PyErr_Clear();
      pays_ = false;
    }
  }
  if (!times_intact(owner, data, size, stride)) return false;
  if (pays_) unlocked_.emplace(true);
  return true;
}

}  // namespace tavlin::kernel
