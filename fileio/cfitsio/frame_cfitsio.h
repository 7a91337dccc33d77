/* The frame reader's backend for compressed FITS files (tile-compressed
   .fz images and gzip-compressed files), through CFITSIO. Programs that
   read such files link it and pass it in FrameOptions.compressed. */
#ifndef LEVELKIT_FILEIO_FRAME_CFITSIO_H
#define LEVELKIT_FILEIO_FRAME_CFITSIO_H

#include "fileio/frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backend, or null in a build without CFITSIO (Windows). */
const struct FrameBackend *frame_cfitsio_backend(void);

#ifdef __cplusplus
}
#endif

#endif
