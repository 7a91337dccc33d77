// Fuzz target: a FITS frame through the band reader (load_fits_layout and
// read_fits_band), checked against a whole read and the reporting load.
#include "fuzz/in_process.h"

LKFUZZ_TARGET("fit", lkfuzz::kFitsPerByte, lkfuzz::ReadBands)
