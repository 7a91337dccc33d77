// Reading a 16-bit FITS frame a band of rows at a time, the values as stored:
// programs that combine many frames never hold a whole one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "globals/globals.h"
#include "util/platform.h"
#include "util/printable.h"
#include "util/util.h"

int fits_layout_or_reason(FILE *f, Image *img, FitsLayout *layout, std::string *why)
{
    const char *name = img->src_fname ? img->src_fname : "(unnamed)";
    long start = ftell(f);
    // The header reader's faults end the process (or reach catch_fatal):
    // its message names the file. CurrentFile is put back either way.
    struct NameInMessages {
        const char *outer = CurrentFile;
        ~NameInMessages() { CurrentFile = outer; }
    } named;
    CurrentFile = name;
    img->type = IMAGE_FITS;  // the info block is a FitsInfo, freed as one
    load_fits_header(f, img);
    CurrentFile = named.outer;
    long data = ftell(f);
    char text[160];
    if (start < 0 || data < 0) {
        *why = "cannot tell where the data unit starts";
        return 0;
    }
    if (img->depth != 16) {
        snprintf(text, sizeof text, "depth %d, not a 16-bit frame", img->depth);
        *why = text;
        return 0;
    }
    int bytes = buffer_bytes(img->width, img->height, 16);
    if (img->width <= 0 || img->height <= 0 || bytes < 0) {
        snprintf(text, sizeof text, "image size %d x %d is not supported", img->width, img->height);
        *why = text;
        return 0;
    }
    // A file cut short is found now, not in the middle of a run.
    // Through the stream: the name may by now be another file's.
    const long long left = platform::bytes_left(f);
    if (left >= 0 && left < bytes) {
        snprintf(text, sizeof text, "only %lld bytes of the %d the data unit needs", left, bytes);
        *why = text;
        return 0;
    }
    layout->width = img->width;
    layout->height = img->height;
    layout->bzero = static_cast<FitsInfo *>(img->info)->bzero;
    layout->data_offset = data;
    return 1;
}

int load_fits_layout(FILE *f, Image *img, FitsLayout *layout)
{
    std::string why;
    if (fits_layout_or_reason(f, img, layout, &why))
        return 1;
    Print("%s: %s\n", printable(img->src_fname ? img->src_fname : "(unnamed)").c_str(), why.c_str());
    return 0;
}

// Costs one positional read and, per pixel, a byte swap and a 16-bit add;
// the rows are turned over in place when the band is counted top row first.
int read_fits_band(FILE *f, const FitsLayout *layout, int first, int count, uint16_t *out)
{
    const int w = layout->width, h = layout->height;
    if (first < 0 || count < 0 || w <= 0 || first > h || count > h - first)
        return 0;
    if (count == 0)
        return 1;
    // The loaded buffer starts with the file's last row unless rows keep the
    // file's order.
    const bool turned = doInvertImage == 0;
    const int file_first = turned ? h - first - count : first;
    const size_t row = static_cast<size_t>(w), n = row * static_cast<size_t>(count);
    const long long offset = layout->data_offset + 2LL * row * static_cast<size_t>(file_first);
    if (platform::read_at(f, offset, out, 2 * n) != static_cast<long long>(2 * n))
        return 0;

    const uint16_t add = static_cast<uint16_t>(layout->bzero);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The same as be16 below, in a form the compiler turns into vector
    // shifts: the samples are swapped where they lie.
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint16_t>(static_cast<uint16_t>(out[i] << 8 | out[i] >> 8) + add);
#else
    unsigned char *bytes = reinterpret_cast<unsigned char *>(out);
    for (size_t i = 0; i < n; i++) {
        uint16_t v = static_cast<uint16_t>(be16(bytes + 2 * i) + add);
        memcpy(out + i, &v, sizeof v);
    }
#endif
    if (turned)
        for (int r = 0; r < count / 2; r++)
            std::swap_ranges(out + row * r, out + row * (r + 1), out + row * (count - 1 - r));
    return 1;
}
