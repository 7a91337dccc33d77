// 16-bit FITS frames where the file holds their samples: the scan that
// tells LoadImage's decision from the samples alone, and the buffer that
// save_fits_encoded saves, filled from the file or from a loaded frame
// with the caller's values in between. Where a sample lies, its byte order
// and BZERO are known here and in the reader, nowhere else.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "util/platform.h"

namespace {

void set_reason(char *why, int why_size, const char *text)
{
    if (why && why_size > 0)
        snprintf(why, static_cast<size_t>(why_size), "%s", text);
}

// Where pixel k of a buffer counted top row first lies among the samples
// of a w x h frame, which the file holds last row first.
inline size_t stored_position(size_t w, size_t h, size_t k) { return (h - 1 - k / w) * w + k % w; }

// A stored big-endian sample as a value, `add` the file's BZERO, and back,
// `sub` the record's: whole 16-bit loads and stores, so that the compiler
// does several samples at a time.
inline uint16_t swapped(uint16_t s)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<uint16_t>(s << 8 | s >> 8);
#else
    return s;
#endif
}

void decode_run(uint16_t *v, size_t n, uint16_t add)
{
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint16_t>(swapped(v[i]) + add);
}

void encode_run(uint16_t *v, size_t n, uint16_t sub)
{
    for (size_t i = 0; i < n; i++)
        v[i] = swapped(static_cast<uint16_t>(v[i] - sub));
}

// Stored samples [from, to) of the frame read into their places in `data`.
bool read_samples(FILE *f, const FitsLayout &l, size_t from, size_t to, unsigned char *data)
{
    const size_t bytes = 2 * (to - from);
    return platform::read_at(f, l.data_offset + 2 * static_cast<long long>(from), data + 2 * from, bytes) ==
           static_cast<long long>(bytes);
}

uint16_t record_bzero(const Image *img) { return static_cast<uint16_t>(static_cast<const FitsInfo *>(img->info)->bzero); }

}  // namespace

int fits_values_kept(const Image *img)
{
    if (!img || img->depth != 16 || !img->data || img->width <= 0 || img->height <= 0)
        return 0;
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    const size_t n = static_cast<size_t>(img->width) * static_cast<size_t>(img->height);
    uint16_t max = 0;
    for (size_t i = FITS_MARKER_PIXELS; i < n; i++)
        max = std::max(max, px[i]);
    return max >= FITS_FAINT_BELOW;
}

// One read of 1 MiB a piece; per sample a swap, an add, a compare and a
// sum, in a loop the compiler does several at a time.
int scan_fits_values(FILE *f, const FitsLayout *l, int *kept, uint64_t *sum, char *why, int why_size)
{
    set_reason(why, why_size, "");
    *kept = 0;
    if (l->width <= 0 || l->height <= 0) {
        set_reason(why, why_size, "no frame");
        return 0;
    }
    const size_t w = static_cast<size_t>(l->width), h = static_cast<size_t>(l->height), n = w * h;
    // The samples of the marker pixels, which LoadImage clears.
    size_t skip[FITS_MARKER_PIXELS];
    const size_t skips = std::min<size_t>(n, FITS_MARKER_PIXELS);
    for (size_t k = 0; k < skips; k++)
        skip[k] = stored_position(w, h, k);
    const uint16_t add = static_cast<uint16_t>(l->bzero);
    std::vector<unsigned char> piece(size_t{1} << 20);
    uint64_t total = 0;
    size_t bright = 0;
    for (size_t at = 0; at < n;) {
        const size_t count = std::min(n - at, piece.size() / 2);
        if (platform::read_at(f, l->data_offset + 2 * static_cast<long long>(at), piece.data(), 2 * count) !=
            static_cast<long long>(2 * count)) {
            set_reason(why, why_size, "the samples cannot be read");
            return 0;
        }
        const unsigned char *p = piece.data();
        auto value = [&](size_t i) { return static_cast<uint16_t>(be16(p + 2 * i) + add); };
        uint64_t piece_sum = 0;
        size_t piece_bright = 0;
        for (size_t i = 0; i < count; i++) {
            const uint16_t v = value(i);
            piece_sum += v;
            piece_bright += v >= FITS_FAINT_BELOW;
        }
        // The marker pixels taken out after the loop, which stays simple.
        for (size_t k = 0; k < skips; k++)
            if (skip[k] >= at && skip[k] < at + count) {
                piece_sum -= value(skip[k] - at);
                piece_bright -= value(skip[k] - at) >= FITS_FAINT_BELOW;
            }
        total += piece_sum;
        bright += piece_bright;
        if (bright && !sum)
            break;
        at += count;
    }
    if (sum)
        *sum = total;
    *kept = bright ? 1 : 0;
    return 1;
}

