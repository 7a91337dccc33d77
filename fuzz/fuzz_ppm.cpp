// Fuzz target: a PPM header through the loading front end. Only the header
// is read: no pixels at all.
#include "fuzz/in_process.h"

LKFUZZ_TARGET("ppm", lkfuzz::kPpmPerByte, lkfuzz::LoadAndSave)
