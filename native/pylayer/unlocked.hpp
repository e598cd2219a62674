// The interpreter lock released around native work, so that other threads
// run meanwhile (Python code, or native passes of their own).
//
// Rules of use:
//  1. Everything the work reads or writes is held before the lock goes:
//     buffers acquired, results made and not yet handed to Python code.
//  2. No call of the C API and no Python object touched while it is out,
//     errors included: they are raised once the lock is back.
//  3. Released only where the work outweighs the hand-over (microseconds
//     when other threads wait for the lock).
#pragma once
#include <Python.h>

namespace pyl {

// Releases the lock for its lifetime when `release` is true; does nothing otherwise.
class Unlocked {
 public:
  explicit Unlocked(bool release) : state_(release ? PyEval_SaveThread() : nullptr) {}
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  ~Unlocked() {
    if (state_) PyEval_RestoreThread(state_);
  }

 private:
  PyThreadState* state_;
};

}  // namespace pyl
