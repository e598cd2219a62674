// Sample passes long enough to run without the interpreter lock.
#pragma once
#include <Python.h>

#include "pylayer/unlocked.hpp"

namespace tavlin::kernel {

// Sample terms (samples times the modes or components summed over them) from
// which the release pays: a pass of some tens of microseconds. Alone a thread
// loses nothing by a release, but where several call at once each release
// hands the lock over and waits to take it back, and below this the calls of
// eight threads together go slower than when the lock is held throughout.
constexpr double unlocked_terms = 65536.0;

// The lock released for a pass over `samples` samples of `terms` terms each,
// where that pays and is `allowed` (pyl::Unlocked's rules).
class UnlockedPass : pyl::Unlocked {
 public:
  UnlockedPass(Py_ssize_t samples, Py_ssize_t terms, bool allowed = true)
      : pyl::Unlocked(allowed && static_cast<double>(samples) * static_cast<double>(terms) >= unlocked_terms) {}
};

}  // namespace tavlin::kernel
