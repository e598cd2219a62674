/*
 * Registers TEOBPM through the Pending template, its method table listing no computing methods.
 */
#include "models/pending.hpp"

namespace tavlin {
// Serves only as a template argument, so it stays incomplete here.
struct TEOBPM_tag;
static PyMethodDef TEOBPM_methods[] = {PYL_NO_PICKLE, {nullptr, nullptr, 0, nullptr}};
int register_TEOBPM(PyObject* ns) {
  return Pending<TEOBPM_tag, TEOBPM_vtab>::register_in(ns, "Tavlin.waveform.TEOBPM", "TEOBPM", TEOBPM_methods);
}
}  // namespace tavlin
