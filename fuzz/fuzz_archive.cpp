// Fuzz target: a frame archive read entry after entry, skipping the pixels
// and then loading them. An entry's pixels never take more than the file's
// bytes; a BMP entry makes its grey copy beside them.
#include "fuzz/in_process.h"

LKFUZZ_TARGET("fta", lkfuzz::kArchivePerByte, lkfuzz::ReadArchive)
