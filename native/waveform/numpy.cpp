// The one definition of the module's NumPy table (see numpy.hpp).
#define TAVLIN_NUMPY_TABLE_OWNER
#include "numpy.hpp"

namespace tavlin {

int import_numpy_api() { return PyArray_ImportNumPyAPI(); }

}  // namespace tavlin
