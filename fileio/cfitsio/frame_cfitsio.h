/* The frame reader's backend for compressed FITS files (tile-compressed
   .fz images and gzip-compressed files), through CFITSIO. Programs that
   read such files link it and pass it in FrameOptions.compressed. CFITSIO
   itself (the shared library the build found) is loaded at the first
   compressed file: where it cannot be, each compressed file is refused
   with the library's name and the system's reason. */
#ifndef LEVELKIT_FILEIO_FRAME_CFITSIO_H
#define LEVELKIT_FILEIO_FRAME_CFITSIO_H

#include "fileio/frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backend, or null in a build without CFITSIO (Windows). */
const struct FrameBackend *frame_cfitsio_backend(void);
/* For the tests: the same backend loading a library that does not exist,
   as where CFITSIO is not installed; null in a build without CFITSIO. */
const struct FrameBackend *frame_cfitsio_backend_missing_library(void);

#ifdef __cplusplus
}
#endif

#endif
