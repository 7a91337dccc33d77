// Fuzz target: a BMP file through the loading front end, then the writer.
// A colour-mapped file looks each stored byte up into three.
#include "fuzz/in_process.h"

LKFUZZ_TARGET("bmp", lkfuzz::kBmpPerByte, lkfuzz::LoadAndSave)
