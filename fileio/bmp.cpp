// BMP reader and writer: uncompressed bitmaps of 8 bits (with a colour map)
// or 24 bits per pixel, rows stored bottom first and padded to 4 bytes.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "globals/globals.h"
#include "util/platform.h"
#include "util/fatal.h"
#include "util/util.h"
#include "util/printable.h"

namespace {

constexpr int kHeaderBytes = 54;  // file header (14) + info header (40)
constexpr int kInfoHeaderBytes = 40;
constexpr int kMapEntries = 256;
constexpr int kMapBytes = 4 * kMapEntries;  // blue, green, red, reserved
constexpr int kRowAlign = 4;

// Field offsets from the start of the file.
constexpr int kOffBits = 10;
constexpr int kBiSize = 14;
constexpr int kBiWidth = 18;
constexpr int kBiHeight = 22;
constexpr int kBiPlanes = 26;
constexpr int kBiBitCount = 28;
constexpr int kBiCompression = 30;
constexpr int kBiClrUsed = 46;

// The name as messages show it: control bytes escaped.
std::string name_of(const char *name)
{
    return name ? printable(name) : "(null)";
}

// The names of biCompression's values; only 0 (none) is read.
const char *compression_name(int32_t c)
{
    switch (c) {
    case 1: return "RLE8";
    case 2: return "RLE4";
    case 3: return "BITFIELDS";
    case 4: return "JPEG";
    case 5: return "PNG";
    case 6: return "ALPHABITFIELDS";
    default: return "unknown";
    }
}

// A pipe's rows are read into a buffer that grows from this size, so that a
// header alone never drives an allocation of the size it declares.
constexpr size_t kFirstPipeBuffer = size_t{1} << 20;

int32_t sle32(const unsigned char *p) { return static_cast<int32_t>(le32(p)); }
int16_t sle16(const unsigned char *p) { return static_cast<int16_t>(le16(p)); }

// Padding bytes that bring a stored row of `bytes` to a multiple of 4.
int row_padding(int64_t bytes)
{
    return static_cast<int>((kRowAlign - bytes % kRowAlign) % kRowAlign);
}

// Size checks shared by both depths once the final depth is known: top-down
// bitmaps are not supported, and the buffer's byte count must fit an int.
void set_size(Image *img, int32_t width, int32_t height)
{
    if (width < 0 || height < 0)
        fatal_error("load_bmp_header: negative size %d x %d in '%s' (top-down bitmap) not supported\n",
                    width, height, name_of(img->src_fname).c_str());
    // A file without rows still has to describe rows that fit.
    if (buffer_bytes(width, height, img->depth) < 0 ||
        buffer_bytes(width, height > 0 ? height : 1, img->depth) < 0) {
        fatal_error("load_bmp_header: image of %d x %d at %d bits in '%s' is too large\n", width, height,
                    img->depth, name_of(img->src_fname).c_str());
    }
    img->width = width;
    img->height = height;
}

}  // namespace

