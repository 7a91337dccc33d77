// Depth and type conversions: pixel buffers between 8-bit grey, 16-bit grey
// and 24-bit colour, images changed to another type in place, and converted
// FITS copies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "util/fatal.h"
#include "util/util.h"

namespace {

// BT.601 luma weights as doubles, for blue, green and red (bytes 0, 1, 2 of
// a 24-bit pixel). Their sum is just below 1, so a grey (v, v, v) gives v - 1.
constexpr double kBlueWeight = 0.114;
constexpr double kGreenWeight = 0.587;
constexpr double kRedWeight = 0.299;

bool is_pixel_depth(int depth)
{
    return depth == 8 || depth == 16 || depth == 24;
}

// Grey level of one b, g, r pixel with the weights widened to long double.
// Every product and partial sum is a multiple of 2^-56 below 2^8, so a 64-bit
// significand holds them all and the truncation sees the exact sum.
inline unsigned luma_8(unsigned b, unsigned g, unsigned r)
{
    const long double wb = kBlueWeight, wg = kGreenWeight, wr = kRedWeight;
    long double grey = (wb * b + wg * g) + wr * r;
    return static_cast<unsigned>(grey);
}

// Gives the image its new info block, buffer, type and depth; the old
// buffer goes only when the conversion replaced it.
Image *install(Image *img, void *info, unsigned char *converted, int type, int depth)
{
    release_info(img);
    img->info = info;
    if (converted != img->data) {
        free(img->data);
        img->data = converted;
    }
    img->type = type;
    img->depth = depth;
    return img;
}

// Replaces what follows the last "." of the file-name part of dest_fname by
// suffix. A name without such a "." keeps its name and gets a warning that
// deliberately ends without a newline.
void rename_extension(Image *img, const char *suffix)
{
    const char *name = img->dest_fname;
    if (!name)
        return;
    size_t len = strlen(name);
    size_t dot = len;
    for (size_t i = len; i-- > 0;) {
        if (name[i] == '.') {
            dot = i;
            break;
        }
        if (name[i] == '/' || name[i] == '\\')
            break;
    }
    if (dot == len) {
        Print("Warning! Filename does not end with '.sfx'");
        return;
    }
    size_t sfx = strlen(suffix);
    char *renamed = static_cast<char *>(Malloc(static_cast<int>(dot + sfx + 1)));
    memcpy(renamed, name, dot);
    memcpy(renamed + dot, suffix, sfx + 1);
    free(img->dest_fname);
    img->dest_fname = renamed;
}

// The pairs that only move grey levels between 8 and 16 bits or spread them
// over three bytes; both conversions share them. False for a colour source.
bool convert_grey(const unsigned char *src, unsigned char *dst, size_t n, int from, int to)
{
    const uint16_t *src16 = reinterpret_cast<const uint16_t *>(src);
    uint16_t *dst16 = reinterpret_cast<uint16_t *>(dst);
    switch (from * 100 + to) {
    case 1608:
        for (size_t i = 0; i < n; i++)
            dst[i] = static_cast<unsigned char>(src16[i] >> 8);
        return true;
    case 816:
        for (size_t i = 0; i < n; i++)
            dst16[i] = static_cast<uint16_t>(src[i] << 8);
        return true;
    case 824:
        for (size_t i = 0; i < n; i++)
            memset(dst + 3 * i, src[i], 3);
        return true;
    case 1624:
        for (size_t i = 0; i < n; i++)
            memset(dst + 3 * i, src16[i] >> 8, 3);
        return true;
    default:
        return false;
    }
}

// Fixed-point copies of the weights in units of 2^-56. A double in [2^-4, 1)
// is a whole multiple of 2^-56, so these hold the weights exactly, and integer
// arithmetic then gives the exact truncated sums on every platform, also where
// long double is no wider than double.
constexpr uint64_t kFixedShift = 56;
constexpr uint64_t kBlueFixed = static_cast<uint64_t>(kBlueWeight * 0x1p56);
constexpr uint64_t kGreenFixed = static_cast<uint64_t>(kGreenWeight * 0x1p56);
constexpr uint64_t kRedFixed = static_cast<uint64_t>(kRedWeight * 0x1p56);
static_assert(kBlueFixed / 0x1p56 == kBlueWeight && kGreenFixed / 0x1p56 == kGreenWeight &&
                  kRedFixed / 0x1p56 == kRedWeight,
              "weights must convert to fixed point without loss");
static_assert(kBlueFixed + kGreenFixed + kRedFixed == (uint64_t{1} << kFixedShift) - 3,
              "the weights add up to 1 - 3 * 2^-56");

// floor(b0*w0 + b1*w1 + b2*w2): at most 255 * 2^56, well inside 64 bits.
inline unsigned exact_grey_8(unsigned b0, unsigned b1, unsigned b2)
{
    uint64_t sum = b0 * kBlueFixed + b1 * kGreenFixed + b2 * kRedFixed;
    return static_cast<unsigned>(sum >> kFixedShift);
}

// floor(256*b0*w0) + floor(256*b1*w1) + floor(256*b2*w2), each term on its own.
inline unsigned exact_grey_16(unsigned b0, unsigned b1, unsigned b2)
{
    constexpr uint64_t shift = kFixedShift - 8;
    return static_cast<unsigned>((b0 * kBlueFixed >> shift) + (b1 * kGreenFixed >> shift) +
                                 (b2 * kRedFixed >> shift));
}

}  // namespace

