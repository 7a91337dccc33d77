// Owners for what the C interface hands out, so that a C++ caller frees
// each on every way out: a record through DestroyImage, a block from
// Malloc or malloc through free. Not part of the public interface.
#ifndef LEVELKIT_FILEIO_OWNED_H
#define LEVELKIT_FILEIO_OWNED_H

#include <cstdlib>
#include <memory>

#include "fileio/fileio.h"

struct ImageDestroyer {
    void operator()(Image *img) const { DestroyImage(img); }
};
using OwnedImage = std::unique_ptr<Image, ImageDestroyer>;

struct BlockFreer {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using OwnedBlock = std::unique_ptr<T, BlockFreer>;

#endif