int load_bmp_header(FILE *f, Image *img)
{
    BmpInfo *bi = static_cast<BmpInfo *>(ZeroMalloc(sizeof(BmpInfo)));
    img->info = bi;
    img->width = 0;
    img->height = 0;

    unsigned char h[kHeaderBytes];
    if (fread(h, 1, 2, f) != 2) {
        static const char msg[] = "Short read\n";
        // Deliberately to standard error, without Print's prefix, unlike the
        // same words after "BM" below: callers tell a file shorter than two
        // bytes apart by it.
        fwrite(msg, 1, sizeof msg - 1, stderr);
        fatal_exit();
    }
    if (h[0] != 'B' || h[1] != 'M')
        fatal_error("Missing BM header - '%s' not a BMP file?\n", name_of(img->src_fname).c_str());
    if (fread(h + 2, 1, kHeaderBytes - 2, f) != static_cast<size_t>(kHeaderBytes - 2))
        fatal_error("Short read\n");

    const int32_t bi_size = sle32(h + kBiSize);
    if (bi_size != kInfoHeaderBytes)
        fatal_error("Header size %d not 40 bytes\n", bi_size);
    const int32_t offset = sle32(h + kOffBits);
    const int32_t width = sle32(h + kBiWidth), height = sle32(h + kBiHeight);
    const int planes = sle16(h + kBiPlanes), bitcount = sle16(h + kBiBitCount);
    const int32_t clr_used = sle32(h + kBiClrUsed);
    // Compressed rows read as raw pixels would be garbage without a word.
    const int32_t compression = sle32(h + kBiCompression);
    if (compression != 0)
        fatal_error("load_bmp_header: compressed bitmap (%s, compression %d) in '%s' not supported\n",
                    compression_name(compression), compression, name_of(img->src_fname).c_str());
    img->depth = bitcount;

    if (bitcount == 24) {
        if (offset != kHeaderBytes)
            fatal_error("24bpp: Image data offset %d not 54 bytes\n", offset);
        if (planes != 1)
            fatal_error("Error in header: planes=%d, bitcount=%d\n", planes, bitcount);
        // A 24-bit file has no map: whatever biClrUsed says, the pixels are
        // direct values and must never be taken for map indices.
        bi->cmap_entries = 0;
        set_size(img, width, height);
        return 1;
    }

    if (bitcount == 8) {
        int entries = clr_used == 0 ? kMapEntries : clr_used;
        // Checked before the map is read: the map buffer holds 256 entries.
        if (entries < 1 || entries > kMapEntries)
            fatal_error("8bpp: Colour map size %d not between 0 and 256\n", clr_used);
        bi->cmap_entries = entries;
        const int expected = kHeaderBytes + 4 * entries;
        if (offset != expected)
            fatal_error("8bpp: Image data offset %d not %d bytes\n", offset, expected);
        bi->cmap = static_cast<unsigned char *>(ZeroMalloc(kMapBytes));
        const size_t map_bytes = static_cast<size_t>(4) * entries;
        if (fread(bi->cmap, 1, map_bytes, f) != map_bytes)
            fatal_error("Short read on colour map\n");
        // Any colour in the map makes the image 24-bit; unused entries are
        // zero and so grey.
        for (int i = 0; i < kMapEntries; i++) {
            const unsigned char *e = bi->cmap + 4 * i;
            if (e[2] != e[1] || e[2] != e[0]) {
                img->depth = 24;
                break;
            }
        }
        set_size(img, width, height);
        return 1;
    }

    fatal_error("load_bmp_header: end of function reached\n");
}