// One pass over the pixels; 24-bit sources cost three extended-precision
// multiplies and two adds a pixel, the grey pairs a shift.
unsigned char *ConvertBufferDepth(unsigned char *src, int width, int height, int from_depth,
                                  int to_depth)
{
    if (from_depth == to_depth)
        return src;
    if (!is_pixel_depth(from_depth) || !is_pixel_depth(to_depth))
        fatal_error("ConvertBufferDepth: Unknown depth converting %d -> %d\n", from_depth, to_depth);
    if (!src) {
        Print("ConvertBufferDepth: no pixel buffer to convert\n");
        return nullptr;
    }
    int bytes = buffer_bytes(width, height, to_depth);
    if (bytes < 0 || buffer_bytes(width, height, from_depth) < 0) {
        Print("ConvertBufferDepth: invalid image size %d x %d\n", width, height);
        return nullptr;
    }

    unsigned char *dst = static_cast<unsigned char *>(Malloc(bytes));
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (convert_grey(src, dst, n, from_depth, to_depth))
        return dst;
    uint16_t *dst16 = reinterpret_cast<uint16_t *>(dst);
    for (size_t i = 0; i < n; i++) {
        const unsigned char *p = src + 3 * i;
        unsigned grey = luma_8(p[0], p[1], p[2]);
        if (to_depth == 8)
            dst[i] = static_cast<unsigned char>(grey);
        else
            dst16[i] = static_cast<uint16_t>(grey << 8);
    }
    return dst;
}

Image *ConvertToBMP(Image *img, int depth)
{
    unsigned char *converted = ConvertBufferDepth(img->data, img->width, img->height, img->depth, depth);
    if (!converted) {
        Print("ConvertToBMP: Buffer conversion failed\n");
        return nullptr;
    }

    BmpInfo *bi = static_cast<BmpInfo *>(ZeroMalloc(sizeof(BmpInfo)));
    if (depth == 8) {
        // A grey ramp: the 8-bit pixels are grey levels, shown as they are.
        bi->cmap_entries = 256;
        bi->cmap = static_cast<unsigned char *>(Malloc(1024));
        // The reserved byte holds c too, not 0: the map is kept as callers
        // have always found it; the BMP writer writes 0 there.
        fill_grey_ramp(bi->cmap, RampReserved::kLevel);
    }
    return install(img, bi, converted, IMAGE_BMP, depth);
}

