// 16-bit FITS frames corrected where their samples lie, into the buffer
// that save_fits_encoded saves (the file's samples: less the record's
// BZERO, most significant byte first, the last row first). The caller's
// fix sees only values as LoadImage gives them when it keeps them as
// stored (BZERO added, the marker pixels cleared) and returns the values to
// save; where a sample lies, its byte order and BZERO stay here. Internal
// and C++ inline, so that the fix and the conversions make one loop that
// vectorises, as one pass did before they were apart.
#ifndef LEVELKIT_FILEIO_FITS_STORED_H
#define LEVELKIT_FILEIO_FITS_STORED_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fileio/fileio.h"

namespace fits_stored {

// Where pixel k of a buffer counted top row first lies among the samples
// of a w x h frame, which the file holds last row first.
inline size_t position(size_t w, size_t h, size_t k) { return (h - 1 - k / w) * w + k % w; }

// A big-endian sample in a host's 16-bit load, and back.
inline uint16_t swapped(uint16_t s)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<uint16_t>(s << 8 | s >> 8);
#else
    return s;
#endif
}

inline uint16_t record_bzero(const Image *img)
{
    return static_cast<uint16_t>(static_cast<const FitsInfo *>(img->info)->bzero);
}

// Reads the stored samples of pixels [first, first + count) into their
// places in `data`: a run of rows is one stretch of the file, read at
// once. False with the reason for pixels outside the frame or samples that
// cannot be read.
bool read_samples(FILE *f, const FitsLayout &layout, size_t first, size_t count, unsigned char *data,
                  char *why, int why_size);

// One run of samples in a row: per sample a swap and an add, fix, a
// subtraction and a swap. `k` is the run's first pixel.
template <typename Fix>
inline void fix_run(uint16_t *v, size_t n, size_t k, uint16_t add, uint16_t sub, const Fix &fix)
{
    size_t i = 0;
    for (; i < n && k + i < FITS_MARKER_PIXELS; i++)
        v[i] = swapped(static_cast<uint16_t>(fix(k + i, uint16_t{0}) - sub));
    for (; i < n; i++)
        v[i] = swapped(static_cast<uint16_t>(fix(k + i, static_cast<uint16_t>(swapped(v[i]) + add)) - sub));
}

}  // namespace fits_stored

// Pixels [first, first + count) of the frame that layout describes (counted
// top row first), read from f into their places in img->data (which has
// room for the whole frame, and whose record gives the BZERO to save with)
// and left there as fix(k, value) gives them for each pixel k. Several
// threads may fill separate pixels of one buffer at once. 1, or 0 with the
// reason when the pixels are outside the frame or cannot be read.
template <typename Fix>
int fix_fits_samples(FILE *f, const FitsLayout *layout, Image *img, size_t first, size_t count, const Fix &fix,
                     char *why, int why_size)
{
    if (!fits_stored::read_samples(f, *layout, first, count, img->data, why, why_size))
        return 0;
    const size_t w = static_cast<size_t>(layout->width), h = static_cast<size_t>(layout->height);
    const uint16_t add = static_cast<uint16_t>(layout->bzero), sub = fits_stored::record_bzero(img);
    uint16_t *px = reinterpret_cast<uint16_t *>(img->data);
    for (size_t k = first, end = first + count; k < end;) {
        const size_t run = end - k < w - k % w ? end - k : w - k % w;
        fits_stored::fix_run(px + fits_stored::position(w, h, k), run, k, add, sub, fix);
        k += run;
    }
    return 1;
}

// The same for a 16-bit FITS image already loaded (its buffer top row
// first, as LoadImage leaves it, the marker pixels cleared): rows r and
// height - 1 - r, for every r in [first, end) up to (height + 1) / 2, left
// as fix gives them, exchanged and encoded in one pass (each sample is read
// before its own two bytes are stored). Separate ranges may be done on
// separate threads at once. 1, or 0 for rows outside the image.
template <typename Fix>
int fix_fits_rows(Image *img, size_t first, size_t end, const Fix &fix)
{
    if (!img || img->depth != 16 || !img->info || img->width <= 0 || img->height <= 0)
        return 0;
    const size_t w = static_cast<size_t>(img->width), h = static_cast<size_t>(img->height);
    if (first > end || end > (h + 1) / 2)
        return 0;
    const uint16_t sub = fits_stored::record_bzero(img);
    uint16_t *px = reinterpret_cast<uint16_t *>(img->data);
    using fits_stored::swapped;
    for (size_t r = first; r < end; r++) {
        const size_t mirror = h - 1 - r;
        uint16_t *top = px + r * w, *bottom = px + mirror * w;
        if (mirror == r) {
            for (size_t c = 0; c < w; c++)
                top[c] = swapped(static_cast<uint16_t>(fix(r * w + c, top[c]) - sub));
            continue;
        }
        for (size_t c = 0; c < w; c++) {
            const uint16_t a = fix(r * w + c, top[c]), b = fix(mirror * w + c, bottom[c]);
            top[c] = swapped(static_cast<uint16_t>(b - sub));
            bottom[c] = swapped(static_cast<uint16_t>(a - sub));
        }
    }
    return 1;
}

#endif
