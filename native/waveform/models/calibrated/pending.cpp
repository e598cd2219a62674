/*
 * Applies the macro from pending.hpp to one model name, MMRDNS.
 */
#include "models/pending.hpp"
TAVLIN_PENDING_MODEL(MMRDNS)