Image *ConvertToFITS(Image *img, int depth)
{
    unsigned char *converted = ConvertBufferDepth(img->data, img->width, img->height, img->depth, depth);
    if (!converted) {
        Print("ConvertToFITS: Buffer conversion failed\n");
        return nullptr;
    }

    return install(img, new_fits_info(depth), converted, IMAGE_FITS, depth);
}

Image *ConvertToPPM(Image *, int)
{
    fatal_error("ConvertToPPM: Not Implemented\n");
}

Image *ConvertToType(Image *img, int type, int depth)
{
    if (type < 0) {
        Print("ConvertToType: invalid type %d\n", type);
        return nullptr;
    }
    if (type == img->type && depth == img->depth)
        return img;

    const char *suffix = nullptr;
    switch (type) {
    case IMAGE_BMP:
        if (!ConvertToBMP(img, depth))
            return nullptr;
        suffix = ".bmp";
        break;
    case IMAGE_FITS:
        if (!ConvertToFITS(img, depth))
            return nullptr;
        suffix = ".fit";
        break;
    case IMAGE_PPM:
        return ConvertToPPM(img, depth);
    default:
        Print("ConvertToType: new type %d not supported\n", type);
        return nullptr;
    }
    rename_extension(img, suffix);
    return img;
}

Image *convert_to_bmp(Image *, int)
{
    fatal_error("convert_to_bmp: unsupported\n");
}

// Per pixel: a shift for the grey pairs, three 64-bit multiplies for colour.
Image *convert_to_fits(Image *src, int depth)
{
    const bool same = depth == src->depth;
    if (!same && !is_pixel_depth(src->depth))
        fatal_error("convert_to_fits: source image depth %d not supported\n", src->depth);
    // Other depths have no conversion rule; an empty buffer of them is no image.
    if (!same && !is_pixel_depth(depth))
        fatal_error("convert_to_fits: target depth %d not supported\n", depth);

    const int bpp = depth / 8;
    int bytes = buffer_bytes(src->width, src->height, bpp * 8);
    if (bytes < 0 || (!same && buffer_bytes(src->width, src->height, src->depth) < 0))
        fatal_error("convert_to_fits: invalid image size %d x %d at depth %d\n", src->width, src->height,
                    depth);
    if (!src->data && bytes > 0)
        fatal_error("convert_to_fits: source image has no pixel data\n");

    unsigned char *dst = static_cast<unsigned char *>(Malloc(bytes));
    const size_t n = static_cast<size_t>(src->width) * static_cast<size_t>(src->height);
    const unsigned char *s = src->data;
    if (same) {
        if (bytes > 0)
            memcpy(dst, s, static_cast<size_t>(bytes));
    } else if (!convert_grey(s, dst, n, src->depth, depth)) {
        uint16_t *d16 = reinterpret_cast<uint16_t *>(dst);
        for (size_t i = 0; i < n; i++) {
            const unsigned char *p = s + 3 * i;
            if (depth == 8)
                dst[i] = static_cast<unsigned char>(exact_grey_8(p[0], p[1], p[2]));
            else
                d16[i] = static_cast<uint16_t>(exact_grey_16(p[0], p[1], p[2]));
        }
    }

    char name[64];
    snprintf(name, sizeof name, "convert_%d_%d.fit", src->depth, depth);
    Image *img = CreateFitsImage(name, src->width, src->height, depth, dst, -1, -1.0);
    SetCutoutRegion(img, src->cutout_x1, src->cutout_y1, src->cutout_x2, src->cutout_y2);
    return img;
}

Image *ConvertImage(Image *src, int type, int depth)
{
    switch (type) {
    case IMAGE_FITS:
        return convert_to_fits(src, depth);
    case IMAGE_BMP:
        return convert_to_bmp(src, depth);
    default:
        fatal_error("ConvertImage: Unsupported image type %d\n", type);
    }
}