// A run of rows is one stretch of the file, read at once; per sample then
// a swap and an add, the caller's fix, a subtraction and a swap, all on
// one row's samples in the cache.
int fix_fits_samples(FILE *f, const FitsLayout *l, Image *img, size_t first, size_t count, FitsValuesFix fix,
                     void *context, char *why, int why_size)
{
    set_reason(why, why_size, "");
    const size_t w = static_cast<size_t>(l->width), h = static_cast<size_t>(l->height);
    if (l->width <= 0 || l->height <= 0 || first > w * h || count > w * h - first) {
        set_reason(why, why_size, "pixels outside the frame");
        return 0;
    }
    if (count == 0)
        return 1;
    const size_t end = first + count;
    const size_t r0 = first / w, r1 = (end - 1) / w;
    // The rows from the last up are in file order: each stretch of
    // consecutive samples is read in one call.
    size_t from = 0, to = 0;
    for (size_t r = r1 + 1; r-- > r0;) {
        const size_t row = stored_position(w, h, r * w);
        const size_t a = row + (r == r0 ? first % w : 0), b = row + (r == r1 ? (end - 1) % w + 1 : w);
        if (to != a || from == to) {
            if (from < to && !read_samples(f, *l, from, to, img->data)) {
                set_reason(why, why_size, "the samples cannot be read");
                return 0;
            }
            from = a;
        }
        to = b;
    }
    if (!read_samples(f, *l, from, to, img->data)) {
        set_reason(why, why_size, "the samples cannot be read");
        return 0;
    }
    const uint16_t add = static_cast<uint16_t>(l->bzero), sub = record_bzero(img);
    for (size_t k = first; k < end;) {
        const size_t run = std::min(end - k, w - k % w);
        uint16_t *v = reinterpret_cast<uint16_t *>(img->data) + stored_position(w, h, k);
        decode_run(v, run, add);
        for (size_t m = k; m < FITS_MARKER_PIXELS && m < k + run; m++)
            v[m - k] = 0;
        if (!fix(context, k, v, run))
            return 0;
        encode_run(v, run, sub);
        k += run;
    }
    return 1;
}

// Rows r and its mirror are fixed in place, then exchanged as they are
// encoded: each sample is read before its own two bytes are stored.
int fix_fits_rows(Image *img, size_t first, size_t end, FitsValuesFix fix, void *context)
{
    if (!img || img->depth != 16 || !img->info || img->width <= 0 || img->height <= 0)
        return 0;
    const size_t w = static_cast<size_t>(img->width), h = static_cast<size_t>(img->height);
    if (first > end || end > (h + 1) / 2)
        return 0;
    const uint16_t sub = record_bzero(img);
    uint16_t *px = reinterpret_cast<uint16_t *>(img->data);
    for (size_t r = first; r < end; r++) {
        const size_t mirror = h - 1 - r;
        uint16_t *top = px + r * w, *bottom = px + mirror * w;
        if (!fix(context, r * w, top, w))
            return 0;
        if (mirror == r) {
            encode_run(top, w, sub);
            continue;
        }
        if (!fix(context, mirror * w, bottom, w))
            return 0;
        for (size_t c = 0; c < w; c++) {
            const uint16_t a = top[c];
            top[c] = swapped(static_cast<uint16_t>(bottom[c] - sub));
            bottom[c] = swapped(static_cast<uint16_t>(a - sub));
        }
    }
    return 1;
}