int load_bmp_data(FILE *f, Image *img)
{
    BmpInfo *bi = static_cast<BmpInfo *>(img->info);
    const int bpp = img->depth / 8;
    const int width = img->width, height = img->height;
    const bool mapped = bi && bi->cmap_entries > 0;

    const int n = buffer_bytes(width, height, img->depth);
    // Called directly, the reader may get a record the header reader never
    // checked: an image without rows must still have a row size that fits.
    const bool row_fits = buffer_bytes(width, 1, img->depth) >= 0;
    if (!bi || n < 0 || !row_fits || bpp < 1 || (mapped && !bi->cmap)) {
        Print("load_bmp_data: cannot read a %d x %d image of %d bits\n", width, height, img->depth);
        return 0;
    }
    const int row_bytes = width * bpp;                 // in memory
    const int stored = mapped ? width : row_bytes;     // in the file, before padding
    const int padding = row_padding(stored);

    // A short file must not drive a large allocation: every row, padding
    // included, has to be there before the buffer is made.
    const long long left = platform::bytes_left(f);
    if (left >= 0 && left < static_cast<long long>(height) * (static_cast<long long>(stored) + padding)) {
        Print("Short read on image data\n");
        return 0;
    }

    // An image without pixels has no rows to read, however many it claims.
    // From a pipe (no size known) the buffer grows as rows arrive, in file
    // order, and the rows are turned over at the end; a file's size was
    // checked above, so its buffer is made whole with the rows in place.
    const int rows = n > 0 ? height : 0;
    const bool growing = left < 0;
    size_t room = growing ? std::min(static_cast<size_t>(n), kFirstPipeBuffer) : static_cast<size_t>(n);
    unsigned char *data = static_cast<unsigned char *>(Malloc(static_cast<int>(room)));
    unsigned char *indices = mapped && rows ? static_cast<unsigned char *>(Malloc(width)) : nullptr;
    unsigned char pad[kRowAlign];
    bool ok = true;

    for (int r = 0; r < rows && ok; r++) {
        const size_t at = static_cast<size_t>(growing ? r : rows - 1 - r) * row_bytes;
        if (at + row_bytes > room) {
            size_t bigger = std::min(static_cast<size_t>(n), std::max(2 * room, at + row_bytes));
            unsigned char *grown = static_cast<unsigned char *>(Malloc(static_cast<int>(bigger)));
            memcpy(grown, data, at);
            free(data);
            data = grown;
            room = bigger;
        }
        unsigned char *row = data + at;
        unsigned char *in = mapped ? indices : row;
        if (fread(in, 1, stored, f) != static_cast<size_t>(stored) ||
            fread(pad, 1, padding, f) != static_cast<size_t>(padding)) {
            Print("Short read on image data\n");
            ok = false;
            break;
        }
        if (!mapped)
            continue;
        for (int x = 0; x < width; x++) {
            const int i = indices[x];
            if (i >= bi->cmap_entries) {
                Print("Colourmap entry %d > colourmap size of %d\n", i, bi->cmap_entries);
                ok = false;
                break;
            }
            const unsigned char *e = bi->cmap + 4 * i;
            if (bpp == 3) {
                row[3 * x] = e[0];
                row[3 * x + 1] = e[1];
                row[3 * x + 2] = e[2];
            } else {
                row[x] = e[0];
            }
        }
    }
    if (ok && growing) {
        // Bottom row first in the file, top row first in the buffer.
        for (int a = 0, b = rows - 1; a < b; a++, b--)
            std::swap_ranges(data + static_cast<size_t>(a) * row_bytes, data + static_cast<size_t>(a + 1) * row_bytes,
                             data + static_cast<size_t>(b) * row_bytes);
    }
    free(indices);
    if (!ok) {
        free(data);
        return 0;
    }
    // Looked up into colour, the image no longer uses its map.
    if (mapped && bpp == 3)
        bi->cmap_entries = 0;
    img->data = data;
    return 1;
}

// ---------------------------------------------------------------- writer

void fill_grey_ramp(unsigned char *cmap, RampReserved reserved)
{
    for (int c = 0; c < kMapEntries; c++) {
        unsigned char *e = cmap + 4 * c;
        e[0] = e[1] = e[2] = static_cast<unsigned char>(c);
        e[3] = reserved == RampReserved::kLevel ? static_cast<unsigned char>(c) : 0;
    }
}

namespace {

// Faults of the image that would make the file invalid or the rows reach
// outside the buffer; one message names the calling function.
bool check_writable(const Image *img, const char *who)
{
    if (img->depth != 8 && img->depth != 24) {
        Print("%s: cannot write a %d-bit image as BMP, only 8 or 24 bits\n", who, img->depth);
        return false;
    }
    const int w = img->width, h = img->height, sw = img->src_width, sh = img->src_height;
    const int n = buffer_bytes(w, h, img->depth);
    if (n < 0 || sw < 0 || sh < 0 || sw > w || sh > h) {
        Print("%s: window of %dx%d does not fit the %dx%d image of %s\n", who, sw, sh, w, h,
              name_of(img->dest_fname).c_str());
        return false;
    }
    if (n > 0 && !img->data) {
        Print("%s: no pixel data to write to %s\n", who, name_of(img->dest_fname).c_str());
        return false;
    }
    return true;
}

}  // namespace

