// Fuzz target: a FITS file through the loading front end, then the writer.
// The pixels never take more than the file's bytes; the writer copies them
// once more.
#include "fuzz/in_process.h"

LKFUZZ_TARGET("fit", lkfuzz::kFitsPerByte, lkfuzz::LoadAndSave)
