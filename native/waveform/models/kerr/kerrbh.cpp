// Placeholder until the model is built.
#include "models/pending.hpp"
namespace tavlin { PyTypeObject KerrBH_type = {PyVarObject_HEAD_INIT(nullptr, 0)}; }
TAVLIN_PENDING_MODEL(KerrBH)
