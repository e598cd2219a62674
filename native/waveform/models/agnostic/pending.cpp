/*
 * Expands one shared macro for each of two waveform models.
 */
#include "models/pending.hpp"
TAVLIN_PENDING_MODEL(Damped_sinusoids)
TAVLIN_PENDING_MODEL(Morlet_Gabor_wavelets)