int write_bmp_header(FILE *f, Image *img)
{
    if (!check_writable(img, "write_bmp_header"))
        return 0;
    BmpInfo *bi = static_cast<BmpInfo *>(img->info);
    const bool grey = img->depth == 8;
    const int64_t w = img->src_width, h = img->src_height;
    const int64_t row = w * (img->depth / 8);
    const int64_t data_offset = grey ? kHeaderBytes + kMapBytes : kHeaderBytes;
    const int64_t file_size = data_offset + h * (row + row_padding(row));
    if (file_size > UINT32_MAX) {
        Print("write_bmp_header: image of %dx%d is too large for a BMP file\n", img->src_width,
              img->src_height);
        return 0;
    }

    unsigned char hdr[kHeaderBytes] = {'B', 'M'};
    if (fwrite(hdr, 1, 2, f) != 2) {
        Print("Short write on %s\n", name_of(img->dest_fname).c_str());
        return 0;
    }
    put_le32(hdr + 2, static_cast<uint32_t>(file_size));
    put_le32(hdr + kOffBits, static_cast<uint32_t>(data_offset));
    put_le32(hdr + kBiSize, kInfoHeaderBytes);
    put_le32(hdr + kBiWidth, static_cast<uint32_t>(w));
    put_le32(hdr + kBiHeight, static_cast<uint32_t>(h));
    put_le16(hdr + kBiPlanes, 1);
    put_le16(hdr + kBiBitCount, static_cast<uint32_t>(img->depth));
    // An 8-bit file always carries the full grey ramp, so that the data
    // offset, the colours used and the map agree whatever the image's map.
    put_le32(hdr + kBiClrUsed, grey ? kMapEntries : 0);
    if (fwrite(hdr + 2, 1, kHeaderBytes - 2, f) != static_cast<size_t>(kHeaderBytes - 2)) {
        Print("cannot write to output file %s\n", name_of(img->dest_fname).c_str());
        return 0;
    }

    const int entries = bi ? bi->cmap_entries : 0;
    if (!grey) {
        if (entries <= 0)
            return 1;
        Print("write_bmp_header: a colourmap requires a depth of 8\n");
        return 0;
    }

    // The pixels are grey levels, so the identity ramp shows them as they
    // are. An image with a map buffer gets the ramp in memory too.
    unsigned char ramp[kMapBytes];
    unsigned char *map = bi && bi->cmap ? bi->cmap : ramp;
    fill_grey_ramp(map, RampReserved::kZero);
    if (map != ramp)
        bi->cmap_entries = kMapEntries;
    if (fwrite(map, 1, kMapBytes, f) != static_cast<size_t>(kMapBytes)) {
        Print("Cannot write colourmap to output file %s\n", name_of(img->dest_fname).c_str());
        return 0;
    }
    return 1;
}

namespace {

// Stretches 0 ... White over 0 ... 255 in place, over the whole buffer. The
// quotient is taken in extended precision against White / 255 and truncated,
// so that for White 128 the value 128 gives 254, not 255.
void rescale_to_white(Image *img)
{
    unsigned char table[256];
    const long double scale = static_cast<long double>(White) / 255.0L;
    for (int v = 0; v < 256; v++) {
        long double x = v / scale;
        if (x > 255.0L)
            x = 255.0L;
        if (x < 0.0L)
            x = 0.0L;
        table[v] = static_cast<unsigned char>(x);
    }
    // One table lookup a byte.
    const size_t count = static_cast<size_t>(img->width) * img->height * (img->depth / 8);
    for (size_t i = 0; i < count; i++)
        img->data[i] = table[img->data[i]];
}

}  // namespace

int write_bmp_data(FILE *f, Image *img)
{
    if (!check_writable(img, "write_bmp_data"))
        return 0;
    const int bpp = img->depth / 8;
    if (White != 255 && White > 0)
        rescale_to_white(img);

    const int w = img->width, h = img->height, sw = img->src_width, sh = img->src_height;
    const int x0 = (w - sw) / 2, y0 = (h - sh) / 2;
    const size_t row = static_cast<size_t>(sw) * bpp;
    const size_t padding = static_cast<size_t>(row_padding(static_cast<int64_t>(row)));
    static const unsigned char zeros[kRowAlign] = {0};

    // A window of empty rows writes nothing (not even padding): a file may
    // declare billions of them.
    for (int y = y0 + sh - 1; row > 0 && y >= y0; y--) {
        const unsigned char *p = img->data + (static_cast<size_t>(y) * w + x0) * bpp;
        if (fwrite(p, 1, row, f) != row ||
            (padding && fwrite(zeros, 1, padding, f) != padding))
            return 0;
    }
    return 1;
}
