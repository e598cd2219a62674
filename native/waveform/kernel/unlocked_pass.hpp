// Sample passes long enough to run without the interpreter lock.
//
// With the lock out any thread may run Python code, and
// ndarray.resize(..., refcheck=False) on the array that holds the caller's
// samples would free them under the pass. NumPy refuses to resize an array
// that has a weak reference: the pass holds one to that array from before the
// release until the lock is back.
#pragma once
#include <Python.h>

#include <optional>

#include "pylayer/buffer.hpp"
#include "pylayer/ref.hpp"
#include "pylayer/unlocked.hpp"

namespace tavlin::kernel {

// Sample terms (samples times the modes or components summed over them) from
// which the release pays: a pass of some tens of microseconds. Alone a thread
// loses nothing by a release, but where several call at once each release
// hands the lock over and waits to take it back, and below this the calls of
// eight threads together go slower than when the lock is held throughout.
constexpr double unlocked_terms = 65536.0;

// A pass over `samples` samples of `terms` terms each, without the lock where
// that pays and is `allowed` (pyl::Unlocked's rules), from start() until the
// object goes. NumPy's table must be ready (numpy_api_ready).
class UnlockedPass {
 public:
  UnlockedPass(Py_ssize_t samples, Py_ssize_t terms, bool allowed = true)
      : pays_(allowed && static_cast<double>(samples) * static_cast<double>(terms) >= unlocked_terms) {}
  UnlockedPass(const UnlockedPass&) = delete;
  UnlockedPass& operator=(const UnlockedPass&) = delete;

  // The time samples, `size` at `data` with `stride` as acquired from `owner`,
  // held against resizing, checked (times_intact: ValueError and false when
  // Python code has resized them), then the lock released if it pays.
  [[nodiscard]] bool start(PyObject* owner, const void* data, Py_ssize_t size, Py_ssize_t stride);
  [[nodiscard]] bool start(const pyl::Buffer1D& t) { return start(t.owner(), t.data(), t.size(), t.stride()); }

 private:
  bool pays_;
  pyl::Ref pin_;  // released after the lock is back
  std::optional<pyl::Unlocked> unlocked_;
};

}  // namespace tavlin::kernel
