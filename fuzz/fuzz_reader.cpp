// Fuzz target: a file through the frame reader (fileio/frame.h), as a plain
// FITS file and as what a compressed file's backend might hand back, read
// whole and in bands into every type.
#include "fuzz/in_process.h"

LKFUZZ_TARGET("fits", lkfuzz::kFramePerByte, lkfuzz::ReadFrame)
