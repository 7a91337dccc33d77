// Fuzz target: a FITS frame through the load that reports instead of ending
// the process, then the writer with the frame's carried cards.
#include "fuzz/in_process.h"

LKFUZZ_TARGET("fit", lkfuzz::kFitsPerByte, lkfuzz::LoadFrame)
